// The host's budget over the bus: calls that only wait on a child hold no place of the calls that cost while they run.
#include "Tamzil_Host/Exec/ExecService.hpp"
#include "Tamzil_Host/Files/FileMirror.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "TamzilProto/MessageDecoding.hpp"
#include "tamzil/v1/exec/exec.pb.h"
#include "tamzil/v1/fs/fs.pb.h"
#include "tamzil/v1/git/git.pb.h"
#include "tests/Tamzil_Host/HostBus/HostBusTestSupport.hpp"
#include "tests/support/HeldFifo.hpp"
#include "tests/support/UntilKilled.hpp"

#include <boost/asio/thread_pool.hpp>

#include <cstdlib>
#include <filesystem>

namespace tamzil::host::testing {
namespace {

namespace fs = std::filesystem;

class HostBusBudgetTest : public HostBusTest {
protected:
    tamzil::testing::TemporaryDirectory home;
    fs::path work = fs::canonical(home.path()) / "work";
    asio::thread_pool blocking{2};
    std::shared_ptr<files::FileMirror> mirror = std::make_shared<files::FileMirror>(home.path() / ".tamzil" / "files.db");
    std::shared_ptr<files::FileService> files;
    std::shared_ptr<git::GitService> git;
    std::shared_ptr<ExecRunRegistry> runs = ExecRunRegistry::make(io.get_executor());
    std::shared_ptr<ExecService> exec = std::make_shared<ExecService>(runs, [](const std::string&) {});

    HostBusBudgetTest() {
        ::setenv("HOME", home.path().c_str(), 1);
        std::ofstream(home.path() / ".zshrc") << "";
        fs::create_directories(work);
        std::ofstream(work / "notes.txt") << "notes\n";
        const std::string init = "git -C '" + work.string() + "' init -q -b main";
        EXPECT_EQ(std::system(init.c_str()), 0);
        files = files::FileService::create({mirror, nullptr, &logger, systemLog->makeHandle("app", "FileService"),
                                            home.path().string()});
        git::GitService::Dependencies gitDependencies;
        gitDependencies.folders = {home.path() / "tamzil/repos", home.path() / "tamzil/bare", home.path() / "tamzil/worktrees"};
        gitDependencies.logger = &logger;
        git = git::GitService::create(std::move(gitDependencies));
    }
    ~HostBusBudgetTest() override { blocking.join(); }

    // The host bus serving the real exec, fs and git families as the host registers them.
    HostBus::Dependencies withFamilies() {
        auto d = dependencies();
        d.families.addTable("fs", HostFamilyGuard::paired, files->methodTable());
        d.families.addTable("git", HostFamilyGuard::paired, git->methodTable());
        d.families.addTable("exec", HostFamilyGuard::paired, exec->methodTable());
        return d;
    }

    template <class Request>
    Request inWork() const {
        Request request;
        request.mutable_workspace()->set_cwd(work.string());
        return request;
    }

    // The reply's payload of a signed call of the phone.
    asio::awaitable<std::string> signedCall(std::string method, std::string payload, BusSeconds timeout = BusSeconds(30)) {
        const auto reply = co_await phoneClient(true).call(hostId, std::move(method), std::move(payload), std::nullopt, timeout);
        co_return reply.payload;
    }
};

// More command runs at once than the standard lane has places, each waiting on a FIFO the test
// holds: a listing, a repository's description, a write, a started run and its cancel are all
// answered meanwhile, and every run is answered once the test lets the FIFO go.
TEST_F(HostBusBudgetTest, CommandsWaitingOnAChildHoldNoPlaceOfTheCallsThatCost) {
    constexpr std::size_t waitingRuns = bus::BusRpcBudget::standardLimits.requestsInFlight + 8;
    tamzil::testing::HeldFifo fifo(home.path());
    std::vector<std::string> answers;
    auto runOne = [&]() -> asio::awaitable<void> {
        auto request = inWork<v1::exec::RunRequest>();
        request.set_command(fifo.readingCommand());
        request.set_timeout_ms(ExecService::defaultStartTimeoutMs);
        std::string payload = request.SerializeAsString();
        std::string answer;
        try {
            const std::string reply = co_await signedCall("exec.run", std::move(payload), BusSeconds(90));
            answer = "exit " + std::to_string(proto::decode<v1::exec::RunResponse>(reply).exit_code());
        } catch (const bus::BusError& error) {
            answer = error.what();
        }
        answers.push_back(std::move(answer));
    };
    run([&]() -> asio::awaitable<void> {
        // However the body ends, the runs end with it.
        const std::shared_ptr<void> letGo(nullptr, [&](void*) { fifo.release(); });
        co_await bringUpSignedIn(withFamilies());
        const auto executor = co_await asio::this_coro::executor;
        for (std::size_t i = 0; i < waitingRuns; ++i) asio::co_spawn(executor, runOne(), asio::detached);
        // As many running as the standard lane has places; the rest came before the calls below.
        const bool laneFull = co_await fifo.untilIn(bus::BusRpcBudget::standardLimits.requestsInFlight);
        EXPECT_TRUE(laneFull) << fifo.inCount() << " runs started; answers " << ::testing::PrintToString(answers);
        if (!laneFull) co_return;

        std::string list = inWork<v1::fs::LsRequest>().SerializeAsString();
        const std::string listReply = co_await signedCall("fs.ls", std::move(list));
        const auto listed = proto::decode<v1::fs::LsResponse>(listReply);
        EXPECT_TRUE(std::any_of(listed.items().begin(), listed.items().end(),
                                [](const v1::fs::LsItem& item) { return item.path().find("notes.txt") != std::string::npos; }));
        std::string info = inWork<v1::git::InfoRequest>().SerializeAsString();
        const std::string infoReply = co_await signedCall("git.info", std::move(info));
        EXPECT_EQ(proto::decode<v1::git::InfoResponse>(infoReply).branch(), "main");
        auto write = inWork<v1::fs::WriteRequest>();
        write.set_path("written.txt");
        write.set_content("while they wait\n");
        std::string written = write.SerializeAsString();
        co_await signedCall("fs.write", std::move(written));
        EXPECT_TRUE(fs::exists(work / "written.txt"));
        auto start = inWork<v1::exec::StartRequest>();
        start.set_command(tamzil::testing::untilKilledCommand);
        std::string started = start.SerializeAsString();
        const std::string startReply = co_await signedCall("exec.start", std::move(started));
        v1::exec::CancelRequest cancel;
        cancel.set_run_id(proto::decode<v1::exec::StartResponse>(startReply).run_id());
        std::string cancelled = cancel.SerializeAsString();
        co_await signedCall("exec.cancel", std::move(cancelled));
        // All of it while every run still waited, and none of them queued.
        const bool allIn = co_await fifo.untilIn(waitingRuns);
        EXPECT_TRUE(allIn) << fifo.inCount() << " of " << waitingRuns << " runs started; answers "
                           << ::testing::PrintToString(answers);
        EXPECT_TRUE(answers.empty()) << ::testing::PrintToString(answers);

        fifo.release();
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (answers.size() < waitingRuns && std::chrono::steady_clock::now() < until) co_await bus::testing::sleepFor(2ms);
        EXPECT_EQ(answers, std::vector<std::string>(waitingRuns, "exit 0"));
    }, 180s);
}

}  // namespace
}  // namespace tamzil::host::testing
