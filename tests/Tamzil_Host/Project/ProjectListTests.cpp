// The project list: frameworks, names, portless host names and listening ports.
#include "Tamzil_Host/Project/ProjectService.hpp"
#include "tests/Tamzil_Host/Project/ProjectFixtures.hpp"
#include "tests/support/IoThread.hpp"

#include "Platform/SystemFacts/TimerClock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace tamzil::project {
namespace {

namespace proto = v1::project;
using testing::ProjectTest;
using Json = nlohmann::json;

class ProjectListTest : public ProjectTest {
protected:
    std::vector<proto::Project> projects() { return ProjectService::collectProjects(root()); }
};

TEST_F(ProjectListTest, FindsFrameworkProjectsSortedByFolder) {
    write("package.json", R"({"dependencies":{"next":"14"}})");
    write("apps/api/package.json", R"({"name":5,"peerDependencies":{"hono":"4"}})");
    write("apps/both/package.json", R"({"name":"","dependencies":{"next":"1"},"devDependencies":{"hono":"4"}})");
    write("apps/plain/package.json", R"({"dependencies":{"react":"18"}})");
    write("apps/broken/package.json", R"({"dependencies":)");
    write("node_modules/x/package.json", R"({"dependencies":{"next":"14"}})");
    write(".hidden/package.json", R"({"dependencies":{"next":"14"}})");
    const auto found = projects();
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].cwd(), ".");
    EXPECT_EQ(found[0].name(), "(root)");
    EXPECT_EQ(found[0].primary(), "Next.js");
    EXPECT_EQ(found[1].cwd(), "apps/api");
    EXPECT_EQ(found[1].name(), "api");
    EXPECT_EQ(found[1].primary(), "Hono");
    EXPECT_EQ(found[2].name(), "");
    ASSERT_EQ(found[2].frameworks_size(), 2);
    EXPECT_EQ(found[2].frameworks(0), "Next.js");
    EXPECT_EQ(found[2].frameworks(1), "Hono");
    EXPECT_EQ(found[2].primary(), "Next.js");
}

TEST_F(ProjectListTest, PortlessHostNamesFollowTheirRules) {
    write("portless.json", R"({"apps":{"apps/web":{"name":"web"},".":"rootname"}})");
    write("package.json", R"({"dependencies":{"next":"1","portless":"1"}})");
    write("apps/web/package.json", R"({"dependencies":{"next":"1"}})");
    write("apps/shop/package.json", R"({"dependencies":{"next":"1"}})");
    write("apps/shop/portless.json", R"({"name":"Shop"})");
    write("apps/docs/package.json", R"({"portless":"docs.localhost","dependencies":{"hono":"1"}})");
    write("apps/dev/package.json", R"({"scripts":{"dev":"portless myapp next dev"},"dependencies":{"next":"1"}})");
    write("apps/store/package.json", R"({"name":"@acme/storefront","dependencies":{"next":"1","portless":"1"}})");
    write("apps/quiet/package.json", R"({"name":"@acme/quiet","dependencies":{"next":"1"}})");
    write("apps/flag/package.json", R"({"scripts":{"dev":"portless -p 3000 next dev"},"dependencies":{"next":"1"}})");
    std::map<std::string, std::string> hosts;
    for (const auto& project : projects()) hosts[project.cwd()] = project.portless();
    EXPECT_EQ(hosts["."], "");
    EXPECT_EQ(hosts["apps/web"], "web.localhost");
    EXPECT_EQ(hosts["apps/shop"], "shop.localhost");
    EXPECT_EQ(hosts["apps/docs"], "docs.localhost");
    EXPECT_EQ(hosts["apps/dev"], "myapp.localhost");
    EXPECT_EQ(hosts["apps/store"], "storefront.localhost");
    EXPECT_EQ(hosts["apps/quiet"], "");
    EXPECT_EQ(hosts["apps/flag"], "flag.localhost");
}

// A listing of the ports that answers only once it is told to end: a read of them stuck in the kernel.
boost::asio::awaitable<ProjectService::ListeningPorts> answerOnlyWhenEnded(std::shared_ptr<std::promise<void>> ended) {
    boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, std::chrono::hours(24));
    boost::system::error_code error;
    co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
    ended->set_value();
    co_return ProjectService::ListeningPorts{};
}

TEST_F(ProjectListTest, AnswersWithoutPortsOnceTheirListingPassesItsBoundAndEndsTheListing) {
    using namespace std::chrono_literals;
    write("package.json", R"({"dependencies":{"next":"14"}})");
    platform::TimerClock::Hold clock;
    auto ended = std::make_shared<std::promise<void>>();
    auto listingEnded = ended->get_future();
    tamzil::testing::IoThread io;
    const auto service =
        ProjectService::create(pool.get_executor(), logger, [ended] { return answerOnlyWhenEnded(ended); });
    proto::ListRequest request;
    request.mutable_workspace()->set_cwd(root());
    auto answer = boost::asio::co_spawn(io.context(), service->list(request), boost::asio::use_future);

    ASSERT_TRUE(clock.awaitWaits(ProjectService::listeningPortsWaitName, 1));
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);
    clock.advance(ProjectService::listeningPortsBound);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    const auto listed = answer.get();
    ASSERT_EQ(listed.projects_size(), 1);
    EXPECT_EQ(listed.projects(0).ports_size(), 0);
    EXPECT_EQ(listingEnded.wait_for(30s), std::future_status::ready);
    const auto lines = systemLog->lines("project");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("listening ports unavailable"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(ProjectService::listeningPortsLateText), std::string::npos) << lines[0];
}

TEST(ProjectPortlessTest, ScriptsAndNormalisation) {
    const auto name = [](std::map<std::string, std::string> scripts) {
        return ProjectService::portlessNameFromScripts(scripts);
    };
    EXPECT_EQ(name({{"dev", "portless --name=web pnpm dev"}}), "web");
    EXPECT_EQ(name({{"dev", "portless --name shop-api tsx watch src/index.ts"}}), "shop-api");
    EXPECT_EQ(name({{"dev", "portless run dev"}}), std::nullopt);
    EXPECT_EQ(name({{"zeta", "portless Zed x"}, {"alpha", "portless Alpha"}, {"start", "echo"}}), "Alpha");
    EXPECT_EQ(ProjectService::normalizePortlessHost(" Web App\t"), "web app.localhost");
    EXPECT_EQ(ProjectService::normalizePortlessHost("A.localhost"), "a.localhost");
    EXPECT_EQ(ProjectService::normalizePortlessHost("  "), "");
    EXPECT_EQ(ProjectService::portlessNameValue(Json{{"name", "x"}}), "x");
    EXPECT_EQ(ProjectService::portlessNameValue(Json("")), std::nullopt);
    EXPECT_EQ(ProjectService::portlessNameValue(Json(3)), std::nullopt);
}

TEST(ProjectPortsTest, ListeningSocketsJoinTheDeepestOwningProject) {
    std::vector<proto::Project> projects(3);
    projects[0].set_cwd(".");
    projects[1].set_cwd("apps/web");
    projects[2].set_cwd("apps/api");
    projects[2].set_portless("api.localhost");
    const auto port = [](int number, std::string cwd, std::string portless = "") {
        v1::system::ListeningPort entry;
        entry.set_port(number);
        entry.set_cwd(std::move(cwd));
        entry.set_portless(std::move(portless));
        return entry;
    };
    ProjectService::attachListeningPorts(projects, "/w",
                                         {port(5173, "/w/apps/web/src", "web.localhost"), port(3000, "/w/apps/web"),
                                          port(3000, "/w/apps/web"), port(4000, "/w/apps/webapp"),
                                          port(8080, "/w/apps/api", "other.localhost"), port(9000, ""),
                                          port(9100, "/elsewhere")});
    EXPECT_EQ(std::vector<int>(projects[1].ports().begin(), projects[1].ports().end()), (std::vector<int>{3000, 5173}));
    EXPECT_EQ(projects[1].portless(), "web.localhost");
    EXPECT_EQ(std::vector<int>(projects[0].ports().begin(), projects[0].ports().end()), (std::vector<int>{4000}));
    EXPECT_EQ(projects[2].portless(), "api.localhost");
}

}  // namespace
}  // namespace tamzil::project
