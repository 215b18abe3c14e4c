// The notch activity decoder's rules and the store's switch and reset.
#include "Platform/Files/UserDefaults.hpp"
#include "Tamzil_Host/App/NotchActivityStore.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace tamzil::app {
namespace {

TEST(NotchActivityTest, DecodesOptionalKeysAndRefusesMistypedValues) {
    const auto onlyTitle = NotchActivity::decode(R"({"title":"Fixing tests","unknown":[1,2]})");
    NotchActivity expected;
    expected.title = "Fixing tests";
    EXPECT_EQ(onlyTitle, expected);

    const auto full = NotchActivity::decode(R"({"status":null,"startTimeInMilliseconds":1.5,"durationMs":20,"recentEvents":[
        {"id":"e1","icon":{"liveActivity":{"name":"hammer","color":"red"}},"label":{"title":"Edit"},
         "timeline":{"active":"now"},"additions":3}],"awaitingApproval":true})");
    EXPECT_FALSE(full.status);
    EXPECT_EQ(full.startTimeInMilliseconds, 1.5);
    ASSERT_TRUE(full.recentEvents);
    ASSERT_EQ(full.recentEvents->size(), 1u);
    EXPECT_EQ(full.recentEvents->front().icon->liveActivity->name, "hammer");
    EXPECT_EQ(full.recentEvents->front().label->title, "Edit");
    EXPECT_EQ(full.recentEvents->front().additions, 3);
    EXPECT_EQ(full.awaitingApproval, true);
    EXPECT_EQ(NotchActivity::decode(R"({"recentEvents":[]})").recentEvents, std::vector<NotchActivity::Event>());

    for (const char* bad : {R"({"additions":"3"})", R"({"durationMs":1.5})", R"({"title":4})", R"({"awaitingApproval":1})",
                            R"({"recentEvents":{}})", R"({"recentEvents":[{"label":"x"}]})", R"([1])", "not json"})
        EXPECT_THROW(NotchActivity::decode(bad), NotchActivity::DecodeError) << bad;
}

TEST(NotchActivityStoreTest, EnabledFollowsAStoredBooleanOnly) {
    testing::TemporaryDirectory folder;
    platform::UserDefaults defaults(folder.path() / "tamzil-host" / "defaults.json");
    EXPECT_TRUE(NotchActivityStore(defaults).isEnabled());
    defaults.set(NotchActivityStore::enabledKey, false);
    EXPECT_FALSE(NotchActivityStore(defaults).isEnabled());
    defaults.set(NotchActivityStore::enabledKey, "no");
    EXPECT_TRUE(NotchActivityStore(defaults).isEnabled());
    std::ofstream(defaults.file()) << "{broken";
    EXPECT_TRUE(NotchActivityStore(defaults).isEnabled());
}

TEST(NotchActivityStoreTest, ClearTellsObserversAndTheBusResetCancelsTheTask) {
    testing::TemporaryDirectory folder;
    NotchActivityStore store(platform::UserDefaults(folder.path() / "defaults.json"));
    std::vector<NotchActivityStore::Field> told;
    store.observe([&](NotchActivityStore::Field field) { told.push_back(field); });

    store.clear();
    EXPECT_EQ(told, (std::vector{NotchActivityStore::Field::activity, NotchActivityStore::Field::isExpanded}));
    EXPECT_FALSE(store.activity());
    EXPECT_FALSE(store.isExpanded());

    boost::asio::io_context io;
    store.task = host::HostTask::make(io.get_executor());
    store.expiryTask = host::HostTask::make(io.get_executor());
    const auto task = store.task;
    const auto expiry = store.expiryTask;
    store.chatId = "chat-1";
    store.clear();
    EXPECT_TRUE(expiry->isCancelled());
    EXPECT_FALSE(store.expiryTask);
    EXPECT_FALSE(store.chatId);
    EXPECT_FALSE(task->isCancelled()) << "clear leaves the running task alone";
    store.resetAfterBusStop();
    EXPECT_TRUE(task->isCancelled());
    EXPECT_FALSE(store.task);
    EXPECT_TRUE(store.isEnabled());
    EXPECT_FALSE(store.isDetached());
}

}  // namespace
}  // namespace tamzil::app
