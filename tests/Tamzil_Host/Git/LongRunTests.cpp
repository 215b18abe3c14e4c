// Short git reads answer while command runs and a pull from a remote that never answers are under way.
#include "Tamzil_Host/Exec/ExecService.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "tests/Tamzil_Host/Git/GitTestSupport.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <list>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace tt = tamzil::testing;
namespace host = tamzil::host;
namespace platform = tamzil::platform;
namespace v1 = tamzil::v1;
using namespace std::chrono_literals;
using tamzil::git::GitService;

// A loopback HTTP "remote" that takes connections and never says a word.
class SilentRemote {
public:
    SilentRemote() : acceptor_(context_, {asio::ip::make_address("127.0.0.1"), 0}), thread_([this] {
        acceptNext();
        context_.run();
    }) {}
    ~SilentRemote() { close(); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/repo.git"; }
    int connections() const { return connections_; }
    // Drops every connection, so the client waiting on it fails at once.
    void close() {
        if (!thread_.joinable()) return;
        context_.stop();
        thread_.join();
        held_.clear();
        boost::system::error_code ignored;
        acceptor_.close(ignored);
    }

private:
    void acceptNext() {
        acceptor_.async_accept([this](const boost::system::error_code& error, asio::ip::tcp::socket socket) {
            if (error) return;
            held_.push_back(std::move(socket));
            ++connections_;
            acceptNext();
        });
    }

    asio::io_context context_;
    asio::ip::tcp::acceptor acceptor_;
    std::list<asio::ip::tcp::socket> held_;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

template <class Request>
Request at(const std::filesystem::path& cwd) {
    Request request;
    request.mutable_workspace()->set_cwd(cwd.string());
    return request;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

int countFiles(const std::filesystem::path& folder) {
    int count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
    return count;
}

class LongRuns : public tt::GitHomeTest {};

TEST_F(LongRuns, GitStatusAnswersWhileTenCommandRunsAndAHangingPullWait) {
    tt::TemporaryDirectory folder;
    std::ofstream(std::filesystem::path(std::getenv("HOME")) / ".zshrc") << "";
    const auto repo = tt::makeRepository(folder.path() / "repo");
    SilentRemote remote;
    tt::git(repo, {"remote", "add", "origin", remote.url()});
    tt::git(repo, {"config", "branch.main.remote", "origin"});
    tt::git(repo, {"config", "branch.main.merge", "refs/heads/main"});
    const auto groups = folder.path() / "groups";
    std::filesystem::create_directories(groups);

    // One I/O thread, as a small host has: a run that held it would stall everything.
    tt::IoThread io;
    host::RemoteLogger logger(std::make_shared<platform::CapturingSystemLog>());
    GitService::Dependencies deps;
    deps.folders = {folder.path() / "tamzil/repos", folder.path() / "tamzil/bare", folder.path() / "tamzil/worktrees"};
    deps.logger = &logger;
    const auto git = GitService::create(std::move(deps));
    const auto exec = std::make_shared<host::ExecService>(host::ExecRunRegistry::make(io.executor()),
                                                          [](const std::string&) {});

    std::vector<std::future<v1::exec::RunResponse>> runs;
    for (int i = 0; i < 10; ++i) {
        auto request = at<v1::exec::RunRequest>(repo);
        request.set_command("echo $$ > " + (groups / std::to_string(i)).string() + "; sleep 30");
        request.set_timeout_ms(60'000);
        runs.push_back(asio::co_spawn(io.context(), exec->run(request), asio::use_future));
    }
    auto pullRequest = at<v1::git::PullRequest>(repo);
    pullRequest.set_force(true);
    auto pull = asio::co_spawn(io.context(), git->pull(pullRequest), asio::use_future);

    EXPECT_TRUE(waitUntil([&] { return countFiles(groups) == 10 && remote.connections() > 0; }, 30s))
        << countFiles(groups) << " runs started, " << remote.connections() << " connections";
    // The quicker of two answers counts: a busy test machine may slow one of them, a pool
    // held by the long runs would hold both for 30 s.
    auto quickest = std::chrono::steady_clock::duration::max();
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto asked = std::chrono::steady_clock::now();
        try {
            const auto status = io.run(git->status(at<v1::git::StatusRequest>(repo)), 20s);
            quickest = std::min(quickest, std::chrono::steady_clock::now() - asked);
            EXPECT_EQ(status.entries_size(), 0);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "git.status did not answer: " << error.what();
            break;
        }
    }
    // Well inside the long runs' 30 s, many times what an answer takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(quickest, 10s);

    // End the long runs so the case ends now, not in 30 s.
    for (const auto& entry : std::filesystem::directory_iterator(groups)) {
        pid_t group = 0;
        std::ifstream(entry.path()) >> group;
        if (group > 1) ::kill(-group, SIGKILL);
    }
    remote.close();
    for (auto& run : runs) EXPECT_EQ(run.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(pull.wait_for(30s), std::future_status::ready);
}

}  // namespace
