// Route discovery on real Next.js- and Hono-style fixture projects, and the byte-exact OpenAPI document.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/RPCError.hpp"
#include "Tamzil_Host/Project/GitignoreMatcher.hpp"
#include "Tamzil_Host/Project/ProjectFiles.hpp"
#include "Tamzil_Host/Project/ProjectService.hpp"
#include "Tamzil_Host/Project/RouteScanner.hpp"
#include "tests/Tamzil_Host/Project/ProjectFixtures.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>

namespace tamzil::project {
namespace {

namespace proto = v1::project;
using testing::ProjectTest;
using testing::writeFile;

class RouteScannerTest : public ProjectTest {
protected:
    void writeNextProject() {
        write("apps/web/package.json", R"({"name":"web/shop","dependencies":{"next":"14","hono":"4"}})");
        write("apps/web/app/api/users/[id]/route.ts",
              "export async function DELETE(req: Request) {}\nexport async function GET(req: Request) {}\n");
        write("apps/web/app/api/docs/[...slug]/route.ts", "export async function GET() {}\n");
        write("apps/web/app/(admin)/api/(beta)/reports/route.js", "export  async  function POST ( ) {}\n");
        write("apps/web/app/dashboard/route.ts", "export async function GET() {}\n");
        write("apps/web/app/api/route.ts", "export async function GET() {}\n");
        write("apps/web/app/rapi/jobs/route.ts", "export async function GET() {}\n");
        write("apps/web/app/api/sync/route.ts", "export function GET() {}\nexport const POST = async () => {};\n");
    }

    void writeHonoProject() {
        write("apps/api/package.json", R"({"dependencies":{"hono":"4"}})");
        write("apps/api/tsconfig.json",
              "{\n  // aliases\n  \"compilerOptions\": {\n    \"baseUrl\": \".\", /* base */\n"
              "    \"paths\": { \"#/*\": [\"./src/*\"], },\n  },\n}\n");
        write("apps/api/src/index.ts",
              "import { Hono } from 'hono'\n"
              "import users from './routes/users'\n"
              "import { items as things } from '#/routes/items'\n"
              "import makeRouter from './routes/made'\n"
              "const app = new Hono()\n"
              "const local = new Hono()\n"
              "app.route('/api/users', users)\n"
              "app.route('/things', things)\n"
              "app.route('/v1', makeRouter())\n"
              "app.route('/local', local)\n"
              "local.get('/never', h)\n"
              "app.get('/', (c) => c.text('ok'))\n"
              "app.all('/health', h)\n"
              "app.on(['PUT', 'patch', 'FETCH'], '/items/:id', h)\n"
              "  app.on('GET', '/x', h)\n"
              "app.get('/a', h)\n"
              "app.post('/a/', h)\n"
              "app\n  .get('/continued', h)\n"
              "app.get(`/template`, h)\n"
              "app.get('/block', c => {\n})\n"
              "export default app\n");
        write("apps/api/src/routes/users.ts",
              "import { Hono } from 'hono'\nconst router = new Hono()\nrouter.get('/', h)\nrouter.get('/:id', h)\n"
              "export default router\n");
        write("apps/api/src/routes/items.ts", "export const items = new Hono()\nitems.delete('/:id', h)\n");
        write("apps/api/src/routes/made.ts", "const r = new Hono()\nr.get('/made', h)\nexport default r\n");
        write("apps/api/src/express.ts", "const app = express()\napp.get('/nope', h)\n");
        write("apps/api/src/other.ts", "const app = new Hono()\napp.get('/x', h)\n");
    }

    proto::RoutesResponse routes(std::string projectCwd, std::string framework = "") {
        proto::RoutesRequest request;
        request.mutable_workspace()->set_cwd(root());
        request.set_project_cwd(std::move(projectCwd));
        request.set_framework(std::move(framework));
        return ProjectService::routesIn(root(), request);
    }
};

TEST_F(RouteScannerTest, NextAppRoutesBecomeTheExactDocument) {
    writeNextProject();
    const auto response = routes("apps/web");
    EXPECT_EQ(response.framework(), "Next.js");
    EXPECT_EQ(
        response.openapi_json(),
        R"({"info":{"title":"web\/shop","version":"0.0.0"},"openapi":"3.1.0","paths":{)"
        R"("\/api\/docs\/{...slug}":{"get":{"operationId":"get_api_docs_...slug","parameters":[{"in":"path","name":"...slug","required":true,"schema":{"type":"string"}}],"responses":{},"x-handler":"apps\/web\/app\/api\/docs\/[...slug]\/route.ts"}},)"
        R"("\/api\/jobs":{"get":{"operationId":"get_api_jobs","responses":{},"x-handler":"apps\/web\/app\/rapi\/jobs\/route.ts"}},)"
        R"("\/api\/reports":{"post":{"operationId":"post_api_reports","responses":{},"x-handler":"apps\/web\/app\/(admin)\/api\/(beta)\/reports\/route.js"}},)"
        R"("\/api\/users\/{id}":{"delete":{"operationId":"delete_api_users_id","parameters":[{"in":"path","name":"id","required":true,"schema":{"type":"string"}}],"responses":{},"x-handler":"apps\/web\/app\/api\/users\/[id]\/route.ts"},)"
        R"("get":{"operationId":"get_api_users_id","parameters":[{"in":"path","name":"id","required":true,"schema":{"type":"string"}}],"responses":{},"x-handler":"apps\/web\/app\/api\/users\/[id]\/route.ts"}}}})");

    const auto scanned = RouteScanner::scanNextAppRoutes(root() + "/apps/web");
    ASSERT_EQ(scanned.size(), 4u);
    EXPECT_EQ(scanned[3].methods, (std::vector<std::string>{"GET", "DELETE"}));
    EXPECT_EQ(scanned[3].path, "/api/users/:id");
}

TEST_F(RouteScannerTest, FrameworksTitlesAndProjectFolders) {
    writeNextProject();
    const auto other = routes("apps/web", "Express");
    EXPECT_EQ(other.framework(), "Express");
    EXPECT_EQ(other.openapi_json(),
              R"({"info":{"title":"web\/shop","version":"0.0.0"},"openapi":"3.1.0","paths":{}})");
    EXPECT_EQ(routes("apps/web", "next.js").openapi_json(), other.openapi_json());
    const auto bare = routes("  ");
    EXPECT_EQ(bare.framework(), "");
    EXPECT_EQ(bare.openapi_json(), R"({"info":{"title":")" + workspace.path().filename().string() +
                                       R"(","version":"0.0.0"},"openapi":"3.1.0","paths":{}})");
    for (const char* escaping : {"../x", "apps/../../x", "..cache"}) {
        try {
            routes(escaping);
            FAIL() << escaping;
        } catch (const host::RPCError& error) {
            EXPECT_EQ(error.message, "path is outside the project root");
        }
    }
    EXPECT_THROW(routes("/etc"), host::RPCError);
    EXPECT_THROW(routes(std::string("apps/..\0x", 9)), host::BrokerError);
    EXPECT_EQ(RouteScanner::openAPIDocument({}, ""),
              R"({"info":{"title":"API","version":"0.0.0"},"openapi":"3.1.0","paths":{}})");
    EXPECT_EQ(RouteScanner::openAPIDocument({ParsedRoute{{}, "/", "f.ts"}}, "t"),
              R"({"info":{"title":"t","version":"0.0.0"},"openapi":"3.1.0","paths":{"\/":{"get":{"operationId":"get_root","responses":{},"x-handler":"f.ts"}}}})");
}

TEST_F(RouteScannerTest, HonoRoutesFollowMountsImportsAndAliases) {
    writeHonoProject();
    const auto scanned = RouteScanner::scanHonoRoutes(root() + "/apps/api");
    std::vector<std::string> lines;
    for (const auto& route : scanned) {
        std::string methods;
        for (const auto& method : route.methods) methods += (methods.empty() ? "" : ",") + method;
        lines.push_back(route.path + " " + methods + " " + route.filePath);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "/ GET src/index.ts",
                         "/a GET,POST src/index.ts",
                         "/api/users GET src/routes/users.ts",
                         "/api/users/:id GET src/routes/users.ts",
                         "/health DELETE,GET,HEAD,OPTIONS,PATCH,POST,PUT src/index.ts",
                         "/items/:id PATCH,PUT src/index.ts",
                         "/things/:id DELETE src/routes/items.ts",
                         "/v1/made GET src/routes/made.ts",
                         "/x GET src/index.ts",
                         "/x GET src/other.ts",
                     }));
    const auto response = routes("apps/api");
    EXPECT_EQ(response.framework(), "Hono");
    EXPECT_NE(response.openapi_json().find(R"("\/things\/{id}":{"delete":{"operationId":"delete_things_id")"),
              std::string::npos);
    // Two files define GET /x: the later one in the sorted list gives the operation.
    EXPECT_NE(response.openapi_json().find(R"("x-handler":"apps\/api\/src\/other.ts")"), std::string::npos);
    EXPECT_TRUE(response.openapi_json().ends_with(
        R"("\/x":{"get":{"operationId":"get_x","responses":{},"x-handler":"apps\/api\/src\/other.ts"}}}})"));
}

TEST_F(RouteScannerTest, HostileSourcesScanAtOnceAndQuotedPathsKeepTheirReading) {
    const std::string blanks(20'000, ' ');
    write("h/src/index.ts", "import a" + blanks + "\nconst b" + blanks + "\nconst app = new Hono()\n" +
                                "app.get('" + std::string(36, '\\') + "\napp.get('/after', h)\n" +
                                R"(app.get('/a\'b', h)
app.get('/c\\', h)
app.get("/d\"e", h)
app.on(['GET'], '/f\\\'g', h)
app.get('/h\', h)
)");
    const auto started = std::chrono::steady_clock::now();
    const auto scanned = RouteScanner::scanHonoRoutes(root() + "/h");
    // Only tells a hang from a pass: many times what this takes on a loaded two-core machine under the sanitizers.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    std::vector<std::string> paths;
    for (const auto& route : scanned) paths.push_back(route.path);
    EXPECT_EQ(paths, (std::vector<std::string>{R"(/a\'b)", "/after", R"(/c\\)", R"(/d\"e)", R"(/f\\\'g)", R"(/h\)"}));
}

TEST(HonoScannerPartsTest, AliasesImportsAndMethodLists) {
    using RouteScanner::normalizePath;
    EXPECT_EQ(normalizePath("src/./a//b/../c"), "src/a/c");
    EXPECT_EQ(normalizePath("../x"), "../x");
    EXPECT_EQ(normalizePath("/abs/p"), "abs/p");
    const std::set<std::string> known{"src/routes/users.ts", "src/lib/index.js", "src/users.ts"};
    const std::vector<RouteScanner::PathAlias> tilde{{"~/", "src"}};
    EXPECT_EQ(RouteScanner::resolveImport("src/index.ts", "~/routes/users", known, tilde), "src/routes/users.ts");
    EXPECT_EQ(RouteScanner::resolveImport("src/index.ts", "./lib", known, {}), "src/lib/index.js");
    EXPECT_EQ(RouteScanner::resolveImport("src/index.ts", "./users.js", known, {}), std::nullopt);
    EXPECT_EQ(RouteScanner::resolveImport("src/index.ts", "hono", known, {}), std::nullopt);
    EXPECT_EQ(RouteScanner::parseMethodList("['PUT', 'patch', 'FETCH']"), (std::vector<std::string>{"PUT", "PATCH"}));
    EXPECT_EQ(RouteScanner::parseMethodList(" 'GET' "), (std::vector<std::string>{"GET"}));
    EXPECT_TRUE(RouteScanner::parseMethodList("[ ]").empty());
    EXPECT_EQ(RouteScanner::honoAppName("const a = new Hono()\nconst router = new Hono()\n", "router"), "router");
    EXPECT_EQ(RouteScanner::honoAppName("const a: Hono<Env> = new Hono()\nexport default a;", "router"), "a");
    EXPECT_EQ(RouteScanner::honoAppName("const a = express()", "app"), std::nullopt);
    const auto bindings = RouteScanner::importBindings(
        "src/index.ts", "import users, { type T } from './users'\nimport { a as b, c } from './users'\n", known, {});
    ASSERT_EQ(bindings.size(), 4u);
    EXPECT_EQ(bindings[0], (std::pair<std::string, std::string>{"users", "src/users.ts"}));
    EXPECT_EQ(bindings[1].first, "T");
    EXPECT_EQ(bindings[2].first, "b");
    EXPECT_EQ(bindings[3].first, "c");
}

}  // namespace
}  // namespace tamzil::project

namespace tamzil::project {
namespace {

// A hostile workspace puts a device, a FIFO, a huge or a deeply nested file where a
// manifest belongs: each counts as a missing file, at once, and a link to a regular
// file is still followed.
TEST(ProjectFilesTest, WorkspaceFilesAreRegularBoundedAndShallow) {
    tamzil::testing::TemporaryDirectory folder;
    const auto root = folder.path().string();
    const std::string padding(2 << 20, ' ');
    using Make = std::function<void(const std::filesystem::path&, const std::string&)>;
    // Each hostile form; the text is what a fitting file of the kind holds.
    const std::vector<std::pair<std::string, Make>> forms{
        {"device link", [](const auto& path, const auto&) { std::filesystem::create_symlink("/dev/zero", path); }},
        {"FIFO", [](const auto& path, const auto&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"over 1 MiB", [&](const auto& path, const auto& text) { std::ofstream(path) << text << padding; }},
        {"fitting", [](const auto& path, const auto& text) { std::ofstream(path) << text; }}};
    for (const auto& [name, make] : forms) {
        make(folder.path() / "package.json", R"({"name": "web"})");
        make(folder.path() / "tsconfig.json", R"({"compilerOptions": {"paths": {"~/*": ["src/*"]}}})");
        make(folder.path() / ".gitignore", "*\n");
        const bool fitting = name == "fitting";
        EXPECT_EQ(readJsonObjectFile(root + "/package.json").has_value(), fitting) << name;
        EXPECT_EQ(RouteScanner::loadPathAliases(root).empty(), !fitting) << name;
        EXPECT_EQ(GitignoreResolver(root).isIgnored(root + "/x"), fitting) << name;
        for (const auto* file : {"package.json", "tsconfig.json", ".gitignore"}) std::filesystem::remove(folder.path() / file);
    }
    writeFile(folder.path(), "deep.json", "{\"a\": " + std::string(70'000, '[') + std::string(70'000, ']') + "}");
    EXPECT_FALSE(readJsonObjectFile(root + "/deep.json"));
    writeFile(folder.path(), "real.json", R"({"name": "web"})");
    std::filesystem::create_symlink(folder.path() / "real.json", folder.path() / "package.json");
    EXPECT_EQ(readJsonObjectFile(root + "/package.json")->at("name"), "web");
}

}  // namespace
}  // namespace tamzil::project
