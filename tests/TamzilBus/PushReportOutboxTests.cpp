#include "TamzilBus/PushReportOutbox.hpp"

#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

namespace {

namespace asio = boost::asio;
using tamzil::bus::BusLogLevel;
using tamzil::bus::PushReportOutbox;
using namespace std::chrono_literals;

// Records every delivery offered to it; answers from a per-id table (true by default).
class RecordingSender {
public:
    PushReportOutbox::Sender sender() {
        return [this](std::string userId, std::string id, std::string payload) -> asio::awaitable<bool> {
            std::lock_guard lock(mutex_);
            offered_.push_back(userId + "/" + id + "=" + payload);
            changed_.notify_all();
            co_return !refused_.contains(id);
        };
    }
    void refuse(const std::string& id) {
        std::lock_guard lock(mutex_);
        refused_.insert(id);
    }
    std::vector<std::string> waitForOffers(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 30s, [&] { return offered_.size() >= count; });
        return offered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> offered_;
    std::set<std::string> refused_;
};

class PushReportOutboxTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return folder.path() / "support" / "ShippingReports" / "pending.json"; }

    std::shared_ptr<PushReportOutbox> makeOutbox() {
        PushReportOutbox::Options options;
        options.fileLocation = [this] { return file(); };
        options.now = [this] { return std::chrono::system_clock::time_point(std::chrono::seconds(clockSeconds.load())); };
        options.log = [this](BusLogLevel level, const std::string& message, const std::map<std::string, std::string>&) {
            std::lock_guard lock(logMutex);
            logLines.push_back(std::string(tamzil::bus::rawName(level)) + " " + message);
        };
        return PushReportOutbox::create(io.executor(), options);
    }

    void writeFile(const std::string& text) {
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file()) << text;
    }

    std::vector<std::string> ids(PushReportOutbox& outbox) {
        std::vector<std::string> result;
        for (const auto& entry : io.run(outbox.storedEntries())) result.push_back(entry.userId + "/" + entry.id);
        return result;
    }

    tamzil::testing::TemporaryDirectory folder;
    tamzil::testing::IoThread io;
    std::atomic<std::int64_t> clockSeconds{1'800'000'000};
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(PushReportOutboxTest, DeduplicatesByIdAndUser) {
    auto outbox = makeOutbox();
    io.run(outbox->enqueue("r1", "u1", "a"));
    io.run(outbox->enqueue("r1", "u1", "b"));
    io.run(outbox->enqueue("r1", "u2", "c"));
    EXPECT_EQ(ids(*outbox), (std::vector<std::string>{"u1/r1", "u2/r1"}));
    EXPECT_EQ(io.run(outbox->storedEntries()).front().payload, "a");
}

TEST_F(PushReportOutboxTest, RefusesTheHundredAndTwentyNinthReport) {
    auto outbox = makeOutbox();
    for (int i = 0; i < 127; ++i) io.run(outbox->enqueue("r" + std::to_string(i), "u", "x"));
    io.run(outbox->enqueue("r127", "u", "x"));
    EXPECT_EQ(io.run(outbox->storedEntries()).size(), 128u);
    try {
        io.run(outbox->enqueue("r128", "u", "x"));
        FAIL() << "the 129th report was accepted";
    } catch (const PushReportOutbox::LimitReached& error) {
        EXPECT_NE(std::string(error.what()).find("128"), std::string::npos) << error.what();
    }
    EXPECT_EQ(io.run(outbox->storedEntries()).size(), 128u);
}

TEST_F(PushReportOutboxTest, AcceptsExactlyEightMebibytesOfPayload) {
    auto outbox = makeOutbox();
    io.run(outbox->enqueue("a", "u", std::string(PushReportOutbox::maxPayloadBytes - 10, 'a')));
    EXPECT_THROW(io.run(outbox->enqueue("b", "u", std::string(11, 'b'))), PushReportOutbox::LimitReached);
    io.run(outbox->enqueue("c", "u", std::string(10, 'c')));
    EXPECT_EQ(ids(*outbox), (std::vector<std::string>{"u/a", "u/c"}));
}

TEST_F(PushReportOutboxTest, WritesACompactPrivateFile) {
    auto outbox = makeOutbox();
    io.run(outbox->enqueue("r1", "u1", std::string("\x00\xff", 2)));
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    std::ifstream in(file());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(' '), std::string::npos);
    const auto json = nlohmann::json::parse(text);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_EQ(json[0]["id"], "r1");
    EXPECT_EQ(json[0]["userId"], "u1");
    EXPECT_EQ(json[0]["payload"], "AP8=");
    EXPECT_DOUBLE_EQ(json[0]["createdAt"].get<double>(), 1'800'000'000.0 - 978'307'200.0);
}

TEST_F(PushReportOutboxTest, KeepsReportsAcrossARestartAndDeliversThemOldestFirst) {
    {
        auto outbox = makeOutbox();
        io.run(outbox->enqueue("r1", "u", "one"));
        clockSeconds += 1;
        io.run(outbox->enqueue("r2", "u", "two"));
    }
    auto outbox = makeOutbox();
    EXPECT_EQ(ids(*outbox), (std::vector<std::string>{"u/r1", "u/r2"}));
    RecordingSender sender;
    io.run(outbox->setSender(sender.sender()));
    EXPECT_EQ(sender.waitForOffers(2), (std::vector<std::string>{"u/r1=one", "u/r2=two"}));
    io.run(outbox->flush());
    EXPECT_TRUE(ids(*outbox).empty());
    EXPECT_TRUE(ids(*makeOutbox()).empty());
}

TEST_F(PushReportOutboxTest, ARefusedReportStaysWhileTheNextIsDelivered) {
    auto outbox = makeOutbox();
    RecordingSender sender;
    sender.refuse("r1");
    io.run(outbox->enqueue("r1", "u", "one"));
    io.run(outbox->enqueue("r2", "u", "two"));
    io.run(outbox->setSender(sender.sender()));
    io.run(outbox->flush());
    const auto offers = sender.waitForOffers(2);
    EXPECT_EQ(offers[0], "u/r1=one");
    EXPECT_EQ(offers[1], "u/r2=two");
    EXPECT_EQ(ids(*outbox), (std::vector<std::string>{"u/r1"}));
}

TEST_F(PushReportOutboxTest, DropsReportsOlderThanSevenDays) {
    auto outbox = makeOutbox();
    io.run(outbox->enqueue("old", "u", "x"));
    clockSeconds += 604'800;
    io.run(outbox->enqueue("new", "u", "y"));
    EXPECT_EQ(ids(*outbox), (std::vector<std::string>{"u/old", "u/new"}));  // exactly seven days is kept
    clockSeconds += 1;
    RecordingSender sender;
    io.run(outbox->setSender(sender.sender()));
    EXPECT_EQ(sender.waitForOffers(1), (std::vector<std::string>{"u/new=y"}));
}

TEST_F(PushReportOutboxTest, EmptyAndMissingFilesAreEmptyOutboxes) {
    EXPECT_TRUE(ids(*makeOutbox()).empty());
    writeFile("[]");
    EXPECT_TRUE(ids(*makeOutbox()).empty());
}

TEST_F(PushReportOutboxTest, MovesAnUndecodableFileAsideAndStartsEmpty) {
    const std::vector<std::string> damaged = {
        R"([{"id":"r","userId":"u","payload":"AA=="}])",
        R"([{"id":"r","userId":"u","payload":"A*A=","createdAt":1}])",
        R"({"id":"r"})",
        "not json",
        // Times a time point cannot hold are unreadable, not converted.
        R"([{"id":"r","userId":"u","payload":"AA==","createdAt":1e300}])",
        R"([{"id":"r","userId":"u","payload":"AA==","createdAt":-2e10}])",
    };
    for (const auto& text : damaged) {
        writeFile(text);
        auto outbox = makeOutbox();
        io.run(outbox->enqueue("fresh", "u", "x"));
        EXPECT_EQ(ids(*outbox), (std::vector<std::string>{"u/fresh"})) << text;
        std::size_t asideCount = 0;
        for (const auto& item : std::filesystem::directory_iterator(file().parent_path()))
            if (item.path().filename().string().starts_with("pending.json.unreadable-")) {
                std::ifstream in(item.path());
                EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), text);
                std::filesystem::remove(item.path());
                ++asideCount;
            }
        EXPECT_EQ(asideCount, 1u) << text;
        std::filesystem::remove(file());
    }
    std::lock_guard lock(logMutex);
    EXPECT_EQ(std::count(logLines.begin(), logLines.end(), "warning report outbox file unreadable, moved aside"), 6);
}

}  // namespace
