// The fs family end to end over a real nats-server: a phone's requests, refusals and the reply size limit.
#include "TamzilBus/BusRpcServer.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Exec/ExecService.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Platform/Power/IdleSleepInhibitor.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "Tamzil_Host/HostServices/SleepAssertion.hpp"
#include "Tamzil_Host/Project/SearchService.hpp"
#include "Tamzil_Host/Terminals/TerminalManager.hpp"
#include "Tamzil_Host/Terminals/TerminalSessionRegistry.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"
#include "tamzil/v1/exec/exec.pb.h"
#include "tamzil/v1/terminal/terminal.pb.h"
#include "tamzil/v1/xcode/xcode.pb.h"
#include "tests/Tamzil_Host/Files/FilesTestSupport.hpp"
#include "tests/TamzilBus/BusConnectionTests.hpp"
#include "tests/TamzilBus/HeldHandlers.hpp"
#include "tests/Tamzil_Host/Terminals/RecordingPublishing.hpp"
#include "tests/support/FuseMirror.hpp"
#include "tests/support/HeldFifo.hpp"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace tamzil::files::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bus::BusError;
using bus::BusErrorCode;

// A minimal stand-in for the host bus's guarded family closure: the lookup,
// the unknown-method refusal and the BrokerError translation.
asio::awaitable<bus::BusRpcReply> serveFs(const host::BusMethodTable* table, std::string method, std::string payload,
                                          bus::BusRequestContext context) {
    const auto found = table->find(method);
    if (found == table->end()) throw BusError::application("unknown fs method: " + method, BusErrorCode::unsupported);
    std::optional<host::BrokerError> refusal;
    try {
        bus::BusRpcReply reply = co_await found->second(std::move(payload), std::move(context), "user-1");
        co_return reply;
    } catch (const host::BrokerError& error) {
        refusal = error;
    }
    switch (refusal->kind()) {
        case host::BrokerError::Kind::application: throw BusError::application(refusal->message(), refusal->code());
        case host::BrokerError::Kind::timeout: throw BusError::application("timed out", BusErrorCode::timeout);
        case host::BrokerError::Kind::cancelled: throw BusError::application("cancelled", BusErrorCode::cancelled);
    }
    throw std::logic_error("unhandled broker error");
}

// The file service's parts. A base listed before the bus fixture, so they
// outlive its io_context and whatever request frames it still holds.
struct FilesHolder {
    struct Files {
        tamzil::testing::TemporaryDirectory temporary;
        std::filesystem::path home = temporary.path();
        std::filesystem::path root;
        // Two threads, for one disk and for all: work the test runs on them holds the service.
        std::shared_ptr<host::DiskWorkRunner> diskWork =
            std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{2, 2, 2});
        std::shared_ptr<platform::CapturingSystemLog> log = std::make_shared<platform::CapturingSystemLog>();
        host::RemoteLogger logger{log};
        std::shared_ptr<FileMirror> mirror = std::make_shared<FileMirror>(temporary.path() / ".tamzil" / "files.db");
        std::shared_ptr<FileService> service = FileService::create(
            {mirror, diskWork, &logger, log->makeHandle("app", "FileService"), temporary.path().string()});
        ~Files() { diskWork->stop(); }
    } files;
};

class FileBusTest : protected FilesHolder, public bus::testing::BusConnectionTest {
protected:
    // Work still on the disk-work threads finishes (and posts its completion) while the io_context lives.
    ~FileBusTest() override { files.diskWork->stop(); }
    FileBusTest() {
        ::setenv("HOME", files.home.c_str(), 1);
        files.root = files.temporary.path() / "work";
        std::filesystem::create_directories(files.root);
    }

    asio::awaitable<std::shared_ptr<bus::BusRpcServer>> startServer(
        bus::BusRpcBudget::Limits standard = bus::BusRpcBudget::standardLimits, FileService* service = nullptr) {
        makeConnection();
        co_await connect();
        phone = co_await connectPeer("phone-1");
        auto rpc = bus::BusRpcServer::create(io.get_executor(), connection, standard);
        const host::BusMethodTable* table = &(service ? service : files.service.get())->methodTable();
        co_await rpc->registerFamily("fs", [table](std::string method, std::string payload, bus::BusRequestContext context) {
            return serveFs(table, std::move(method), std::move(payload), std::move(context));
        });
        const std::size_t from = logs.lines().size();
        co_await rpc->start();
        co_await subscribed(*connection, "rpc.user-1.mac-1.>", from);
        co_return rpc;
    }

    std::string readRequest(std::string path, const std::filesystem::path& root = {}) const {
        v1::fs::ReadRequest request;
        request.mutable_workspace()->set_cwd((root.empty() ? files.root : root).string());
        request.set_path(std::move(path));
        return request.SerializeAsString();
    }

    asio::awaitable<bus::BusMessage> readOverBus(std::string path, std::filesystem::path root = {}) {
        co_return co_await phone->request("rpc.user-1.mac-1.fs.read", readRequest(std::move(path), root), std::nullopt,
                                          bus::BusSeconds(10));
    }

    // A system.ping beside the fs family, light as the host registers it.
    static asio::awaitable<void> registerPing(bus::BusRpcServer& rpc) {
        co_await rpc.registerFamily("system", [](std::string, std::string, bus::BusRequestContext) -> asio::awaitable<bus::BusRpcReply> {
            co_return bus::BusRpcReply{"pong", {}};
        });
        co_await rpc.registerLight("system.ping");
    }
    asio::awaitable<bus::BusMessage> ping() {
        co_return co_await phone->request("rpc.user-1.mac-1.system.ping", "", std::nullopt, bus::BusSeconds(10));
    }

    // Runs work on the service's disk-work threads, each waiting until opened.
    void holdDiskWork(int threads, std::shared_future<void> opened, std::atomic<int>& holding) {
        for (int i = 0; i < threads; ++i) {
            std::function<void()> hold = [opened, &holding] {
                ++holding;
                opened.wait();
            };
            // A file of its own each: a file holds one place of its disk at a time.
            const auto path = files.temporary.path() / ("held-" + std::to_string(i));
            const host::DiskStep step{path.string(), "held", std::chrono::minutes(10)};
            asio::co_spawn(io.get_executor(), files.diskWork->run(step, std::move(hold)), asio::detached);
        }
    }

    asio::awaitable<BusError> failureOf(std::string subject, std::string payload) {
        try {
            co_await phone->request(std::move(subject), std::move(payload), std::nullopt, bus::BusSeconds(10));
        } catch (const BusError& error) {
            co_return error;
        }
        throw std::runtime_error("request succeeded");
    }

    std::shared_ptr<bus::BusConnection> phone;
};

TEST_F(FileBusTest, ReadsRefusalsAndTheReplyLimitOverTheBus) {
    writeFile(files.root, "src/a.txt", "hello\n");
    writeFile(files.root, "big.txt", std::string(7'000'000, 'x'));
    v1::fs::ReadRequest bigRequest;
    bigRequest.mutable_workspace()->set_cwd(files.root.string());
    bigRequest.set_path("big.txt");
    const auto bigSize = files.service->read(bigRequest).ByteSizeLong();

    run([&]() -> asio::awaitable<void> {
        auto rpc = co_await startServer();
        const auto reply = co_await readOverBus("src/a.txt");
        v1::fs::ReadResponse read;
        EXPECT_TRUE(read.ParseFromString(reply.payload));
        EXPECT_EQ(read.content(), "hello\n");
        EXPECT_FALSE(reply.natsHeaders.has_value());

        v1::fs::ReadRequest outside;
        outside.mutable_workspace()->set_cwd(files.root.string());
        outside.set_path("../etc/passwd");
        const auto refused = co_await failureOf("rpc.user-1.mac-1.fs.read", outside.SerializeAsString());
        EXPECT_EQ(refused, BusError::application("path is outside the project root", BusErrorCode::internalError));

        outside.set_path("src");
        const auto folder = co_await failureOf("rpc.user-1.mac-1.fs.read", outside.SerializeAsString());
        EXPECT_EQ(folder, BusError::application("not a file: src", BusErrorCode::notFound));

        const auto unknown = co_await failureOf("rpc.user-1.mac-1.fs.LS", "");
        EXPECT_EQ(unknown, BusError::application("unknown fs method: LS", BusErrorCode::unsupported));
        const auto empty = co_await failureOf("rpc.user-1.mac-1.fs.ls", "");
        EXPECT_EQ(empty, BusError::application("workspace cwd is required", BusErrorCode::invalidArgument));

        const auto tooLarge = co_await failureOf("rpc.user-1.mac-1.fs.read", bigRequest.SerializeAsString());
        EXPECT_EQ(tooLarge, BusError::application("reply is " + std::to_string(bigSize) + " bytes (limit 6291456)",
                                                  BusErrorCode::payloadTooLarge));
        co_await rpc->stop();
    });
}

TEST_F(FileBusTest, ASmallFileIsReadWhileHeavyCallsFillTheBudgetAndALargeOneCountsAmongThem) {
    writeFile(files.root, "small.txt", "hello\n");
    const std::string large(FileService::inlineReadLimit + 1, 'x');
    writeFile(files.root, "large.txt", large);
    // Queued calls wait here until the test lets them go, however long that takes.
    constexpr bus::BusRpcBudget::Limits tight{2, bus::BusRpcBudget::standardLimits.replyBytesHeld, 2, 1024,
                                              std::chrono::minutes(10)};
    bus::testing::HeldHandlers held(io);
    int heavyAnswered = 0;
    auto sendHeavy = [&]() -> asio::awaitable<void> {
        co_await phone->request("rpc.user-1.mac-1.slow.work", "", std::nullopt, bus::BusSeconds(10));
        ++heavyAnswered;
    };
    run([&]() -> asio::awaitable<void> {
        auto rpc = co_await startServer(tight);
        co_await rpc->registerFamily("slow", held.handler());
        co_await rpc->registerLight("fs.read");
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 2; ++i) asio::co_spawn(executor, sendHeavy(), asio::detached);
        co_await held.untilEntered(2);
        // One publisher's requests arrive in order: these two are queued when the reads come.
        for (int i = 0; i < 2; ++i) asio::co_spawn(executor, sendHeavy(), asio::detached);

        const BusError busy = co_await failureOf("rpc.user-1.mac-1.fs.read", readRequest("large.txt"));
        EXPECT_EQ(busy, BusError::application(bus::BusRpcBudget::refusalText, BusErrorCode::unavailable));
        const auto reply = co_await readOverBus("small.txt");
        v1::fs::ReadResponse small;
        EXPECT_TRUE(small.ParseFromString(reply.payload));
        EXPECT_EQ(small.content(), "hello\n");
        EXPECT_EQ(heavyAnswered, 0);

        held.releaseAll();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (heavyAnswered < 4 && std::chrono::steady_clock::now() < until) co_await bus::testing::sleepFor(2ms);
        EXPECT_EQ(heavyAnswered, 4);
        const auto again = co_await readOverBus("large.txt");
        v1::fs::ReadResponse largeRead;
        EXPECT_TRUE(largeRead.ParseFromString(again.payload));
        EXPECT_EQ(largeRead.content(), large);
        co_await rpc->stop();
    });
}

// Large reads are charged their files' sizes as they move among the heavy calls, against a
// reply budget that holds one: with places free, the second waits in the standard queue while
// the first has not answered (its file's open hangs on a mirror the test holds), and the third
// finds the queue full.
TEST_F(FileBusTest, ALargeReadIsChargedItsFileSizeAndWaitsWhileTheRepliesBeforeItHoldTheBudget) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    const std::string large(FileService::inlineReadLimit + 16 * 1024, 'x');
    writeFile(disk.backing(), "a.txt", large);
    for (const char* name : {"b.txt", "c.txt"}) writeFile(files.root, name, large);
    disk.hang("open", "/a.txt");
    constexpr bus::BusRpcBudget::Limits oneRead{4, FileService::inlineReadLimit + 32 * 1024, 1, 64 * 1024,
                                                std::chrono::minutes(10)};
    std::vector<std::string> contents;
    auto send = [&](std::string path, std::filesystem::path root) -> asio::awaitable<void> {
        const auto reply = co_await readOverBus(std::move(path), std::move(root));
        v1::fs::ReadResponse read;
        const bool whole = read.ParseFromString(reply.payload) && read.content() == large;
        contents.push_back(whole ? "whole" : "not the file");
    };
    run([&]() -> asio::awaitable<void> {
        // However the body ends, the hung open goes on.
        const std::shared_ptr<void> letGo(nullptr, [&](void*) { disk.release(); });
        auto rpc = co_await startServer(oneRead);
        co_await rpc->registerLight("fs.read");
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, send("a.txt", disk.root()), asio::detached);
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (disk.blocked() < 1 && std::chrono::steady_clock::now() < until) co_await bus::testing::sleepFor(2ms);
        EXPECT_EQ(disk.blocked(), 1);
        if (disk.blocked() != 1) co_return;
        // a holds the reply budget; one publisher's requests arrive in order, and their sizes are
        // found on the one disk-work thread left, in turn: b waits, c is refused.
        asio::co_spawn(executor, send("b.txt", files.root), asio::detached);
        const BusError busy = co_await failureOf("rpc.user-1.mac-1.fs.read", readRequest("c.txt"));
        EXPECT_EQ(busy, BusError::application(bus::BusRpcBudget::refusalText, BusErrorCode::unavailable));
        EXPECT_TRUE(contents.empty());

        disk.release();
        while (contents.size() < 2 && std::chrono::steady_clock::now() < until) co_await bus::testing::sleepFor(2ms);
        EXPECT_EQ(contents, std::vector<std::string>(2, "whole"));
        co_await rpc->stop();
    });
}

// Commands that wait on a FIFO the test holds fill the standard lane (exec.run counts there when
// nothing marks it as waiting); a write queued behind them is refused once its time in the
// queue is over, while the lane is still full, and it is never carried out, also once the lane frees.
TEST_F(FileBusTest, AWriteQueuedPastItsBoundIsRefusedThenAndNeverCarriedOutLate) {
    std::ofstream(files.home / ".zshrc") << "";
    constexpr bus::BusRpcBudget::Limits tight{2, bus::BusRpcBudget::standardLimits.replyBytesHeld, 4, 64 * 1024,
                                              std::chrono::milliseconds(200)};
    tamzil::testing::HeldFifo fifo(files.temporary.path());
    const auto runs = host::ExecRunRegistry::make(io.get_executor());
    const auto exec = std::make_shared<host::ExecService>(runs, [](const std::string&) {});
    std::vector<std::string> runAnswers;
    auto runOne = [&]() -> asio::awaitable<void> {
        v1::exec::RunRequest request;
        request.mutable_workspace()->set_cwd(files.root.string());
        request.set_command(fifo.readingCommand());
        request.set_timeout_ms(host::ExecService::defaultStartTimeoutMs);
        std::string payload = request.SerializeAsString();
        std::string answer;
        try {
            const auto reply =
                co_await phone->request("rpc.user-1.mac-1.exec.run", std::move(payload), std::nullopt, bus::BusSeconds(60));
            v1::exec::RunResponse ran;
            answer = ran.ParseFromString(reply.payload) ? "exit " + std::to_string(ran.exit_code()) : "undecodable";
        } catch (const BusError& error) {
            answer = error.what();
        }
        runAnswers.push_back(std::move(answer));
    };
    const auto writeOf = [&](std::string path) {
        v1::fs::WriteRequest request;
        request.mutable_workspace()->set_cwd(files.root.string());
        request.set_path(std::move(path));
        request.set_content("written\n");
        return request.SerializeAsString();
    };
    run([&]() -> asio::awaitable<void> {
        // However the body ends, the runs end with it.
        const std::shared_ptr<void> letGo(nullptr, [&](void*) { fifo.release(); });
        auto rpc = co_await startServer(tight);
        const host::BusMethodTable* table = &exec->methodTable();
        co_await rpc->registerFamily("exec", [table](std::string method, std::string payload, bus::BusRequestContext context) {
            return serveFs(table, std::move(method), std::move(payload), std::move(context));
        });
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < 2; ++i) asio::co_spawn(executor, runOne(), asio::detached);
        const bool bothIn = co_await fifo.untilIn(2);
        EXPECT_TRUE(bothIn) << ::testing::PrintToString(runAnswers);
        if (!bothIn) co_return;

        std::string late = writeOf("late.txt");
        const BusError refused = co_await failureOf("rpc.user-1.mac-1.fs.write", std::move(late));
        EXPECT_EQ(refused, BusError::application(bus::BusRpcBudget::refusalText, BusErrorCode::unavailable));
        EXPECT_TRUE(runAnswers.empty()) << "the lane freed before the refusal";
        EXPECT_FALSE(std::filesystem::exists(files.root / "late.txt"));

        fifo.release();
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (runAnswers.size() < 2 && std::chrono::steady_clock::now() < until) co_await bus::testing::sleepFor(2ms);
        EXPECT_EQ(runAnswers, std::vector<std::string>(2, "exit 0"));
        // The freed lane serves the next write; the refused one stays undone.
        std::string next = writeOf("next.txt");
        co_await phone->request("rpc.user-1.mac-1.fs.write", std::move(next), std::nullopt, bus::BusSeconds(10));
        EXPECT_TRUE(std::filesystem::exists(files.root / "next.txt"));
        EXPECT_FALSE(std::filesystem::exists(files.root / "late.txt"));
        co_await rpc->stop();
    });
}

// Work the test holds fills the file service's disk-work threads; a write that arrives meanwhile finds a
// thread only after its queue bound has passed on the clock the test steps: it is refused with
// the budget's text and never carried out, while a write sent once the pool is free is.
TEST_F(FileBusTest, AWriteThatReachesThePoolPastItsBoundIsRefusedAndLeavesNoFile) {
    writeFile(files.root, "small.txt", "hello\n");
    std::promise<void> gate;
    const std::shared_future<void> opened = gate.get_future().share();
    bool gateOpen = false;
    std::atomic<int> holding{0};
    holdDiskWork(2, opened, holding);
    const auto openGate = [&] {
        if (!std::exchange(gateOpen, true)) gate.set_value();
    };
    const auto writeOf = [&](std::string path) {
        v1::fs::WriteRequest request;
        request.mutable_workspace()->set_cwd(files.root.string());
        request.set_path(std::move(path));
        request.set_content("written\n");
        return request.SerializeAsString();
    };
    bool lateAnswered = false;
    std::optional<BusError> lateRefusal;
    auto sendLate = [&]() -> asio::awaitable<void> {
        std::string payload = writeOf("late.txt");
        try {
            co_await phone->request("rpc.user-1.mac-1.fs.write", std::move(payload), std::nullopt, bus::BusSeconds(30));
        } catch (const BusError& error) {
            lateRefusal = error;
        }
        lateAnswered = true;
    };
    run([&]() -> asio::awaitable<void> {
        // However the body ends, the held disk-work threads go free.
        const std::shared_ptr<void> letGo(nullptr, [&](void*) { openGate(); });
        auto rpc = co_await startServer();
        co_await registerPing(*rpc);
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (holding < 2 && std::chrono::steady_clock::now() < until) co_await bus::testing::sleepFor(2ms);
        EXPECT_EQ(holding, 2);

        platform::TimerClock::Hold clock;
        const auto executor = co_await asio::this_coro::executor;
        asio::co_spawn(executor, sendLate(), asio::detached);
        // One publisher's requests arrive in order, and a ping needs no disk-work thread: its
        // answer shows that the write has arrived, within the clock's held moment.
        const auto pong = co_await ping();
        EXPECT_FALSE(pong.natsHeaders.has_value());
        EXPECT_FALSE(lateAnswered);
        clock.advance(bus::BusRpcBudgetLimits::defaultQueuedWait + 1s);
        openGate();
        while (!lateAnswered && std::chrono::steady_clock::now() < until) co_await bus::testing::sleepFor(2ms);
        EXPECT_TRUE(lateRefusal.has_value()) << "the late write was answered as done";
        if (lateRefusal)
            EXPECT_EQ(*lateRefusal, BusError::application(bus::BusRpcBudget::refusalText, BusErrorCode::unavailable));
        EXPECT_FALSE(std::filesystem::exists(files.root / "late.txt"));

        std::string next = writeOf("next.txt");
        co_await phone->request("rpc.user-1.mac-1.fs.write", std::move(next), std::nullopt, bus::BusSeconds(30));
        EXPECT_TRUE(std::filesystem::exists(files.root / "next.txt"));
        EXPECT_FALSE(std::filesystem::exists(files.root / "late.txt"));
        co_await rpc->stop();
    });
}

// A workspace on a mount whose reads hang, as on a dead network mount: ten reads of its files
// (a 12-byte one and a 200 KiB one) wait in the kernel while a ping and a read on another disk
// are answered; at their bound, on the clock the test steps, each hung read is answered with
// its path; with all the mount's places written off, a further call to it is refused at once,
// and once the mount answers again it is served as before.
TEST_F(FileBusTest, ReadsOfAHungMountAreAnsweredWithTheirPathsAtTheirBoundWhileOtherCallsGoOn) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    constexpr int hungReads = 10;
    // One file a read: the kernel holds a second read of a page while the first is in the file system.
    const auto hungPath = [](int i) {
        return "hung/" + std::string(i % 2 == 0 ? "small-" : "large-") + std::to_string(i) + ".txt";
    };
    for (int i = 0; i < hungReads; ++i)
        writeFile(disk.backing(), hungPath(i), i % 2 == 0 ? std::string("twelve bytes") : std::string(200 * 1024, 'x'));
    writeFile(disk.backing(), "fine.txt", "fine\n");
    writeFile(files.root, "other.txt", "elsewhere\n");
    disk.hang("read", "/hung");
    // Ten places for the hung mount, so every hung read is in the kernel before the clock moves.
    const auto diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{2, hungReads, 64});
    const auto service = FileService::create(
        {files.mirror, diskWork, &files.logger, files.log->makeHandle("app", "FileService"), files.home.string()});
    const auto readOnDisk = [&](std::string path) { return readRequest(std::move(path), disk.root()); };

    std::vector<std::pair<std::string, std::string>> answers;  // path, and the error it got
    auto sendHung = [&](std::string path) -> asio::awaitable<void> {
        std::string answer = "answered with content";
        try {
            co_await phone->request("rpc.user-1.mac-1.fs.read", readOnDisk(path), std::nullopt, bus::BusSeconds(120));
        } catch (const BusError& error) {
            answer = error.what();
        }
        answers.emplace_back(std::move(path), std::move(answer));
    };
    run([&]() -> asio::awaitable<void> {
        // However the body ends, the hung reads go on, and the runner lets their threads go.
        const std::shared_ptr<void> letGo(nullptr, [&](void*) {
            disk.release();
            diskWork->stop();
        });
        auto rpc = co_await startServer(bus::BusRpcBudget::standardLimits, service.get());
        co_await registerPing(*rpc);
        co_await rpc->registerLight("fs.read");
        platform::TimerClock::Hold clock;
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < hungReads; ++i)
            asio::co_spawn(executor, sendHung(hungPath(i)), asio::detached);
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (disk.blocked() < hungReads && std::chrono::steady_clock::now() < until)
            co_await bus::testing::sleepFor(2ms);
        EXPECT_EQ(disk.blocked(), hungReads);
        if (disk.blocked() != hungReads) co_return;

        const auto pong = co_await ping();
        EXPECT_EQ(pong.payload, "pong");
        v1::fs::ReadResponse other;
        EXPECT_TRUE(other.ParseFromString((co_await readOverBus("other.txt")).payload));
        EXPECT_EQ(other.content(), "elsewhere\n");
        EXPECT_TRUE(answers.empty());

        clock.advance(FileService::longDiskBound);
        while (answers.size() < hungReads && std::chrono::steady_clock::now() < until)
            co_await bus::testing::sleepFor(2ms);
        EXPECT_EQ(answers.size(), hungReads);
        for (const auto& [path, answer] : answers) {
            // A large read's bound adds what a slow disk takes for its bytes: 200 KiB, a few milliseconds.
            const auto bound = FileService::boundForBytes(FileService::quickDiskBound,
                                                          path.starts_with("hung/small") ? 0 : 200 * 1024);
            const auto expected = BusError::application(host::DiskWorkRunner::unansweredText(path, bound),
                                                        BusErrorCode::unavailable);
            EXPECT_EQ(answer, expected.what());
        }

        // Every place of the mount is written off: its next call is refused at once, naming its path.
        const BusError stuck = co_await failureOf("rpc.user-1.mac-1.fs.read", readOnDisk("fine.txt"));
        EXPECT_EQ(stuck, BusError::application(host::DiskWorkRunner::stuckDiskText("fine.txt"), BusErrorCode::unavailable));
        EXPECT_EQ((co_await ping()).payload, "pong");

        disk.release();
        while (diskWork->writtenOffOn(disk.root().string()) > 0 && std::chrono::steady_clock::now() < until)
            co_await bus::testing::sleepFor(2ms);
        const auto again = co_await phone->request("rpc.user-1.mac-1.fs.read", readOnDisk(hungPath(0)), std::nullopt,
                                                   bus::BusSeconds(10));
        v1::fs::ReadResponse small;
        EXPECT_TRUE(small.ParseFromString(again.payload));
        EXPECT_EQ(small.content(), "twelve bytes");
        co_await rpc->stop();
    });
}

// Small reads of a hung mount, more than the fs share of the light lane and its queue (the disk
// holds its places, the rest wait in its line, on a clock the test holds): each gives back its
// cheap place as it waits on the disk, so a ping sent after them, arriving after them as one
// publisher's requests do, is answered, and so is a read of a healthy disk; none of them is
// refused as the share's. Once the mount answers, every read is answered with its file.
TEST_F(FileBusTest, APingAndAHealthyReadAreAnsweredWhileReadsOfAHungMountWaitOnIt) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    constexpr bus::BusRpcBudget::Limits lightShare{16, bus::BusRpcBudget::lightLimits.replyBytesHeld, 4, 64 * 1024,
                                                   std::chrono::minutes(10)};
    constexpr int hungReads = 16 + 4;
    const auto hungPath = [](int i) { return "hung/" + std::to_string(i) + ".txt"; };
    for (int i = 0; i < hungReads; ++i) writeFile(disk.backing(), hungPath(i), "twelve bytes");
    disk.hang("read", "/hung");
    writeFile(files.root, "healthy.txt", "healthy");
    // Threads beyond the hung disk's places, so the healthy read lacks none.
    const auto diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{1, 4, 16});
    const auto service = FileService::create(
        {files.mirror, diskWork, &files.logger, files.log->makeHandle("app", "FileService"), files.temporary.path().string()});
    std::vector<std::string> answers;
    auto sendHung = [&](std::string path) -> asio::awaitable<void> {
        std::string answer;
        try {
            const auto reply = co_await phone->request("rpc.user-1.mac-1.fs.read", readRequest(path, disk.root()),
                                                       std::nullopt, bus::BusSeconds(120));
            v1::fs::ReadResponse read;
            answer = read.ParseFromString(reply.payload) ? read.content() : "undecodable";
        } catch (const BusError& error) {
            answer = error.what();
        }
        answers.push_back(std::move(answer));
    };
    run([&]() -> asio::awaitable<void> {
        // However the body ends, the hung reads go on.
        const std::shared_ptr<void> letGo(nullptr, [&](void*) {
            disk.release();
            diskWork->stop();
        });
        makeConnection();
        co_await connect();
        phone = co_await connectPeer("phone-1");
        auto rpc = bus::BusRpcServer::create(io.get_executor(), connection, bus::BusRpcBudget::standardLimits, lightShare);
        const host::BusMethodTable* table = &service->methodTable();
        co_await rpc->registerFamily("fs", [table](std::string method, std::string payload, bus::BusRequestContext context) {
            return serveFs(table, std::move(method), std::move(payload), std::move(context));
        });
        co_await registerPing(*rpc);
        co_await rpc->registerLight("fs.read");
        const std::size_t from = logs.lines().size();
        co_await rpc->start();
        co_await subscribed(*connection, "rpc.user-1.mac-1.>", from);
        platform::TimerClock::Hold clock;
        const auto executor = co_await asio::this_coro::executor;
        for (int i = 0; i < hungReads; ++i) asio::co_spawn(executor, sendHung(hungPath(i)), asio::detached);
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (disk.blocked() < 1 && std::chrono::steady_clock::now() < until) co_await bus::testing::sleepFor(2ms);
        EXPECT_GE(disk.blocked(), 1);

        std::string pong;
        try {
            pong = (co_await ping()).payload;
        } catch (const BusError& error) {
            pong = error.what();
        }
        EXPECT_EQ(pong, "pong");
        v1::fs::ReadResponse healthy;
        EXPECT_TRUE(healthy.ParseFromString((co_await readOverBus("healthy.txt")).payload));
        EXPECT_EQ(healthy.content(), "healthy");
        EXPECT_TRUE(answers.empty());

        disk.release();
        while (answers.size() < hungReads && std::chrono::steady_clock::now() < until)
            co_await bus::testing::sleepFor(2ms);
        EXPECT_EQ(answers, std::vector<std::string>(hungReads, "twelve bytes"));
        co_await rpc->stop();
    });
}

// A workspace folder whose own stat hangs, as on a dead network mount: a git.status, an
// fs.search, a terminal.create, an fs.watch_start and an xcode.list_builds of it wait while a
// ping is answered, and at their bound, on the clock the test
// steps, they are answered with the folder's path. Were the stat on the receiving thread, it
// would hold the one I/O thread here: the ping would wait with it, until the safety net lets
// the disk go.
TEST_F(FileBusTest, CallsOnAWorkspaceWhoseFolderHangsAreAnsweredWithItsPathWhileAPingIsAnswered) {
    if (!tamzil::testing::FuseMirror::available()) GTEST_SKIP() << "no FUSE mount here";
    tamzil::testing::FuseMirror disk;
    std::filesystem::create_directories(disk.backing() / "ws");
    const std::string workspace = (disk.root() / "ws").string();
    // A place on the disk for each call: each is answered at its own bound, none refused behind another.
    const auto diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{1, 8, 16});
    tamzil::git::GitService::Dependencies gitParts;
    gitParts.folders = {files.home / "tamzil/repos", files.home / "tamzil/bare", files.home / "tamzil/worktrees"};
    gitParts.logger = &files.logger;
    gitParts.diskWork = diskWork;
    const auto gitService = tamzil::git::GitService::create(std::move(gitParts));
    const auto searchService = project::SearchService::create(io.get_executor(), files.logger, &project::locateRipgrep,
                                                              diskWork);
    host::BusMethodTable searchTable;
    searchTable.emplace("search", searchService->searchEntry());
    host::SleepAssertion sleepAssertion{std::make_unique<platform::RecordingIdleInhibitor>(), files.logger, {}};
    const auto terminalSessions = host::TerminalSessionRegistry::make(
        {io.get_executor(), std::make_shared<tamzil::testing::RecordingPublishing>(), sleepAssertion, files.logger, {},
         host::ShellStartupFiles(files.home), {}});
    const auto terminals = std::make_shared<host::TerminalManager>(terminalSessions, files.logger, diskWork);
    boost::asio::thread_pool watchPool{1};
    watchers::WatcherRegistry::Dependencies watching;
    watching.ioExecutor = io.get_executor();
    watching.blockingExecutor = watchPool.get_executor();
    watching.mirror = files.mirror;
    watching.publishing = std::make_shared<tamzil::testing::RecordingPublishing>();
    watching.userDefaultsFile = files.home / "config" / "defaults.json";
    watching.hostDeviceId = "mac-1";
    watching.logger = &files.logger;
    watching.diskWork = diskWork;
    const auto watchers = watchers::WatcherRegistry::create(std::move(watching));
    const auto watchTable = std::make_shared<host::BusMethodTable>(watchers->methodRows());
    host::XcodeService::Dependencies building;
    building.executor = io.get_executor();
    building.logger = &files.logger;
    building.supportDirectory = files.home / ".tamzil";
    building.hostDeviceId = "mac-1";
    building.diskWork = diskWork;
    const auto xcode = host::XcodeService::make(std::move(building));
    disk.hang("getattr", "/ws");
    // The safety net: were the stat on the test's one I/O thread, nothing there could let it go.
    std::mutex netMutex;
    std::condition_variable netEnds;
    bool bodyEnded = false;
    std::thread net([&] {
        std::unique_lock lock(netMutex);
        if (!netEnds.wait_for(lock, 30s, [&] { return bodyEnded; })) disk.release();
    });
    std::vector<std::string> order;
    auto send = [&](std::string subject, std::string payload) -> asio::awaitable<void> {
        std::string answer = subject + " answered";
        try {
            co_await phone->request(std::move(subject), std::move(payload), std::nullopt, bus::BusSeconds(120));
        } catch (const BusError& error) {
            answer = error.what();
        }
        order.push_back(std::move(answer));
    };
    v1::git::StatusRequest status;
    status.mutable_workspace()->set_cwd(workspace);
    v1::search::SearchRequest search;
    search.mutable_workspace()->set_cwd(workspace);
    search.set_pattern("anything");
    v1::terminal::CreateRequest create;
    create.mutable_workspace()->set_cwd(workspace);
    v1::fs::WatchStartRequest watchStart;
    watchStart.mutable_workspace()->set_cwd(workspace);
    v1::xcode::BuildsRequest listBuilds;
    listBuilds.mutable_workspace()->set_cwd(workspace);
    const std::vector<std::pair<std::string, std::string>> calls{
        {"rpc.user-1.mac-1.git.status", status.SerializeAsString()},
        {"rpc.user-1.mac-1.find.search", search.SerializeAsString()},
        {"rpc.user-1.mac-1.terminal.create", create.SerializeAsString()},
        {"rpc.user-1.mac-1.watch.watch_start", watchStart.SerializeAsString()},
        {"rpc.user-1.mac-1.xcode.list_builds", listBuilds.SerializeAsString()},
    };
    run([&]() -> asio::awaitable<void> {
        // However the body ends, the hung stat goes on and the runner lets its thread go.
        const std::shared_ptr<void> letGo(nullptr, [&](void*) {
            disk.release();
            diskWork->stop();
        });
        auto rpc = co_await startServer();
        co_await registerPing(*rpc);
        const host::BusMethodTable* table = &gitService->methodTable();
        co_await rpc->registerFamily("git", [table](std::string method, std::string payload, bus::BusRequestContext context) {
            return serveFs(table, std::move(method), std::move(payload), std::move(context));
        });
        co_await rpc->registerFamily("find", [&searchTable](std::string method, std::string payload,
                                                            bus::BusRequestContext context) {
            return serveFs(&searchTable, std::move(method), std::move(payload), std::move(context));
        });
        const host::BusMethodTable* terminalTable = &terminals->methodTable();
        co_await rpc->registerFamily("terminal", [terminalTable](std::string method, std::string payload,
                                                                 bus::BusRequestContext context) {
            return serveFs(terminalTable, std::move(method), std::move(payload), std::move(context));
        });
        co_await rpc->registerFamily("watch", [watchTable](std::string method, std::string payload,
                                                           bus::BusRequestContext context) {
            context.fromDevice = "phone-1";
            return serveFs(watchTable.get(), std::move(method), std::move(payload), std::move(context));
        });
        const host::BusMethodTable* xcodeTable = &xcode->methodTable();
        co_await rpc->registerFamily("xcode", [xcodeTable](std::string method, std::string payload,
                                                           bus::BusRequestContext context) {
            return serveFs(xcodeTable, std::move(method), std::move(payload), std::move(context));
        });
        platform::TimerClock::Hold clock;
        const auto executor = co_await asio::this_coro::executor;
        for (const auto& [subject, payload] : calls) asio::co_spawn(executor, send(subject, payload), asio::detached);
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (disk.blocked() < 1 && order.empty() && std::chrono::steady_clock::now() < until)
            co_await bus::testing::sleepFor(2ms);
        order.push_back("pong: " + (co_await ping()).payload);

        clock.advance(host::workspaceCheckBound);
        while (order.size() < calls.size() + 1 && std::chrono::steady_clock::now() < until)
            co_await bus::testing::sleepFor(2ms);
        const auto unanswered = BusError::application(
            host::DiskWorkRunner::unansweredText(workspace, host::workspaceCheckBound), BusErrorCode::unavailable);
        std::vector<std::string> expected{"pong: pong"};
        expected.resize(calls.size() + 1, unanswered.what());
        EXPECT_EQ(order, expected);
        co_await rpc->stop();
    });
    watchers->stopAll();
    {
        std::lock_guard lock(netMutex);
        bodyEnded = true;
    }
    netEnds.notify_all();
    net.join();
}

}  // namespace
}  // namespace tamzil::files::testing
