// Managed clones and worktrees over smart HTTP, the clone-token cache, and checkout listing and removal.
#include "Platform/SystemFacts/TimerClock.hpp"
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Git/GitCredentialCache.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRequestContext.hpp"
#include "tests/Tamzil_Host/Git/GitTestSupport.hpp"
#include "tests/Tamzil_Host/Git/SmartHttpGitServer.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

namespace tt = tamzil::testing;
namespace asio = boost::asio;
namespace host = tamzil::host;
namespace bus = tamzil::bus;
namespace platform = tamzil::platform;
namespace v1 = tamzil::v1;
using namespace tamzil::git;
using tt::git;
using tt::gitLine;
using tt::writeFile;
namespace fs = std::filesystem;
namespace wire = tamzil::v1::git;

constexpr const char* cloneToken = "ghs_clone_token_secret";

boost::asio::awaitable<std::optional<std::string>> tokenValue(std::optional<std::string> token) { co_return token; }

std::string checkoutErrorOf(tt::IoThread& io, auto operation, bus::BusErrorCode code = bus::BusErrorCode::invalidArgument) {
    try {
        io.run(std::move(operation), std::chrono::seconds(60));
    } catch (const host::BrokerError& error) {
        EXPECT_EQ(error.code(), code) << error.message();
        return error.message();
    }
    ADD_FAILURE() << "no error";
    return {};
}

class ManagedCheckouts : public tt::GitHomeTest {
protected:
    ManagedCheckouts() : gitServer(folder.path() / "served", "x-access-token", cloneToken) {
        ::setenv("GIT_SSL_CAINFO", gitServer.certificateFile().c_str(), 1);
        // The repository the web host serves: team/app with main and feature/login.
        const auto seed = folder.path() / "seed";
        tt::makeRepository(seed);
        git(seed, {"branch", "feature/login"});
        origin = folder.path() / "served/team/app.git";
        git(folder.path(), {"clone", "-q", "--bare", seed.string(), origin.string()});

        api.handle(std::string(GitCredentialCache::cloneTokenPath), [this](const tt::LocalHttpsServer::Request&) {
            std::lock_guard lock(mutex);
            return apiAnswer;
        });
        GitCredentialCache::Dependencies cacheDeps;
        cacheDeps.executor = io.executor();
        cacheDeps.socketDirectory = folders.repos.parent_path() / ".credentials";
        cacheDeps.reposDirectory = folders.repos;
        cacheDeps.bareDirectory = folders.bare;
        cacheDeps.githubWebHost = gitServer.host();
        cacheDeps.webApiBaseAddress = api.url("");
        cacheDeps.webApiTrust.extraAuthorities = api.certificate();
        cacheDeps.deviceToken = [this] { return tokenValue(deviceToken); };
        cacheDeps.clock = [this] {
            std::lock_guard lock(mutex);
            return now;
        };
        cacheDeps.logger = &logger;
        cacheDeps.uptime = [this] {
            std::lock_guard lock(mutex);
            return uptime;
        };
        cacheDeps.uptimePollInterval = std::chrono::milliseconds(20);
        credentials = GitCredentialCache::create(cacheDeps);

        GitService::Dependencies deps;
        deps.folders = folders;
        deps.githubWebHost = gitServer.host();
        deps.credentials = credentials;
        deps.logger = &logger;
        service = GitService::create(std::move(deps));
    }

    ~ManagedCheckouts() override {
        // The cache daemons would otherwise outlive the test.
        std::error_code error;
        for (fs::directory_iterator entry(folders.repos.parent_path() / ".credentials", error), end; !error && entry != end;
             entry.increment(error))
            io.run(GitCredentialCache::shutDown(entry->path()));
        ::unsetenv("GIT_SSL_CAINFO");
    }

    wire::CloneResponse clone(wire::CloneRequest request) {
        return io.run(service->cloneRepository(std::move(request)), std::chrono::seconds(60));
    }

    static wire::CloneRequest request(const std::string& branch, bool worktree = false) {
        wire::CloneRequest request;
        request.set_owner(" team ");
        request.set_repo("app");
        request.set_branch(branch);
        request.set_worktree(worktree);
        return request;
    }

    // A new commit on a branch of the served repository.
    std::string advanceOrigin(const std::string& branch, const std::string& file) {
        const auto work = folder.path() / ("work-" + file);
        git(folder.path(), {"clone", "-q", "-b", branch, origin.string(), work.string()});
        writeFile(work / file, file);
        git(work, {"add", file});
        git(work, {"-c", "user.name=O", "-c", "user.email=o@example.com", "commit", "-q", "-m", file});
        git(work, {"push", "-q", "origin", branch});
        return gitLine(work, {"rev-parse", "HEAD"});
    }

    bool logged(const std::string& text) const {
        for (const auto& line : capture->lines())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

    tt::TemporaryDirectory folder;
    ManagedFolders folders{folder.path() / "tamzil/repos", folder.path() / "tamzil/bare", folder.path() / "tamzil/worktrees"};
    tt::SmartHttpGitServer gitServer;
    tt::LocalHttpsServer api;
    tt::IoThread io;
    std::shared_ptr<platform::CapturingSystemLog> capture = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{capture};
    std::mutex mutex;
    tt::LocalHttpsServer::Answer apiAnswer{200, std::string("{\"token\":\"") + cloneToken + "\"}", false, {}};
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    std::chrono::nanoseconds uptime{std::chrono::hours(1)};
    std::optional<std::string> deviceToken = "device-token";
    std::shared_ptr<GitCredentialCache> credentials;
    std::shared_ptr<GitService> service;
    fs::path origin;
};

// A clone whose request is past its bound when its folders would be looked at is refused with
// the budget's words and makes no checkout, of either kind.
TEST_F(ManagedCheckouts, ACloneRefusedPastItsBoundMakesNoCheckout) {
    bus::BusRequestContext late;
    late.startBy = platform::TimerClock::now() - std::chrono::seconds(1);
    for (const bool worktree : {false, true}) {
        auto asked = request("main", worktree);
        asked.set_token("direct-token");
        try {
            io.run(service->methodTable().at("workspace_create")(asked.SerializeAsString(), late, "user"),
                   std::chrono::seconds(60));
            ADD_FAILURE() << "a clone was made past its bound";
        } catch (const bus::BusError& error) {
            EXPECT_EQ(error.code(), bus::BusErrorCode::unavailable);
        } catch (const std::exception& other) {
            ADD_FAILURE() << "the clone went on past its bound: " << other.what();
        }
    }
    EXPECT_FALSE(fs::exists(folders.repos / "team"));
    EXPECT_FALSE(fs::exists(folders.bare / "team"));
    EXPECT_FALSE(fs::exists(folders.worktrees / "team"));
}

TEST_F(ManagedCheckouts, PlainCloneByInstallationThenUpdatesAndRealFetches) {
    auto first = request("main");
    first.set_installation_id("123");
    first.set_depth(1);
    const auto made = clone(first);
    const fs::path target = folders.repos / "team/app/main";
    EXPECT_EQ(made.cwd(), target.string());
    EXPECT_EQ(made.branch(), "main");
    EXPECT_FALSE(made.already_existed());
    EXPECT_EQ(made.commit(), gitLine(origin, {"rev-parse", "main"}));
    EXPECT_EQ(gitLine(target, {"rev-parse", "--is-shallow-repository"}), "true");
    EXPECT_TRUE(logged("clone succeeded"));

    const auto asked = api.received(std::string(GitCredentialCache::cloneTokenPath));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].headers.at("authorization"), "Bearer device-token");
    EXPECT_EQ(asked[0].headers.at("x-github-installation-id"), "123");
    EXPECT_EQ(asked[0].body, "{\"installationId\":\"123\"}");

    // The token is in no configuration; origin is the clean address; the checkout asks the installation's cache.
    const std::string config = tt::readFile(target / ".git/config");
    EXPECT_EQ(config.find(cloneToken), std::string::npos);
    EXPECT_EQ(gitLine(target, {"remote", "get-url", "origin"}), "https://" + gitServer.host() + "/team/app.git");
    EXPECT_EQ(gitLine(target, {"config", "--get", "tamzil.installationId"}), "123");
    const auto socket = folders.repos.parent_path() / ".credentials/123.sock";
    EXPECT_EQ(gitLine(target, {"config", "--get-all", "credential.helper"}), "\ncache --socket '" + socket.string() + "'");
    EXPECT_TRUE(io.run(credentials->hasInstallationId(target)));
    EXPECT_TRUE(logged("credential cache seeded"));

    // Updating fast-forwards.
    const std::string newer = advanceOrigin("main", "later.txt");
    const auto updated = clone(first);
    EXPECT_TRUE(updated.already_existed());
    EXPECT_EQ(updated.commit(), newer);
    EXPECT_TRUE(logged("clone updated existing checkout"));

    // A plain git fetch in the checkout authenticates through the seeded cache.
    const std::string newest = advanceOrigin("main", "newest.txt");
    const int refusedBefore = gitServer.refusedRequests();
    const auto fetched = tt::runGitIn(target, {"fetch", "origin"});
    EXPECT_EQ(fetched.exitCode, 0) << fetched.stderr;
    EXPECT_EQ(gitLine(target, {"rev-parse", "origin/main"}), newest);
    EXPECT_GE(gitServer.refusedRequests(), refusedBefore);

    // Local commits are never dropped by an update.
    writeFile(target / "mine.txt", "m");
    git(target, {"add", "mine.txt"});
    git(target, {"-c", "user.name=M", "-c", "user.email=m@example.com", "commit", "-q", "-m", "mine"});
    advanceOrigin("main", "theirs.txt");
    EXPECT_EQ(checkoutErrorOf(io, service->cloneRepository(first), bus::BusErrorCode::conflict),
              "checkout has local commits not on origin/main");
    EXPECT_TRUE(fs::exists(target / "mine.txt"));
}

TEST_F(ManagedCheckouts, WorktreesFromOneMirrorListedAndRemoved) {
    auto plain = request("feature/login");
    plain.set_token(cloneToken);
    const auto checkout = clone(plain);
    EXPECT_EQ(checkout.cwd(), (folders.repos / "team/app/feature__login").string());
    EXPECT_EQ(tt::runGitIn(checkout.cwd(), {"config", "--get-all", "credential.helper"}).exitCode, 1);
    auto twin = request("feature__login");
    twin.set_token(cloneToken);
    checkoutErrorOf(io, service->cloneRepository(twin), bus::BusErrorCode::conflict);

    auto first = request("feature/login", true);
    first.set_token(cloneToken);
    const auto one = clone(first);
    const auto two = clone(first);
    EXPECT_NE(one.cwd(), two.cwd());
    EXPECT_TRUE(one.branch().starts_with("login-"));
    EXPECT_EQ(one.branch().size(), 14u);
    EXPECT_NE(one.branch(), two.branch());
    EXPECT_EQ(one.commit(), gitLine(origin, {"rev-parse", "feature/login"}));
    EXPECT_EQ(fs::path(one.cwd()).parent_path(), folders.worktrees / "team/app");
    const auto mirror = folders.bare / "team/app.git";
    EXPECT_EQ(tt::readFile(mirror / "config").find(cloneToken), std::string::npos);
    int mirrorClones = 0;
    for (const auto& line : capture->lines()) mirrorClones += line.find("worktree bare cloned") != std::string::npos;
    EXPECT_EQ(mirrorClones, 1);

    writeFile(fs::path(one.cwd()) / "dirty.txt", "d");
    auto listed = io.run(service->workspaceList());
    ASSERT_EQ(listed.workspaces_size(), 3);
    EXPECT_EQ(listed.workspaces(0).kind(), "clone");
    EXPECT_EQ(listed.workspaces(0).owner(), "team");
    EXPECT_EQ(listed.workspaces(0).repo(), "app");
    EXPECT_EQ(listed.workspaces(0).branch(), "feature/login");
    EXPECT_EQ(listed.workspaces(0).last_commit(), gitLine(checkout.cwd(), {"rev-parse", "--short", "HEAD"}));
    int dirty = 0;
    for (int i = 1; i < 3; ++i) {
        EXPECT_EQ(listed.workspaces(i).kind(), "worktree");
        EXPECT_TRUE(listed.workspaces(i).branch().starts_with("login-"));
        dirty += listed.workspaces(i).dirty();
    }
    EXPECT_EQ(dirty, 1);
    EXPECT_TRUE(logged("workspace_list {\"count\":3}"));

    const std::vector<std::string> refused{"", " ", folders.repos.string(), folders.repos.string() + "2/team/app/x",
                                           (folders.repos / "team/app/feature__login/../../../..").string(),
                                           (folders.repos / "team/app").string(), "/etc"};
    fs::create_directories(folders.repos.string() + "2/team/app/x/.git");
    for (const auto& cwd : refused) {
        wire::WorkspaceRemoveRequest remove;
        remove.set_cwd(cwd);
        EXPECT_EQ(checkoutErrorOf(io, service->workspaceRemove(remove)), "cwd must be a host-managed checkout") << cwd;
    }
    // A link inside the roots that leads elsewhere removes nothing there.
    const auto elsewhere = folder.path() / "elsewhere";
    fs::create_directories(elsewhere / ".git");
    fs::create_symlink(elsewhere, folders.repos / "team/app/link");
    wire::WorkspaceRemoveRequest viaLink;
    viaLink.set_cwd((folders.repos / "team/app/link").string());
    checkoutErrorOf(io, service->workspaceRemove(viaLink));
    EXPECT_TRUE(fs::exists(elsewhere / ".git"));
    fs::remove(folders.repos / "team/app/link");

    wire::WorkspaceRemoveRequest removeWorktree;
    removeWorktree.set_cwd(one.cwd());
    removeWorktree.set_worktree(true);
    EXPECT_TRUE(io.run(service->workspaceRemove(removeWorktree)).removed());
    EXPECT_FALSE(fs::exists(one.cwd()));
    EXPECT_EQ(gitLine(mirror, {"worktree", "list"}).find(one.cwd()), std::string::npos);
    EXPECT_TRUE(logged("worktree removed"));
    wire::WorkspaceRemoveRequest removeClone;
    removeClone.set_cwd(checkout.cwd() + "/");
    EXPECT_TRUE(io.run(service->workspaceRemove(removeClone)).removed());
    EXPECT_FALSE(fs::exists(checkout.cwd()));
    EXPECT_TRUE(logged("clone removed"));
    EXPECT_EQ(io.run(service->workspaceList()).workspaces_size(), 1);
}

TEST_F(ManagedCheckouts, CloneRefusalsAndAWrongToken) {
    const std::vector<std::pair<wire::CloneRequest, std::string>> cases = [] {
        std::vector<std::pair<wire::CloneRequest, std::string>> list;
        auto blank = request("main");
        blank.set_owner(" ");
        blank.set_repo("\t");
        list.emplace_back(blank, "owner, repo, and branch are required");
        list.emplace_back(request("main"), "clone token or installation_id is required");
        auto nested = request("main");
        nested.set_owner("a/b");
        nested.set_token("t");
        list.emplace_back(nested, "owner and repo must each be a single folder name");
        auto dots = request("main");
        dots.set_repo("..");
        dots.set_token("t");
        list.emplace_back(dots, "owner and repo must each be a single folder name");
        auto option = request("-main");
        option.set_token("t");
        list.emplace_back(option, "branch must not begin with \"-\"");
        auto letters = request("main");
        letters.set_installation_id("12/../x");
        list.emplace_back(letters, "installation_id must be digits only");
        return list;
    }();
    for (const auto& [clone, text] : cases) EXPECT_EQ(checkoutErrorOf(io, service->cloneRepository(clone)), text);
    EXPECT_FALSE(fs::exists(folders.repos));

    deviceToken.reset();
    auto signedOut = request("main");
    signedOut.set_installation_id("5");
    EXPECT_EQ(checkoutErrorOf(io, service->cloneRepository(signedOut), bus::BusErrorCode::permission), "host is not signed in");

    auto wrong = request("main");
    wrong.set_token("not-the-token");
    const std::string text = checkoutErrorOf(io, service->cloneRepository(wrong), bus::BusErrorCode::internalError);
    EXPECT_EQ(text.find("not-the-token"), std::string::npos);
    EXPECT_TRUE(logged("clone failed"));
    // The one-request cache is gone with the request.
    std::error_code error;
    for (fs::directory_iterator entry(folders.repos.parent_path() / ".credentials", error), end; !error && entry != end;
         entry.increment(error))
        EXPECT_FALSE(entry->path().filename().string().starts_with("clone-")) << entry->path();
}

// The refresh passes are 40 minutes apart in the user's time: a machine that slept through
// them (its monotonic clock stood still) refreshes when it wakes.
TEST_F(ManagedCheckouts, RefreshPassesCountTheTimeTheMachineSlept) {
    const auto checkout = folders.repos / "team" / "app" / "main";
    tt::makeRepository(checkout);
    io.run(credentials->configureRepoCredentials(checkout, "42", "", "u"));
    const auto path = std::string(GitCredentialCache::cloneTokenPath);
    // Each step of the test's clock moves the uptime on by `step`; no real time need pass.
    const auto requestsReach = [&](int count, std::chrono::nanoseconds step) {
        for (int tick = 0; tick < 3000 && api.requests(path) < count; ++tick) {
            {
                std::lock_guard lock(mutex);
                uptime += step;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return api.requests(path) >= count;
    };
    asio::cancellation_signal stop;
    std::promise<void> ended;
    asio::co_spawn(io.executor(), credentials->refreshLoop(),
                   asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
    ASSERT_TRUE(requestsReach(1, std::chrono::seconds(1))) << "the first pass comes 10 s of uptime after the start";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(api.requests(path), 1) << "the next pass waits for its interval";
    {
        std::lock_guard lock(mutex);
        uptime += std::chrono::minutes(40);
    }
    EXPECT_TRUE(requestsReach(2, std::chrono::nanoseconds(0)));
    // The signal must outlive the loop it is bound to.
    asio::post(io.executor(), [&] { stop.emit(asio::cancellation_type::terminal); });
    EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(ManagedCheckouts, CloneTokenAnswersBindingsAndRefreshes) {
    EXPECT_EQ(io.run(credentials->fetchCloneToken("7")).username, "x-access-token");
    {
        std::lock_guard lock(mutex);
        apiAnswer.body = "{\"token\":\"t\",\"username\":\"bot\"}";
    }
    EXPECT_EQ(io.run(credentials->fetchCloneToken("7")).username, "bot");
    for (const auto& [status, body, text, code] :
         std::vector<std::tuple<unsigned, std::string, std::string, bus::BusErrorCode>>{
             {403, "no", "clone-token request failed (403)", bus::BusErrorCode::permission},
             {401, "no", "clone-token request failed (401)", bus::BusErrorCode::unavailable},
             {200, "{\"username\":\"x\"}", "clone-token answer could not be decoded", bus::BusErrorCode::unavailable}}) {
        {
            std::lock_guard lock(mutex);
            apiAnswer = {status, body, false, {}};
        }
        EXPECT_EQ(checkoutErrorOf(io, credentials->fetchCloneToken("7"), code), text);
    }

    const auto checkout = folder.path() / "checkout";
    tt::makeRepository(checkout);
    io.run(credentials->configureRepoCredentials(checkout, "", "t", "u"));
    EXPECT_EQ(tt::runGitIn(checkout, {"config", "--get", "tamzil.installationId"}).exitCode, 1);
    io.run(credentials->configureRepoCredentials(checkout, "42", "", "u"));
    io.run(credentials->configureRepoCredentials(checkout, "42", "", "u"));
    EXPECT_EQ(git(checkout, {"config", "--get-all", "credential.helper"}),
              "\ncache --socket '" + (folders.repos.parent_path() / ".credentials/42.sock").string() + "'\n");
    EXPECT_FALSE(credentials->lastRefresh("42"));
    EXPECT_EQ(GitCredentialCache::helperValue("/home/a b/it's.sock"), "cache --socket '/home/a b/it'\\''s.sock'");
    EXPECT_FALSE(io.run(credentials->store("../evil", "t", "u")));
    EXPECT_TRUE(logged("credential cache store failed"));

    // refreshIfStale asks the web API only when the last store is 600 s old.
    {
        std::lock_guard lock(mutex);
        apiAnswer = {200, "{\"token\":\"fresh\"}", false, {}};
    }
    const auto path = std::string(GitCredentialCache::cloneTokenPath);
    const int before = api.requests(path);
    io.run(credentials->refreshIfStale(checkout));
    EXPECT_EQ(api.requests(path), before + 1);
    ASSERT_TRUE(credentials->lastRefresh("42"));
    io.run(credentials->refreshIfStale(checkout));
    EXPECT_EQ(api.requests(path), before + 1);
    {
        std::lock_guard lock(mutex);
        now += std::chrono::seconds(600);
    }
    io.run(credentials->refreshIfStale(checkout));
    EXPECT_EQ(api.requests(path), before + 2);
    {
        std::lock_guard lock(mutex);
        now -= std::chrono::hours(1);  // a clock set back counts as fresh
    }
    io.run(credentials->refreshIfStale(checkout));
    EXPECT_EQ(api.requests(path), before + 2);
    io.run(credentials->refreshIfStale(folder.path()));
    EXPECT_EQ(api.requests(path), before + 2);

    // One installation in two checkouts and a mirror is found once; hidden folders are not entered.
    for (const auto& place : {folders.repos / "o/r/main", folders.repos / "o/r2/dev", folders.repos / ".hidden/r/main"}) {
        tt::makeRepository(place);
        git(place, {"config", "tamzil.installationId", "42"});
    }
    git(folder.path(), {"init", "-q", "--bare", (folders.bare / "o/r.git").string()});
    git(folders.bare / "o/r.git", {"config", "tamzil.installationId", "43"});
    writeFile(folders.repos / "o/r/file", "not a folder");
    auto ids = io.run(credentials->discoverInstallationIds());
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"42", "43"}));
}

}  // namespace
