// The manifest, service targets, quoting and the remote rules of manifest trust.
#include "Platform/SystemLog/CapturingSystemLog.hpp"
#include "Tamzil_Host/Environments/EnvironmentManifest.hpp"
#include "Tamzil_Host/Environments/EnvironmentService.hpp"
#include "Tamzil_Host/Environments/ManagedServiceRecords.hpp"
#include "Tamzil_Host/Environments/ManifestTrust.hpp"
#include "Tamzil_Host/Environments/ServiceTargets.hpp"
#include "Tamzil_Host/Git/RemoteUrl.hpp"
#include "tests/Platform/LocalHttpsServer.hpp"
#include "tests/support/IoThread.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using namespace tamzil;
using host::EnvironmentManifest;
using host::ServiceTargets;
using nlohmann::json;

// A workspace folder and what reading its manifest prints and logs.
struct ManifestFolder {
    tamzil::testing::TemporaryDirectory folder;
    std::shared_ptr<platform::CapturingSystemLog> log = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{log};
    std::vector<std::string> printed;
    host::DiagnosticPrinter print = [this](const std::string& line) { printed.push_back(line); };
    std::string root = folder.path().string();

};

TEST(EnvironmentManifest, TargetsNamesAndPolicies) {
    const std::vector<std::pair<json, std::optional<std::string>>> targets{
        {{{"target", 3000}}, "3000"},
        {{{"target", ""}, {"port", 8080}}, "8080"},
        {{{"target", "web"}, {"port", 8080}}, "web"},
        {{{"port", "api.localhost:9000"}}, "api.localhost:9000"},
        {{{"target", true}}, std::nullopt},
        {{{"target", 1e300}, {"port", 8080}}, "8080"},
        {{{"port", 1e300}}, std::nullopt},
        {{{"port", -1e19}}, std::nullopt},
        {{{"port", 3000.0}}, "3000"},
        {json::object(), std::nullopt}};
    for (const auto& [service, expected] : targets) EXPECT_EQ(EnvironmentManifest::serviceTarget(service), expected) << service;
    EXPECT_EQ(EnvironmentManifest::serviceName(json::object()), "?");
    EXPECT_EQ(EnvironmentManifest::serviceName({{"name", 5}}), "?");

    ManifestFolder workspace;
    auto& [folder, log, logger, printed, print, root] = workspace;
    EXPECT_FALSE(EnvironmentManifest::read(root, print, logger));
    EXPECT_EQ(printed.back(), "[Env] no environment.json at " + root + "/environment.json");
    EXPECT_EQ(EnvironmentManifest::modifiedMs(root), 0);

    for (const std::string bad : {"{", "[]", "{\"services\": {}}", "{\"services\": [1]}", "{}"}) {
        std::ofstream(folder.path() / "environment.json") << bad;
        EXPECT_FALSE(EnvironmentManifest::read(root, print, logger)) << bad;
        EXPECT_EQ(printed.back(), "[Env] environment.json unreadable/malformed at " + root + "/environment.json");
    }
    std::ofstream(folder.path() / "environment.json")
        << R"({"services": [{"name": "a", "idleStop": "now"}, {"name": "b", "idleStop": "never"},
                            {"name": "c", "idleStop": "NOW"}, {"idleStop": "now"}], "other": 1})";
    EXPECT_EQ(EnvironmentManifest::read(root, print, logger)->size(), 4u);
    EXPECT_GT(EnvironmentManifest::modifiedMs(root), 0);
    const auto policies = EnvironmentManifest::idleStopPolicies(root, print, logger);
    EXPECT_EQ(policies.now, std::set<std::string>{"a"});
    EXPECT_EQ(policies.never, std::set<std::string>{"b"});
}

// A hostile workspace links environment.json to a device or a FIFO, makes it
// huge or nests it deeply: each is refused at once as unreadable.
TEST(EnvironmentManifest, HostileFilesAreRefusedAtOnce) {
    ManifestFolder workspace;
    auto& [folder, log, logger, printed, print, root] = workspace;
    const auto manifest = folder.path() / "environment.json";
    const auto deep = "{\"services\": [{\"a\": " + std::string(70'000, '[') + std::string(70'000, ']') + "}]}";
    const auto huge = "{\"services\": [], \"pad\": \"" + std::string(2 << 20, 'x') + "\"}";
    const std::vector<std::pair<std::string, std::function<void()>>> cases{
        {"device link", [&] { std::filesystem::create_symlink("/dev/zero", manifest); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); }},
        {"over 1 MiB", [&] { std::ofstream(manifest) << huge; }},
        {"nested 70,000 deep", [&] { std::ofstream(manifest) << deep; }}};
    for (const auto& [name, make] : cases) {
        std::filesystem::remove(manifest);
        make();
        EXPECT_FALSE(EnvironmentManifest::read(root, print, logger)) << name;
        EXPECT_EQ(printed.back(), "[Env] environment.json unreadable/malformed at " + root + "/environment.json") << name;
    }
    // A link to a regular file is still followed.
    std::filesystem::remove(manifest);
    std::ofstream(folder.path() / "real.json") << R"({"services": [{"name": "a"}]})";
    std::filesystem::create_symlink(folder.path() / "real.json", manifest);
    EXPECT_EQ(EnvironmentManifest::read(root, print, logger)->size(), 1u);
}

// Names and folders holding ":" once made ids that neighbouring workspaces shared.
TEST(ManagedServiceRecords, IdsOfNeighbouringWorkspacesStayApart) {
    using host::ManagedServiceRecords;
    EXPECT_EQ(ManagedServiceRecords::managedId("/w/app", "web"), "environment:/w/app:web");
    EXPECT_EQ(ManagedServiceRecords::managedId("/w/50%", "web"), "environment:/w/50%:web");
    const std::vector<std::pair<std::string, std::string>> services{
        {"/w/app", "x:web"}, {"/w/app:x", "web"}, {"/w/app", "x%3Aweb"}, {"/w/app%3Ax", "web"},
        {"/w/app", "web"},   {"/w/app:x", "x:web"}};
    ManagedServiceRecords records;
    std::set<std::string> ids;
    for (const auto& [root, name] : services) {
        const auto id = ManagedServiceRecords::managedId(root, name);
        EXPECT_TRUE(ids.insert(id).second) << root << " " << name;
        EXPECT_EQ(ManagedServiceRecords::serviceNameIn(id, root), name) << id;
        records.store(id, {"session", 1, root});
    }
    EXPECT_EQ(records.runningNames("/w/app"), (std::set<std::string>{"x:web", "x%3Aweb", "web"}));
    EXPECT_EQ(records.runningNames("/w/app:x"), (std::set<std::string>{"web", "x:web"}));
    const auto taken = records.takeWorkspace("/w/app", std::nullopt);
    EXPECT_EQ(taken.size(), 3u);
    for (const auto& [id, service] : taken) EXPECT_EQ(service.root, "/w/app") << id;
    EXPECT_EQ(records.runningNames("/w/app:x").size(), 2u);
    EXPECT_EQ(records.runningNames("/w/app%3Ax"), (std::set<std::string>{"web"}));
}

TEST(EnvironmentDiagnostics, EnvLinesAreWrittenAsTheyStand) {
    const std::string nobody = "environment:no-such-workspace-";
    auto structured = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger(structured);
    // Not through the structured logger, which would put "[environment] " before the line.
    host::EnvironmentService::bootReconcile({}, logger, nobody);
    for (const auto& line : structured->lines()) EXPECT_EQ(line.find("[Env]"), std::string::npos) << line;

    auto plain = std::make_shared<platform::CapturingSystemLog>();
    const auto printer = host::EnvironmentService::plainPrinter(plain->makeHandle("app.tamzil.Tamzil-Host", "environment"));
    host::EnvironmentService::bootReconcile(printer, logger, nobody);
    EXPECT_EQ(plain->lines(), std::vector<std::string>{"[Env] boot reconcile done — reaped 0 orphan(s)"});
}

TEST(ServiceTargets, ResolvesOriginsAndProbeAddresses) {
    const auto port = ServiceTargets::resolvePreviewTarget("3000");
    ASSERT_TRUE(port);
    EXPECT_EQ(port->http, "http://127.0.0.1:3000");
    EXPECT_EQ(port->ws, "ws://127.0.0.1:3000");
    EXPECT_FALSE(ServiceTargets::portlessHost("3000"));
    EXPECT_FALSE(ServiceTargets::portlessHost("localhost:5173"));
    EXPECT_EQ(ServiceTargets::resolvePreviewTarget("localhost:5173")->http, "http://localhost:5173");
    EXPECT_EQ(ServiceTargets::resolvePreviewTarget("http://example.com/")->http, "http://example.com");
    EXPECT_FALSE(ServiceTargets::resolvePreviewTarget(""));
    EXPECT_EQ(ServiceTargets::resolvePreviewTarget("https://api.localhost:8443/path")->ws, "ws://api.localhost:8443");

    const std::vector<std::tuple<std::string, std::string, std::uint16_t>> urls{
        {"http://127.0.0.1:3000", "127.0.0.1", 3000}, {"https://web.localhost", "web.localhost", 443},
        {"http://web.localhost/x", "web.localhost", 80}, {"web.localhost", "web.localhost", 80}};
    for (const auto& [url, host, expectedPort] : urls) {
        const auto address = ServiceTargets::urlHostAndPort(url);
        ASSERT_TRUE(address) << url;
        EXPECT_EQ(address->host, host);
        EXPECT_EQ(address->port, expectedPort);
    }
    EXPECT_FALSE(ServiceTargets::urlHostAndPort("http://host:70000"));
    EXPECT_EQ(ServiceTargets::probeAddress("3000", *port)->port, 3000);
}

TEST(ServiceTargets, PortsWithLeadingZerosAreProbedWhereThePreviewGoes) {
    const std::vector<std::tuple<std::string, std::string, std::uint16_t>> targets{
        {"003000", "127.0.0.1", 3000},
        {"0000000000000000000003000", "127.0.0.1", 3000},
        {"localhost:0005173", "localhost", 5173},
        {"http://app:000080/x", "app.localhost", 80},
    };
    for (const auto& [target, host, expectedPort] : targets) {
        const auto origins = ServiceTargets::resolvePreviewTarget(target);
        ASSERT_TRUE(origins) << target;
        const auto address = ServiceTargets::probeAddress(target, *origins);
        ASSERT_TRUE(address) << target << " " << origins->http;
        EXPECT_EQ(address->host, host) << target;
        EXPECT_EQ(address->port, expectedPort) << target;
    }
    EXPECT_FALSE(ServiceTargets::urlHostAndPort("http://127.0.0.1:0000065536"));
    EXPECT_FALSE(ServiceTargets::urlHostAndPort("http://127.0.0.1:00000"));
}

// The preview and the probe read a target's port alike: a target the preview takes always has a probe address.
TEST(ServiceTargets, PreviewAndProbeReadAPortAlike) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> ports{
        {"0", std::nullopt},  {"00000", std::nullopt}, {"1", 1},          {"65535", 65535},       {"065535", 65535},
        {"65536", std::nullopt}, {"70000", std::nullopt}, {"8o80", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& prefix : {std::string("api.localhost:"), std::string("http://127.0.0.1:"), std::string("")}) {
        for (const auto& [port, expected] : ports) {
            // Alone, only digits make a port: other text is a host name.
            if (prefix.empty() && port.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto target = prefix + port;
            const auto origins = ServiceTargets::resolvePreviewTarget(target);
            ASSERT_EQ(origins.has_value(), expected.has_value()) << target;
            if (!origins) continue;
            const auto address = ServiceTargets::probeAddress(target, *origins);
            ASSERT_TRUE(address) << target << " " << origins->http;
            EXPECT_EQ(address->port, *expected) << target;
        }
    }
}

TEST(ServiceTargets, DevelopmentRouterHostsUseTheirRoutes) {
    tamzil::testing::TemporaryDirectory home;
    ::setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home.path() / ".portless");
    std::ofstream(home.path() / ".portless" / "routes.json") << R"([{"hostname": "web.localhost", "port": 4100}])";
    EXPECT_EQ(ServiceTargets::portlessHost("web"), "web.localhost");
    EXPECT_EQ(ServiceTargets::portlessRoutePort("web.localhost"), 4100);
    EXPECT_EQ(ServiceTargets::portlessRoutePort("api.web.localhost"), 4100);  // the parent name's route
    const auto origins = ServiceTargets::resolvePreviewTarget("web");
    ASSERT_TRUE(origins);
    const auto address = ServiceTargets::probeAddress("web", *origins);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, "127.0.0.1");
    EXPECT_EQ(address->port, 4100);
    EXPECT_FALSE(ServiceTargets::probeAddress("other.localhost", *ServiceTargets::resolvePreviewTarget("other.localhost")));
}

// On a loop the same answers come, the routes read in bounded disk steps (a read on the loop fails the case).
TEST(ServiceTargets, OnALoopDevelopmentRouterHostsUseTheirRoutesReadOffIt) {
    tamzil::testing::TemporaryDirectory home;
    ::setenv("HOME", home.path().c_str(), 1);
    std::filesystem::create_directories(home.path() / ".portless");
    std::ofstream(home.path() / ".portless" / "routes.json") << R"([{"hostname": "web.localhost", "port": 4100}])";
    tamzil::testing::IoThread io;
    const auto origins = io.run(ServiceTargets::resolvePreviewTargetBounded("web"));
    ASSERT_TRUE(origins);
    EXPECT_EQ(origins->http, "https://web.localhost");
    const auto address = io.run(ServiceTargets::probeAddressBounded("web", *origins));
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, "127.0.0.1");
    EXPECT_EQ(address->port, 4100);
    const auto other = io.run(ServiceTargets::resolvePreviewTargetBounded("other.localhost"));
    ASSERT_TRUE(other);
    EXPECT_FALSE(io.run(ServiceTargets::probeAddressBounded("other.localhost", *other)));
}

TEST(ManifestTrustRules, RemotesAreGitHubOnlyByTheirExactHost) {
    auto log = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger(log);
    const host::ManifestTrust trust({}, logger);
    EXPECT_TRUE(trust.isGitHubRemote("https://github.com/Owner/repo.git"));
    EXPECT_TRUE(trust.isGitHubRemote("  git@github.com:Owner/repo.git\n"));
    EXPECT_TRUE(trust.isGitHubRemote("ssh://git@github.com:22/Owner/repo"));
    EXPECT_TRUE(trust.isGitHubRemote("https://token@github.com/Owner/repo"));
    EXPECT_FALSE(trust.isGitHubRemote("https://evil.example/github.com/login/repo"));
    EXPECT_FALSE(trust.isGitHubRemote("https://gitlab.com/Owner/repo"));
    EXPECT_FALSE(trust.isGitHubRemote("https://github.com.evil.example/Owner/repo"));
    // The authority ends at "?" or "#" as well: what follows is query or fragment.
    for (const auto* url : {"https://evil.example?@github.com/owner/repo", "https://evil.example#@github.com/owner/repo",
                            "https://evil.example?x=1/@github.com/owner/repo", "ssh://evil.example#@github.com:owner/repo"})
        EXPECT_FALSE(trust.isGitHubRemote(url)) << url;
    EXPECT_TRUE(trust.isGitHubRemote("https://github.com?x=1"));

    EXPECT_EQ(git::splitOnSlashOrColon("a//b:c", -1, true), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(git::splitOnSlashOrColon("a//b:c", 1, false), (std::vector<std::string>{"a", "/b:c"}));
    const auto owner = git::ownerAndRepoFromRemoteURL("git@github.com:Owner/repo.git");
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->owner, "Owner");
    EXPECT_EQ(owner->repo, "repo");
    EXPECT_FALSE(git::ownerAndRepoFromRemoteURL("git@github.com:repo"));

    EXPECT_EQ(host::ManifestTrust::parseAccounts(R"({"accounts":[{"username":"Octo"},{"id":1},{"username":""}]})"),
              (std::set<std::string>{"octo"}));
    EXPECT_EQ(host::ManifestTrust::parseAccounts(R"({"accounts":[{}]})"), std::set<std::string>{});
    EXPECT_FALSE(host::ManifestTrust::parseAccounts(R"({"nope":1})"));
    EXPECT_EQ(host::EnvironmentService::shellQuoted("it's"), "'it'\\''s'");
}

}  // namespace

namespace {

using namespace std::chrono_literals;

TEST(ManifestTrustAccounts, TheWebApiListsConnectedAccountsAndFailuresKeepNone) {
    tamzil::testing::LocalHttpsServer server;
    server.answer("/api/github/app/account", {200, R"({"accounts":[{"username":"Octo"},{"username":null}]})"});
    tamzil::testing::IoThread io;
    auto log = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger(log);
    auto client = std::make_shared<platform::HttpsClient>(io.executor(), platform::HttpsClient::Trust{server.certificate()});
    std::optional<std::string> token = "device-token";
    auto tokens = [&token]() -> boost::asio::awaitable<std::optional<std::string>> { co_return token; };
    const auto base = server.url("");
    auto accounts = host::ManifestTrust::webApiAccounts(client, base, tokens, logger);
    EXPECT_EQ(io.run(accounts()), (std::set<std::string>{"octo"}));
    const auto received = server.received("/api/github/app/account");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].headers.at("authorization"), "Bearer device-token");

    server.answer("/api/github/app/account", {500, ""});
    EXPECT_FALSE(io.run(accounts()));
    EXPECT_NE(log->lines("environment").back().find("\"status\":500"), std::string::npos);

    token.reset();
    EXPECT_FALSE(io.run(accounts()));
    EXPECT_EQ(server.requests("/api/github/app/account"), 2) << "no request without a token";
}

}  // namespace
