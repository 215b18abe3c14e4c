// The project family and fs.search end to end over a real nats-server, with a Node server listening in a project.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Project/ProjectService.hpp"
#include "Tamzil_Host/Project/SearchService.hpp"
#include "TamzilBus/BusRpcServer.hpp"
#include "tamzil/v1/search/search.pb.h"
#include "tests/Tamzil_Host/Project/ProjectFixtures.hpp"
#include "tests/TamzilBus/BusConnectionTests.hpp"

#include <boost/asio/thread_pool.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tamzil::project {
namespace {

namespace asio = boost::asio;
namespace proto = v1::project;
using bus::BusRpcReply;
using bus::BusRequestContext;

// A Node HTTP server started in a folder, listening on a free loopback port until the test ends.
class NodeServer {
public:
    explicit NodeServer(const std::filesystem::path& folder) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        const char* script =
            "const s=require('http').createServer((q,r)=>r.end('ok'));"
            "s.listen(0,'127.0.0.1',()=>console.log(s.address().port));";
        const char* argv[] = {"node", "-e", script, nullptr};
        const int error = ::posix_spawnp(&pid_, "node", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (error != 0) {
            ::close(fds[0]);
            throw std::runtime_error("node did not start");
        }
        port_ = readPort(fds[0]);
        ::close(fds[0]);
    }
    ~NodeServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    int port() const { return port_; }

private:
    static int readPort(int fd) {
        std::string text;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (text.find('\n') == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd polled{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&polled, 1, static_cast<int>(left.count())) <= 0)
                throw std::runtime_error("node did not report its port");
            char buffer[64];
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count <= 0) throw std::runtime_error("node ended early");
            text.append(buffer, static_cast<std::size_t>(count));
        }
        return std::stoi(text);
    }

    pid_t pid_ = -1;
    int port_ = 0;
};

// A minimal stand-in for the host bus's guarded family closure: table lookup, then the entry.
asio::awaitable<BusRpcReply> serveTable(const host::BusMethodTable* table, std::string method, std::string payload,
                                        BusRequestContext context) {
    const auto entry = table->find(method);
    if (entry == table->end())
        throw bus::BusError::application("unknown method: " + method, bus::BusErrorCode::unsupported);
    std::optional<BusRpcReply> reply;
    try {
        reply = co_await entry->second(std::move(payload), std::move(context), "user-1");
    } catch (const host::BrokerError& error) {
        // The host bus answers a handler's refusal with its own text and code.
        throw bus::BusError::application(error.message(), error.code());
    }
    co_return std::move(*reply);
}

bus::BusRpcHandler familyHandler(const host::BusMethodTable* table) {
    return [table](std::string method, std::string payload, BusRequestContext context) {
        return serveTable(table, std::move(method), std::move(payload), std::move(context));
    };
}

class ProjectFamilyBusTest : public bus::testing::BusConnectionTest {
protected:
    ProjectFamilyBusTest() {
        testing::writeFile(workspace.path(), "package.json", R"({"name":"mono","dependencies":{"hono":"4"}})");
        testing::writeFile(workspace.path(), "apps/web/package.json", R"({"name":"web","dependencies":{"next":"14"}})");
        testing::writeFile(workspace.path(), "apps/web/src/server.js", "// serves hello\n");
        testing::writeFile(workspace.path(), "apps/web/app/api/ping/route.ts", "export async function GET() {}\n");
    }
    ~ProjectFamilyBusTest() override { blocking.join(); }

    asio::awaitable<void> startHost() {
        makeConnection();
        co_await connect();
        phone = co_await connectPeer("phone-1");
        rpc = bus::BusRpcServer::create(io.get_executor(), connection);
        co_await rpc->registerFamily("project", familyHandler(&projects->methodTable()));
        co_await rpc->registerFamily("fs", familyHandler(&fsTable));
        const std::size_t from = logs.lines().size();
        co_await rpc->start();
        co_await subscribed(*connection, "rpc.user-1.mac-1.>", from);
    }

    template <class Reply>
    asio::awaitable<Reply> call(std::string method, const google::protobuf::Message& request) {
        const auto message = co_await phone->request("rpc.user-1.mac-1." + method, request.SerializeAsString(),
                                                     std::nullopt, bus::BusSeconds(20));
        Reply reply;
        if (!reply.ParseFromString(message.payload)) throw std::runtime_error("reply does not decode");
        co_return reply;
    }

    tamzil::testing::TemporaryDirectory workspace;
    asio::thread_pool blocking{2};
    std::shared_ptr<platform::CapturingSystemLog> systemLog = std::make_shared<platform::CapturingSystemLog>();
    host::RemoteLogger logger{systemLog, std::string("test.host")};
    std::shared_ptr<ProjectService> projects = ProjectService::create(blocking.get_executor(), logger);
    std::shared_ptr<SearchService> search = SearchService::create(blocking.get_executor(), logger);
    host::BusMethodTable fsTable{{"search", search->searchEntry()}};
    std::shared_ptr<bus::BusConnection> phone;
    std::shared_ptr<bus::BusRpcServer> rpc;
};

TEST_F(ProjectFamilyBusTest, ListsProjectsWithTheirListeningPortsAndServesTheOtherMethods) {
    NodeServer node(workspace.path() / "apps/web/src");
    const std::string root = workspace.path().string();
    run([&]() -> asio::awaitable<void> {
        co_await startHost();
        proto::ListRequest list;
        list.mutable_workspace()->set_cwd(root);
        const auto listed = co_await call<proto::ListResponse>("project.list", list);
        EXPECT_EQ(listed.projects_size(), 2);
        if (listed.projects_size() == 2) {
            EXPECT_EQ(listed.projects(0).cwd(), ".");
            EXPECT_EQ(listed.projects(0).ports_size(), 0);
            EXPECT_EQ(listed.projects(1).cwd(), "apps/web");
            EXPECT_EQ(std::vector<int>(listed.projects(1).ports().begin(), listed.projects(1).ports().end()),
                      std::vector<int>{node.port()});
        }

        proto::RoutesRequest routes;
        routes.mutable_workspace()->set_cwd(root);
        routes.set_project_cwd("apps/web");
        const auto described = co_await call<proto::RoutesResponse>("project.routes", routes);
        EXPECT_EQ(described.framework(), "Next.js");
        EXPECT_NE(described.openapi_json().find(R"("\/api\/ping":{"get")"), std::string::npos);

        proto::StatsRequest stats;
        stats.mutable_workspace()->set_cwd(root);
        const auto counted = co_await call<proto::StatsResponse>("project.stats", stats);
        EXPECT_EQ(counted.total_files(), 4);

        v1::search::SearchRequest query;
        query.mutable_workspace()->set_cwd(root);
        query.set_pattern("hello");
        const auto found = co_await call<v1::search::SearchResponse>("fs.search", query);
        EXPECT_EQ(found.results_size(), 1);

        try {
            proto::StatsRequest outside;
            outside.mutable_workspace()->set_cwd("relative/path");
            co_await call<proto::StatsResponse>("project.stats", outside);
            ADD_FAILURE() << "a relative workspace was accepted";
        } catch (const bus::BusError& error) {
            EXPECT_EQ(error.code(), bus::BusErrorCode::invalidArgument);
            EXPECT_NE(std::string(error.what()).find("workspace cwd must be an absolute path"), std::string::npos);
        }
        co_await rpc->stop();
    });
}

}  // namespace
}  // namespace tamzil::project
