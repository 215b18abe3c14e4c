// Real shells in real PTYs: output with offsets, replay tail, resize, input, exit reports, close, list changes.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "TamzilBus/BusSubjects.hpp"
#include "tests/Tamzil_Host/Terminals/TerminalFixture.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/HungFolderAnswer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <sys/eventfd.h>

namespace {

using namespace tamzil;
using namespace std::chrono_literals;
using tamzil::testing::PublishedItem;
using tamzil::testing::TerminalFixture;

const std::string phoneSubject = "device.event.user1.phone.terminal";
const std::string tabletSubject = "device.event.user1.tablet.terminal";

class TerminalSession : public TerminalFixture {};

TEST_F(TerminalSession, AShellSessionStreamsJoinsAttachesAndReportsItsExit) {
    const auto id = create(phoneSubject);
    EXPECT_EQ(sleepAssertion.holds().size(), 1u);
    const auto entry = registry->snapshot(id);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->shell(), "/bin/bash");
    EXPECT_EQ(entry->cols(), 80);
    EXPECT_EQ(entry->rows(), 24);
    EXPECT_EQ(entry->cwd(), root);

    type(id, "stty size; echo \"$TERM $COLORTERM\"\n");
    ASSERT_TRUE(waitForOutput(phoneSubject, "24 80"));
    ASSERT_TRUE(waitForOutput(phoneSubject, "xterm-256color truecolor"));
    v1::terminal::ResizeRequest resize;
    resize.set_session_id(id);
    resize.set_cols(100);
    resize.set_rows(30);
    manager->resize(resize);
    type(id, "stty size\n");
    ASSERT_TRUE(waitForOutput(phoneSubject, "30 100"));

    type(id, "echo joi''ned\n");
    ASSERT_TRUE(waitForOutput(phoneSubject, "joined"));
    const auto attachment = registry->attach(id, "user1.tablet", host::TerminalStreamBinding{tabletSubject, "user1"});
    EXPECT_NE(attachment.replayTail.find("joined"), std::string::npos);
    EXPECT_GE(attachment.offsetSnapshot, static_cast<std::int64_t>(attachment.replayTail.size()));

    type(id, "exit 3\n");
    ASSERT_TRUE(publishing->waitFor([&](const auto& items) {
        return exitReport(items, phoneSubject) && exitReport(items, tabletSubject);
    }));
    const auto items = publishing->items();
    const auto* phoneExit = exitReport(items, phoneSubject);
    const auto* tabletExit = exitReport(items, tabletSubject);
    EXPECT_EQ(phoneExit->headers.at("X-Exit-Code"), "3");
    EXPECT_EQ(phoneExit->headers.at("X-Exit-Signal"), "");
    EXPECT_EQ(phoneExit->headers.at("X-Offset"), std::to_string(streamed(items, phoneSubject).size()));
    EXPECT_EQ(tabletExit->headers.at("X-Offset"), phoneExit->headers.at("X-Offset"));
    EXPECT_TRUE(phoneExit->payload.empty());
    EXPECT_TRUE(waitForNoHolds());

    // The session is gone: the list change went out, and input fails.
    ASSERT_TRUE(publishing->waitFor([&](const auto& all) {
        int queued = 0;
        for (const auto& item : all) queued += item.kind == "queue" ? 1 : 0;
        return queued >= 4;
    }));
    EXPECT_FALSE(registry->snapshot(id));
    try {
        type(id, "echo late\n");
        FAIL() << "input to a finished session";
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.message(), "session not found: " + id);
        EXPECT_EQ(error.code(), bus::BusErrorCode::notFound);
    }
    std::lock_guard guard(exitedMutex);
    EXPECT_EQ(exited, std::vector<std::string>{id});
}

TEST_F(TerminalSession, ADeviceNoLongerTrustedIsUnboundWhileTheSessionStreamsOnToTheOthers) {
    const auto id = create(phoneSubject);
    // The tablet attaches once the prompt has gone out, so its stream begins past it and joins its replay tail.
    ASSERT_TRUE(waitForOutput(phoneSubject, "$ "));
    const auto attachment = registry->attach(id, "user1.tablet", host::TerminalStreamBinding{tabletSubject, "user1"});
    type(id, "echo fir''st\n");
    ASSERT_TRUE(waitForOutput(phoneSubject, "first"));
    ASSERT_TRUE(publishing->waitFor([&](const auto& items) {
        return replayedAndStreamed(items, tabletSubject, attachment).find("first") != std::string::npos;
    }));

    registry->unbindOwnerRoom("user1.phone");
    // Each chunk goes to the bindings in owner-room order, the phone's before the tablet's.
    type(id, "echo seco''nd; exit 4\n");
    ASSERT_TRUE(publishing->waitFor([&](const auto& items) { return exitReport(items, tabletSubject) != nullptr; }));
    const auto items = publishing->items();
    EXPECT_NE(replayedAndStreamed(items, tabletSubject, attachment).find("second"), std::string::npos);
    EXPECT_EQ(streamed(items, phoneSubject).find("second"), std::string::npos);
    EXPECT_EQ(exitReport(items, phoneSubject), nullptr);
}

TEST_F(TerminalSession, AShellEndedBySignalReportsIt) {
    const auto id = create(phoneSubject);
    type(id, "kill -9 $$\n");
    ASSERT_TRUE(publishing->waitFor([&](const auto& items) { return exitReport(items, phoneSubject) != nullptr; }));
    const auto items = publishing->items();
    const auto* report = exitReport(items, phoneSubject);
    EXPECT_EQ(report->headers.at("X-Exit-Code"), "137");
    EXPECT_EQ(report->headers.at("X-Exit-Signal"), "9");
}

// Asio's reactor can report the shell's pidfd ready while the shell still runs; the stand-in is an
// end descriptor that reads ready from the start. The session lives on to the shell's own exit.
TEST_F(TerminalSession, AWakeOfTheShellsEndBeforeItEndsLeavesTheSessionRunning) {
    openShellEnd = [](pid_t) { return ::eventfd(1, EFD_CLOEXEC | EFD_NONBLOCK); };
    remakeRegistry();
    const auto id = create(phoneSubject);
    type(id, "echo sti''ll here\n");
    ASSERT_TRUE(publishing->waitFor([&](const auto& items) {
        return streamed(items, phoneSubject).find("still here") != std::string::npos || exitReport(items, phoneSubject);
    }));
    EXPECT_FALSE(exitReport(publishing->items(), phoneSubject)) << "the session ended while its shell ran";
    EXPECT_TRUE(registry->snapshot(id));

    type(id, "exit 3\n");
    ASSERT_TRUE(publishing->waitFor([&](const auto& items) { return exitReport(items, phoneSubject) != nullptr; }));
    EXPECT_EQ(exitReport(publishing->items(), phoneSubject)->headers.at("X-Exit-Code"), "3");
}

TEST_F(TerminalSession, ListChangesReachWatchingAndTrustedDevicesAndTheWorkspaceSubject) {
    create();
    ASSERT_TRUE(publishing->waitFor([](const auto& items) { return items.size() >= 3; }));
    const auto items = publishing->items();
    std::vector<std::string> devices;
    for (const auto& item : items) {
        if (item.kind != "queue") continue;
        devices.push_back(item.subject);
        EXPECT_EQ(item.item, "terminal.change");
        EXPECT_EQ(item.coalescingKey, "terminal.change:" + root);
        EXPECT_EQ(item.userId, "user1");
        v1::terminal::ListResponse list;
        ASSERT_TRUE(list.ParseFromString(item.payload));
        EXPECT_EQ(list.sessions_size(), 1);
    }
    EXPECT_EQ(devices, (std::vector<std::string>{"phoneA", "watcher"}));
    const auto workspaceSubject =
        bus::BusSubjects::workspaceEvent("user1", bus::BusSubjects::digestKey("host-device", root), "terminal.change");
    EXPECT_TRUE(std::any_of(items.begin(), items.end(), [&](const PublishedItem& item) {
        return item.kind == "stream" && item.subject == workspaceSubject && item.headers.empty();
    }));

    signedIn = false;
    const auto before = publishing->items().size();
    registry->publishChange(workspace);
    ASSERT_TRUE(publishing->waitFor([&](const auto& all) { return all.size() >= before + 1; }));
    std::this_thread::sleep_for(50ms);  // nothing more may follow: give a stray publish the chance to show
    const auto after = publishing->items();
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().subject, "watcher");
    EXPECT_EQ(after.back().userId, "");

    v1::Workspace gone;
    gone.set_cwd(root + "/missing");
    registry->publishChange(gone);
    ASSERT_TRUE(publishing->waitFor([&](const auto& all) { return all.size() >= before + 2; }));
    v1::terminal::ListResponse empty;
    ASSERT_TRUE(empty.ParseFromString(publishing->items().back().payload));
    EXPECT_EQ(empty.sessions_size(), 0);  // an unresolvable workspace lists nothing
}

TEST_F(TerminalSession, OutputWithoutListenersLivesOnlyInTheReplayTail) {
    const auto id = create();
    type(id, "head -c 150000 /dev/zero | tr '\\0' x; echo\n");
    host::TerminalSessionRegistry::Attachment attachment;
    const auto end = std::chrono::steady_clock::now() + 30s;
    do {
        attachment = registry->attach(id, "user1.phone", std::nullopt);
    } while (attachment.offsetSnapshot < 150'000 && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(attachment.replayTail.size(), 102'400u);
    EXPECT_GE(attachment.offsetSnapshot, 150'000);
    for (const auto& item : publishing->items()) EXPECT_NE(item.kind == "stream" && item.subject == phoneSubject, true);

    // Binding now: the first chunk starts at the offset snapshot or later.
    const auto bound = registry->attach(id, "user1.phone", host::TerminalStreamBinding{phoneSubject, "user1"});
    type(id, "echo after\n");
    ASSERT_TRUE(publishing->waitFor([&](const auto& items) {
        return std::any_of(items.begin(), items.end(), [&](const PublishedItem& item) { return item.subject == phoneSubject; });
    }));
    for (const auto& item : publishing->items())
        if (item.subject == phoneSubject) {
            EXPECT_GE(std::stoll(item.headers.at("X-Offset")), bound.offsetSnapshot);
            break;
        }
}

// The shells' start-up folders now in the home.
std::vector<std::filesystem::path> startupFolders(const std::filesystem::path& home) {
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : std::filesystem::directory_iterator(home))
        if (entry.path().filename().string().rfind("tamzil-bash-", 0) == 0) folders.push_back(entry.path());
    return folders;
}

TEST_F(TerminalSession, CloseEndsTheTreeAndRemovesTheStartupFolder) {
    const auto id = create(phoneSubject);
    const auto second = create();
    const auto third = create();
    ASSERT_TRUE(waitForOutput(phoneSubject, "$ "));
    EXPECT_FALSE(startupFolders(home.path()).empty());

    EXPECT_TRUE(manager->close(id));
    EXPECT_FALSE(manager->close(id));
    EXPECT_FALSE(registry->snapshot(id));
    ASSERT_TRUE(publishing->waitFor([&](const auto& items) { return exitReport(items, phoneSubject) != nullptr; }, 30s));
    registry->closeAll();
    EXPECT_TRUE(registry->list(std::nullopt).empty());
    EXPECT_TRUE(waitForNoHolds());
    // The folders go on the disk-work runner after their sessions have ended.
    EXPECT_TRUE(tamzil::testing::eventually([&] { return startupFolders(home.path()).empty(); }))
        << startupFolders(home.path()).size() << " start-up folders left";
    EXPECT_THROW(manager->close(std::string()), host::BrokerError);
    (void)second;
    (void)third;
}

// Closes the sessions of every user but this one, and gives what was published when that ended.
boost::asio::awaitable<std::vector<PublishedItem>> closeAndLook(std::shared_ptr<host::TerminalSessionRegistry> registry,
                                                                std::shared_ptr<tamzil::testing::RecordingPublishing> publishing,
                                                                std::string user) {
    co_await registry->closeOtherUsersSessions(std::move(user));
    co_return publishing->items();
}

TEST_F(TerminalSession, ClosingForAUserEndsTheSessionsOfEveryOtherUserOrOfNobody) {
    const auto firstUsers = create(phoneSubject);  // started while user1 is signed in
    signedIn = false;
    const auto nobodys = create();
    const auto secondUsers = manager->createSession(createRequest(), "user2.phone", std::nullopt, "user2").session_id();
    ASSERT_TRUE(waitForOutput(phoneSubject, "$ "));
    EXPECT_EQ(sleepAssertion.holds().size(), 3u);

    std::vector<PublishedItem> items;
    {
        // The wait's bound stands still on the held clock, so only the reports can end it; the sweeps that
        // end shells which ignored SIGTERM are let pass. What was published is read as the wait ends.
        platform::TimerClock::Hold hold;
        auto closing = boost::asio::co_spawn(io.context(), closeAndLook(registry, publishing, "user2"), boost::asio::use_future);
        ASSERT_TRUE(hold.awaitAndExpire(host::ProcessTree::killSweepWaitName, 2));
        ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
        items = closing.get();
    }
    // Done only once the ends are reported: exit report handed over, holds released.
    const auto* report = exitReport(items, phoneSubject);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->userId, "user1");
    EXPECT_EQ(sleepAssertion.holds().size(), 1u);
    const auto left = registry->list(std::nullopt);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].session_id(), secondUsers);
    EXPECT_FALSE(registry->snapshot(firstUsers));
    EXPECT_FALSE(registry->snapshot(nobodys));

    io.run(registry->closeOtherUsersSessions("user2"));  // the same user again keeps its session
    EXPECT_TRUE(registry->snapshot(secondUsers));
}

TEST_F(TerminalSession, LookupsOfUnknownSessionsFailAndListsFilterByDirectory) {
    const std::string unknown = "NO-SUCH-SESSION";
    const std::vector<std::function<void()>> calls{
        [&] { registry->resize(unknown, 10, 10); },
        [&] { registry->rename(unknown, "x"); },
        [&] { registry->input(unknown, "x"); },
        [&] { registry->attach(unknown, "", std::nullopt); },
    };
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const host::BrokerError& error) {
            EXPECT_EQ(error.message(), "session not found: " + unknown);
        }
    }
    EXPECT_FALSE(registry->snapshot(unknown));

    std::filesystem::create_directories(root + "/app/src");
    std::filesystem::create_directories(root + "/app2");
    managedSession = manager->createSession(createRequest("app"), "", std::nullopt).session_id();
    const auto nested = manager->createSession(createRequest("app/src"), "", std::nullopt).session_id();
    manager->createSession(createRequest("app2"), "", std::nullopt);
    registry->input(nested, "");  // empty input succeeds
    const auto listed = registry->list(root + "/app");
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].session_id(), managedSession);
    EXPECT_EQ(listed[0].managed_id(), "environment:/w:web");
    EXPECT_EQ(listed[1].session_id(), nested);
    EXPECT_EQ(listed[1].managed_id(), "");
    EXPECT_EQ(registry->list(std::nullopt).size(), 3u);
    const auto listedBy = [&](v1::terminal::ListRequest request) {
        return boost::asio::co_spawn(io.executor(), manager->list(std::move(request)), boost::asio::use_future).get().sessions_size();
    };
    EXPECT_EQ(listedBy(v1::terminal::ListRequest()), 3);
    v1::terminal::ListRequest gone;
    gone.mutable_workspace()->set_cwd(root + "/missing");
    EXPECT_EQ(listedBy(gone), 0);  // never every session of the host
    v1::terminal::ListRequest app;
    app.mutable_workspace()->set_cwd(root + "/app");
    EXPECT_EQ(listedBy(app), 2);
}

// A list naming a folder whose stat hangs leaves the loop that received it free for other
// calls, and is answered at the check's bound with the folder's path, never with every session.
TEST_F(TerminalSession, AListNamingAHungFolderLeavesItsLoopFreeAndIsAnsweredWithThePath) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "hung");
    const std::string hung = std::filesystem::canonical(disk.root()).string() + "/hung";
    create(phoneSubject);
    platform::TimerClock::Hold clock;
    disk.hang("getattr", "/hung");
    v1::terminal::ListRequest request;
    request.mutable_workspace()->set_cwd(hung);
    auto answer = boost::asio::co_spawn(io.executor(), manager->list(request), boost::asio::use_future);
    ASSERT_TRUE(disk.waitUntilBlocked(1));
    tamzil::testing::expectAnsweredWithThePathAtTheBound(io, clock, answer, hung, "listed");
    disk.release();
}

TEST_F(TerminalSession, TheDefaultShellIsZshWithItsPromptMarks) {
    ::unsetenv("SHELL");
    const auto id = create(phoneSubject);
    EXPECT_EQ(registry->snapshot(id)->shell(), "/bin/zsh");
    type(id, "echo zsh-here\n");
    ASSERT_TRUE(waitForOutput(phoneSubject, "zsh-here"));
    ASSERT_TRUE(waitForOutput(phoneSubject, "\x1b]133;A\x07"));
}

}  // namespace

namespace {

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST_F(TerminalSession, TenIdleTerminalsCostTheHostNoCpu) {
    std::vector<std::string> subjects;
    for (int index = 0; index < 10; ++index) {
        subjects.push_back("device.event.user1.phone.idle" + std::to_string(index));
        create(subjects.back(), "user1.phone" + std::to_string(index));
    }
    for (const auto& subject : subjects) ASSERT_TRUE(waitForOutput(subject, "$ "));
    std::this_thread::sleep_for(200ms);  // let the start-up output settle
    const double before = processCpuSeconds();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);  // measuring idleness needs an idle stretch of time
    const double used = processCpuSeconds() - before;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(used / elapsed, 0.01) << used << " s of CPU in " << elapsed << " s";
}

}  // namespace

namespace {

// Holds every stream frame until the gate opens, as a slow bus would.
class GatedPublishing final : public host::BusPublishing {
public:
    explicit GatedPublishing(boost::asio::any_io_executor executor)
        : gate_(std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max())) {}

    boost::asio::awaitable<void> publishStream(std::string userId, std::string subject, std::string payload,
                                               host::BusHeaders headers) override {
        if (!open_) {
            boost::system::error_code ignored;
            co_await gate_->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        }
        co_await recorder.publishStream(std::move(userId), std::move(subject), std::move(payload), std::move(headers));
    }
    boost::asio::awaitable<void> publish(std::string, std::string, host::BusHeaders) override { co_return; }
    boost::asio::awaitable<void> publishDeviceEvent(std::string, std::string, std::string, std::string) override { co_return; }
    boost::asio::awaitable<void> publishDeviceQueue(std::string, std::string, std::string, std::string, std::string) override {
        co_return;
    }
    boost::asio::awaitable<bool> publishUsageReport(std::string, std::string, std::string) override { co_return false; }
    boost::asio::awaitable<void> queuePushedCodeReport(v1::agent::PushedCodeEvent, std::string, std::string) override {
        co_return;
    }
    void openGate() {
        boost::asio::post(gate_->get_executor(), [this] {
            open_ = true;
            gate_->cancel();
        });
    }

    tamzil::testing::RecordingPublishing recorder;

private:
    std::shared_ptr<boost::asio::steady_timer> gate_;
    bool open_ = false;
};

TEST_F(TerminalSession, ASlowBusSkipsTheOldestPendingOutputVisiblyAndSaysSoOnce) {
    auto gated = std::make_shared<GatedPublishing>(io.executor());
    registry = host::TerminalSessionRegistry::make({io.executor(), gated, sleepAssertion, logger, {},
                                                    host::ShellStartupFiles(home.path()), {}});
    manager = std::make_shared<host::TerminalManager>(registry, logger);
    const auto id = create(phoneSubject);
    type(id, "sleep 0.3; head -c 600000 /dev/zero | tr '\\0' y; echo; echo done-$((40+2))\n");
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (registry->attach(id, "user1.phone", host::TerminalStreamBinding{phoneSubject, "user1"}).offsetSnapshot < 600'000 &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    gated->openGate();
    ASSERT_TRUE(gated->recorder.waitFor([&](const auto& items) {
        std::string all;
        for (const auto& item : items) all += item.payload;
        return all.find("done-42") != std::string::npos;
    }));
    const auto items = gated->recorder.items();
    ASSERT_GE(items.size(), 2u);
    const auto firstEnd = std::stoll(items[0].headers.at("X-Offset")) + static_cast<long long>(items[0].payload.size());
    EXPECT_GT(std::stoll(items[1].headers.at("X-Offset")), firstEnd) << "the skipped bytes leave a visible gap";
    EXPECT_LE(items[1].payload.size(), host::TerminalSession::pendingLimit);
    const auto warnings = log->lines("natsrpc");
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(), [](const std::string& line) {
                  return line.find("terminal output overflow — bytes skipped (gap visible via X-Offset)") != std::string::npos;
              }),
              1);
    // The gate's timer must go while the loop still runs.
    registry->closeAll();
    waitForNoHolds();
    manager.reset();
    registry.reset();
}

}  // namespace
