// Next.js app-router routes, framework detection, the project title and the OpenAPI document.
#include "Tamzil_Host/Project/RouteScanner.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/Project/IcuRegex.hpp"
#include "Tamzil_Host/Project/ProjectFiles.hpp"
#include "Tamzil_Host/Project/SourceTreeWalker.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <sstream>
#include <sys/stat.h>

namespace tamzil::project {

namespace {

using Json = nlohmann::json;

bool entryExists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

}  // namespace

bool ParsedRoute::isOrderedBefore(const ParsedRoute& a, const ParsedRoute& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.filePath < b.filePath;
}

namespace RouteScanner {

std::vector<std::string> readDependencies(const std::string& projectDirectory) {
    const auto manifest = readJsonObjectFile(projectDirectory + "/package.json");
    if (!manifest) return {};
    bool next = false;
    bool honoListed = false;
    for (const char* section : {"dependencies", "devDependencies", "peerDependencies"}) {
        const auto found = manifest->find(section);
        if (found == manifest->end() || !found->is_object()) continue;
        next = next || found->contains("next");
        honoListed = honoListed || found->contains("hono");
    }
    std::vector<std::string> frameworks;
    if (next) frameworks.emplace_back(nextJs);
    if (honoListed) frameworks.emplace_back(hono);
    return frameworks;
}

std::string primaryFramework(const std::vector<std::string>& frameworks) {
    for (const std::string_view preferred : {nextJs, hono})
        if (std::find(frameworks.begin(), frameworks.end(), preferred) != frameworks.end()) return std::string(preferred);
    return frameworks.empty() ? std::string() : frameworks.front();
}

int methodRank(std::string_view method) {
    static constexpr std::string_view order[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS"};
    for (int rank = 0; rank < 7; ++rank)
        if (order[rank] == method) return rank;
    return 99;
}

std::string stripRouteGroups(std::string_view segments) {
    std::string out;
    std::size_t start = 0;
    while (start <= segments.size()) {
        const std::size_t slash = std::min(segments.find('/', start), segments.size());
        const std::string_view segment = segments.substr(start, slash - start);
        start = slash + 1;
        if (segment.empty() || (segment.starts_with('(') && segment.ends_with(')'))) continue;
        if (!out.empty()) out += '/';
        out += segment;
    }
    return out;
}

std::vector<ParsedRoute> scanNextAppRoutes(const std::string& projectDirectory) {
    std::string appFolder;
    if (entryExists(projectDirectory + "/app"))
        appFolder = "app";
    else if (entryExists(projectDirectory + "/src/app"))
        appFolder = "src/app";
    else
        return {};
    const auto handler =
        IcuRegex::compile(R"(export\s+async\s+function\s+(GET|POST|PUT|DELETE|PATCH|HEAD|OPTIONS)\s*\()");
    const auto routeFile = IcuRegex::compile(R"(api/(.*)/route\.(ts|js)$)");
    const auto dynamicSegment = IcuRegex::compile(R"(\[([^\]]*)\])");

    std::vector<ParsedRoute> routes;
    for (const auto& relative : SourceTreeWalker::collectRouteHandlerFiles(projectDirectory + "/" + appFolder)) {
        const std::string filePath = appFolder + "/" + relative;
        if (filePath.find("api/") == std::string::npos) continue;
        const auto text = readUtf8TextFile(projectDirectory + "/" + filePath, routeSourceSizeLimit);
        if (!text) continue;
        std::vector<std::string> methods;
        for (auto& match : handler->matches(*text)) methods.push_back(*match[1]);
        if (methods.empty()) continue;
        std::stable_sort(methods.begin(), methods.end(),
                         [](const std::string& a, const std::string& b) { return methodRank(a) < methodRank(b); });
        const auto located = routeFile->matches(filePath);
        if (located.empty()) continue;
        const std::string segments = dynamicSegment->replaceAll(stripRouteGroups(*located.front()[1]), ":$1");
        routes.push_back(ParsedRoute{std::move(methods), "/api/" + segments, filePath});
    }
    std::stable_sort(routes.begin(), routes.end(),
                     [](const ParsedRoute& a, const ParsedRoute& b) { return a.path < b.path; });
    return routes;
}

std::string projectTitle(const std::string& projectDirectory) {
    if (const auto manifest = readJsonObjectFile(projectDirectory + "/package.json")) {
        const auto name = manifest->find("name");
        if (name != manifest->end() && name->is_string() && !name->get_ref<const std::string&>().empty())
            return name->get<std::string>();
    }
    std::string last = lastNonEmptyComponent(projectDirectory);
    return last.empty() ? "API" : last;
}

std::string openAPIDocument(const std::vector<ParsedRoute>& routes, const std::string& title) {
    const auto parameter = IcuRegex::compile(R"(:([^/]+))");
    const auto templated = IcuRegex::compile(R"(\{([^}]+)\})");
    Json paths = Json::object();
    for (const auto& route : routes) {
        const std::string openApiPath = parameter->replaceAll(route.path, "{$1}");
        Json parameters = Json::array();
        for (const auto& match : templated->matches(openApiPath))
            parameters.push_back({{"name", *match[1]}, {"in", "path"}, {"required", true},
                                  {"schema", {{"type", "string"}}}});
        std::string idPath;
        for (const char c : openApiPath)
            if (c != '{' && c != '}') idPath += c;
        std::string joined;
        std::stringstream pieces(idPath);
        for (std::string piece; std::getline(pieces, piece, '/');)
            if (!piece.empty()) joined += (joined.empty() ? "" : "_") + piece;
        if (joined.empty()) joined = "root";

        Json& item = paths[openApiPath];
        if (!item.is_object()) item = Json::object();
        std::vector<std::string> methods = route.methods;
        if (methods.empty()) methods.emplace_back("GET");
        for (const auto& method : methods) {
            std::string key = method;
            std::transform(key.begin(), key.end(), key.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            Json operation = {{"operationId", key + "_" + joined},
                              {"responses", Json::object()},
                              {"x-handler", route.filePath}};
            if (!parameters.empty()) operation["parameters"] = parameters;
            item[key] = std::move(operation);
        }
    }
    const Json document = {{"openapi", "3.1.0"},
                           {"info", {{"title", title.empty() ? "API" : title}, {"version", "0.0.0"}}},
                           {"paths", std::move(paths)}};
    std::string compact;
    try {
        compact = document.dump();
    } catch (const Json::exception&) {
        return {};
    }
    std::string out;
    out.reserve(compact.size() + 32);
    // Outside strings compact JSON holds no "/", so every one is inside a string.
    for (const char c : compact) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace RouteScanner

}  // namespace tamzil::project
