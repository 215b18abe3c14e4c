// ProjectService: the project family's table, the project list with its portless names and ports, routes and icons.
#include "Tamzil_Host/Project/ProjectService.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"

#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/BusMethodAdapter.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/BlockingWork.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Project/IconProbe.hpp"
#include "Tamzil_Host/Project/IcuRegex.hpp"
#include "Tamzil_Host/Project/ProjectFiles.hpp"
#include "Tamzil_Host/Project/ProjectPath.hpp"
#include "Tamzil_Host/Project/RouteScanner.hpp"
#include "Tamzil_Host/Project/SearchGlob.hpp"
#include "Tamzil_Host/Project/SearchText.hpp"
#include "Tamzil_Host/Project/SourceTreeWalker.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace tamzil::project {

namespace {

namespace proto = v1::project;
using Json = nlohmann::json;

const std::string* nonEmptyString(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty()) return nullptr;
    return found->get_ptr<const std::string*>();
}

Json mergedDependencies(const Json& manifest) {
    Json merged = Json::object();
    for (const char* section : {"dependencies", "devDependencies", "peerDependencies"}) {
        const auto found = manifest.find(section);
        if (found == manifest.end() || !found->is_object()) continue;
        for (const auto& [key, value] : found->items()) merged[key] = value;
    }
    return merged;
}

bool mentionsPortless(const std::string& script) {
    static const auto word = IcuRegex::compile(R"(\bportless\b)");
    return word->search(script);
}

bool isLauncherWord(const std::string& candidate) {
    static const std::set<std::string, std::less<>> words{"npm",  "pnpm", "yarn", "bun",  "bunx",    "npx",
                                                         "node", "next", "vite", "turbo", "run",     "exec",
                                                         "tsx",  "ts-node", "deno", "remix", "astro", "nuxt"};
    return words.contains(lowercased(candidate));
}

template <class Reply, class Request>
using ServiceMethod = boost::asio::awaitable<Reply> (ProjectService::*)(Request, ProjectService::StartBy);

template <class Reply, class Request>
boost::asio::awaitable<Reply> callService(std::shared_ptr<ProjectService> service, ServiceMethod<Reply, Request> method,
                                          Request request, ProjectService::StartBy startBy) {
    Reply reply = co_await ((*service).*method)(std::move(request), startBy);
    co_return reply;
}

// One table row: the adapter decodes, the service (while it lives) answers.
template <class Request, class Reply>
host::BusMethodEntry row(std::weak_ptr<ProjectService> weak, ServiceMethod<Reply, Request> method) {
    return host::BusMethodAdapter<Request, Reply>::contextAndUser(
        [weak, method](Request request, const bus::BusRequestContext& context, const std::string&) {
            auto service = weak.lock();
            if (!service)
                throw host::BrokerError::application("project service is not running", bus::BusErrorCode::unavailable);
            return callService<Reply, Request>(std::move(service), method, std::move(request), context.startBy);
        });
}

// The list's wait for the listening ports: whichever comes first, the ports (or their failure)
// or the bound, ends the wait; the gathering keeps this until it ends.
struct ListeningPortsWait {
    explicit ListeningPortsWait(const boost::asio::any_io_executor& loop)
        : bound(loop, ProjectService::listeningPortsWaitName) {}
    platform::Timer bound;
    std::optional<ProjectService::ListeningPorts> ports;
    std::string failure;
    boost::asio::cancellation_signal stop;
};

// On the list's loop. Spawned on the blocking pool: whatever the source awaits (the /proc read on
// the disk-work runner) is awaited there, holding no thread.
boost::asio::awaitable<void> gatherListeningPorts(std::shared_ptr<ListeningPortsWait> wait,
                                                  boost::asio::any_io_executor pool,
                                                  ProjectService::ListeningPortSource source) {
    try {
        auto query = source();
        ProjectService::ListeningPorts found = co_await host::awaitPoolWork(pool, std::move(query));
        wait->ports = std::move(found);
    } catch (const std::exception& error) {
        wait->failure = error.what();
    }
    // Ends the wait even if it has not begun yet.
    wait->bound.expires_at(platform::TimerClock::now());
}

}  // namespace

std::shared_ptr<ProjectService> ProjectService::create(boost::asio::any_io_executor blockingPool,
                                                       host::RemoteLogger& logger, ListeningPortSource listeningPorts,
                                                       std::function<ProjectStatsScanner::Clock::time_point()> now,
                                                       std::shared_ptr<host::DiskWorkRunner> diskWork) {
    if (!diskWork) diskWork = std::make_shared<host::DiskWorkRunner>(host::DiskWorkRunner::Limits{});
    if (!listeningPorts)
        listeningPorts = [diskWork] { return host::NetworkHandlers::listListeningPorts(diskWork); };
    std::shared_ptr<ProjectService> service(new ProjectService(std::move(blockingPool), logger, std::move(listeningPorts),
                                                               std::move(now), std::move(diskWork)));
    service->buildTable();
    return service;
}

ProjectService::ProjectService(boost::asio::any_io_executor blockingPool, host::RemoteLogger& logger,
                               ListeningPortSource listeningPorts,
                               std::function<ProjectStatsScanner::Clock::time_point()> now,
                               std::shared_ptr<host::DiskWorkRunner> diskWork)
    : pool_(blockingPool),
      logger_(logger),
      listeningPorts_(std::move(listeningPorts)),
      diskWork_(diskWork),
      stats_(blockingPool, std::move(now), ProjectStatsScanner::Limits(), std::move(diskWork)) {}

boost::asio::awaitable<std::string> ProjectService::workspaceRoot(std::string cwd, StartBy startBy) const {
    const std::shared_ptr<host::DiskWorkRunner> runner = diskWork_;
    const std::filesystem::path checked = co_await host::resolveWorkspaceCwd(*runner, std::move(cwd), startBy);
    co_return checked.string();
}

void ProjectService::buildTable() {
    const std::weak_ptr<ProjectService> weak = weak_from_this();
    table_.emplace("list", row<proto::ListRequest, proto::ListResponse>(weak, &ProjectService::list));
    table_.emplace("routes", row<proto::RoutesRequest, proto::RoutesResponse>(weak, &ProjectService::routes));
    table_.emplace("detect_icon",
                   row<proto::DetectIconRequest, proto::DetectIconResponse>(weak, &ProjectService::detectIcon));
    table_.emplace("stats", row<proto::StatsRequest, proto::StatsResponse>(weak, &ProjectService::stats));
}

boost::asio::awaitable<proto::ListResponse> ProjectService::list(proto::ListRequest request, StartBy startBy) {
    std::string cwd = request.workspace().cwd();
    const std::string root = co_await workspaceRoot(std::move(cwd), startBy);
    auto work = [root] { return collectProjects(root); };
    auto projects = co_await host::runBlockingWork(pool_, std::move(work), startBy);
    const ListeningPorts ports = co_await boundedListeningPorts();
    attachListeningPorts(projects, root, ports);
    proto::ListResponse response;
    for (auto& project : projects) *response.add_projects() = std::move(project);
    co_return response;
}

boost::asio::awaitable<ProjectService::ListeningPorts> ProjectService::boundedListeningPorts() {
    const auto loop = co_await boost::asio::this_coro::executor;
    const auto wait = std::make_shared<ListeningPortsWait>(loop);
    wait->bound.expires_after(listeningPortsBound);
    boost::asio::co_spawn(loop, gatherListeningPorts(wait, pool_, listeningPorts_),
                          boost::asio::bind_cancellation_slot(wait->stop.slot(), boost::asio::detached));
    boost::system::error_code ignored;
    co_await wait->bound.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    if (!wait->ports) {
        // The listing is told to end; its result, when it comes, goes nowhere.
        wait->stop.emit(boost::asio::cancellation_type::terminal);
        logger_.log("warning", "project", "listening ports unavailable",
                    host::LogMetadata{{"error", wait->failure.empty() ? std::string(listeningPortsLateText) : wait->failure}});
        co_return ListeningPorts{};
    }
    co_return std::move(*wait->ports);
}

boost::asio::awaitable<proto::RoutesResponse> ProjectService::routes(proto::RoutesRequest request, StartBy startBy) {
    std::string cwd = request.workspace().cwd();
    const std::string root = co_await workspaceRoot(std::move(cwd), startBy);
    auto work = [root, request = std::move(request)] { return routesIn(root, request); };
    proto::RoutesResponse response = co_await host::runBlockingWork(pool_, std::move(work), startBy);
    co_return response;
}

boost::asio::awaitable<proto::DetectIconResponse> ProjectService::detectIcon(proto::DetectIconRequest request, StartBy startBy) {
    std::string cwd = request.workspace().cwd();
    const std::string root = co_await workspaceRoot(std::move(cwd), startBy);
    auto work = [root, request = std::move(request)] { return detectIconIn(root, request); };
    proto::DetectIconResponse response = co_await host::runBlockingWork(pool_, std::move(work), startBy);
    co_return response;
}

boost::asio::awaitable<proto::StatsResponse> ProjectService::stats(proto::StatsRequest request, StartBy startBy) {
    proto::StatsResponse response = co_await stats_.stats(std::move(request), startBy);
    co_return response;
}

std::vector<proto::Project> ProjectService::collectProjects(const std::string& root) {
    const auto rootConfig = readPortlessConfig(root);
    std::vector<proto::Project> projects;
    for (const auto& path : SourceTreeWalker::collectPackageManifests(root)) {
        // A project folder whose name is not UTF-8 cannot be reported.
        if (!platform::UnicodeText::isValidUtf8(path)) continue;
        const auto manifest = readJsonObjectFile(root + "/" + path);
        if (!manifest) continue;
        const Json dependencies = mergedDependencies(*manifest);
        const auto frameworks = detectFrameworks(dependencies);
        if (frameworks.empty()) continue;
        const std::string relative = path == "package.json" ? "." : path.substr(0, path.size() - 13);
        const auto nameMember = manifest->find("name");
        std::string name;
        if (nameMember != manifest->end() && nameMember->is_string())
            name = nameMember->get<std::string>();
        else
            name = relative == "." ? "(root)" : lastNonEmptyComponent(relative);
        const std::string directory = relative == "." ? root : root + "/" + relative;

        proto::Project project;
        project.set_name(name);
        project.set_cwd(relative);
        for (const auto& framework : frameworks) project.add_frameworks(framework);
        project.set_primary(primaryFramework(frameworks));
        project.set_portless(portlessName(directory, relative, *manifest, dependencies, rootConfig));
        projects.push_back(std::move(project));
    }
    std::stable_sort(projects.begin(), projects.end(),
                     [](const proto::Project& a, const proto::Project& b) { return a.cwd() < b.cwd(); });
    return projects;
}

std::optional<Json> ProjectService::readPortlessConfig(const std::string& directory) {
    return readJsonObjectFile(directory + "/portless.json");
}

std::vector<std::string> ProjectService::detectFrameworks(const Json& dependencies) {
    std::vector<std::string> frameworks;
    if (dependencies.contains("next")) frameworks.emplace_back(RouteScanner::nextJs);
    if (dependencies.contains("hono")) frameworks.emplace_back(RouteScanner::hono);
    return frameworks;
}

std::string ProjectService::primaryFramework(const std::vector<std::string>& frameworks) {
    return RouteScanner::primaryFramework(frameworks);
}

std::string ProjectService::portlessName(const std::string& projectDirectory, const std::string& relativeDirectory,
                                         const Json& manifest, const Json& dependencies,
                                         const std::optional<Json>& rootConfig) {
    const auto ownConfig = readPortlessConfig(projectDirectory);
    if (ownConfig)
        if (const std::string* name = nonEmptyString(*ownConfig, "name")) return normalizePortlessHost(*name);
    if (relativeDirectory != "." && rootConfig) {
        const auto apps = rootConfig->find("apps");
        if (apps != rootConfig->end() && apps->is_object()) {
            const auto entry = apps->find(relativeDirectory);
            if (entry != apps->end())
                if (const auto name = portlessNameValue(*entry)) return normalizePortlessHost(*name);
        }
    }
    const auto manifestValue = manifest.find("portless");
    if (manifestValue != manifest.end())
        if (const auto name = portlessNameValue(*manifestValue)) return normalizePortlessHost(*name);
    const auto scripts = stringScripts(manifest);
    const bool scriptMentions = std::any_of(scripts.begin(), scripts.end(),
                                            [](const auto& script) { return mentionsPortless(script.second); });
    if (scriptMentions)
        if (const auto name = portlessNameFromScripts(scripts)) return normalizePortlessHost(*name);

    const bool allowed = ownConfig.has_value() || manifestValue != manifest.end() || scriptMentions ||
                         dependencies.contains("portless");
    if (!allowed) return {};
    if (const std::string* name = nonEmptyString(manifest, "name"))
        return normalizePortlessHost(lastNonEmptyComponent(*name));
    if (relativeDirectory == ".") return {};
    return normalizePortlessHost(lastNonEmptyComponent(relativeDirectory));
}

std::optional<std::string> ProjectService::portlessNameValue(const Json& value) {
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) return value.get<std::string>();
    if (value.is_object())
        if (const std::string* name = nonEmptyString(value, "name")) return *name;
    return std::nullopt;
}

std::map<std::string, std::string> ProjectService::stringScripts(const Json& manifest) {
    std::map<std::string, std::string> scripts;
    const auto found = manifest.find("scripts");
    if (found == manifest.end() || !found->is_object()) return scripts;
    for (const auto& [name, value] : found->items())
        if (value.is_string()) scripts.emplace(name, value.get<std::string>());
    return scripts;
}

std::optional<std::string> ProjectService::portlessNameFromScripts(const std::map<std::string, std::string>& scripts) {
    std::vector<const std::string*> ordered;
    for (const char* first : {"dev", "start"})
        if (const auto found = scripts.find(first); found != scripts.end()) ordered.push_back(&found->second);
    for (const auto& [name, text] : scripts)
        if (name != "dev" && name != "start") ordered.push_back(&text);

    static const auto namedFlag = IcuRegex::compile(R"(--name(?:\s+|=)([^\s&|;]+))");
    static const auto positional = IcuRegex::compile(R"(\bportless\s+([^\s&|;]+))");
    for (const std::string* script : ordered) {
        if (!mentionsPortless(*script)) continue;
        for (const auto& match : namedFlag->matches(*script))
            if (match[1] && !match[1]->empty()) return *match[1];
        for (const auto& match : positional->matches(*script)) {
            if (!match[1] || match[1]->empty() || match[1]->starts_with('-') || isLauncherWord(*match[1])) continue;
            return *match[1];
        }
    }
    return std::nullopt;
}

std::string ProjectService::normalizePortlessHost(std::string_view name) {
    std::string_view trimmed = name;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    std::string host = lowercased(trimmed);
    if (host.empty() || host.ends_with(".localhost")) return host;
    return host + ".localhost";
}

void ProjectService::attachListeningPorts(std::vector<proto::Project>& projects, const std::string& root,
                                          const ListeningPorts& ports) {
    std::vector<std::string> directories;
    for (const auto& project : projects) directories.push_back(project.cwd() == "." ? root : root + "/" + project.cwd());
    for (const auto& port : ports) {
        if (port.cwd().empty()) continue;
        std::optional<std::size_t> owner;
        for (std::size_t i = 0; i < directories.size(); ++i) {
            const auto& directory = directories[i];
            const bool owns = port.cwd() == directory || port.cwd().starts_with(directory + "/");
            if (owns && (!owner || utf16Length(directory) > utf16Length(directories[*owner]))) owner = i;
        }
        if (!owner) continue;
        auto& project = projects[*owner];
        const auto& listed = project.ports();
        if (std::find(listed.begin(), listed.end(), port.port()) == listed.end()) project.add_ports(port.port());
        if (project.portless().empty() && !port.portless().empty()) project.set_portless(port.portless());
    }
    for (auto& project : projects) std::sort(project.mutable_ports()->begin(), project.mutable_ports()->end());
}

proto::RoutesResponse ProjectService::routesIn(const std::string& root, const proto::RoutesRequest& request) {
    const ProjectDirectory project = resolveProjectDirectory(root, request.project_cwd());
    const std::string framework = !request.framework().empty()
                                      ? request.framework()
                                      : RouteScanner::primaryFramework(RouteScanner::readDependencies(project.absolute));
    std::vector<ParsedRoute> routes;
    if (framework == RouteScanner::nextJs)
        routes = RouteScanner::scanNextAppRoutes(project.absolute);
    else if (framework == RouteScanner::hono)
        routes = RouteScanner::scanHonoRoutes(project.absolute);
    if (!project.relative.empty())
        for (auto& route : routes) route.filePath = project.relative + "/" + route.filePath;
    proto::RoutesResponse response;
    response.set_framework(framework);
    response.set_openapi_json(RouteScanner::openAPIDocument(routes, RouteScanner::projectTitle(project.absolute)));
    return response;
}

proto::DetectIconResponse ProjectService::detectIconIn(const std::string& root, const proto::DetectIconRequest& request) {
    const ProjectDirectory project = resolveProjectDirectory(root, request.project_cwd());
    proto::DetectIconResponse response;
    const auto choice = IconProbe::detect(project.absolute);
    if (!choice) return response;
    response.set_path(choice->path);
    response.set_source(choice->source);
    response.set_content_type(IconProbe::contentType(choice->path));
    std::string bytes;
    try {
        bytes = platform::WorkspaceFileReader::read(project.absolute + "/" + choice->path, IconProbe::iconSizeLimit).bytes;
    } catch (const std::exception&) {
        return response;  // unreadable, not a regular file or too large
    }
    response.set_content_hash(IconProbe::contentHash(bytes));
    if (!request.if_none_match().empty() && request.if_none_match() == response.content_hash())
        response.set_not_modified(true);
    else
        response.set_bytes(std::move(bytes));
    return response;
}

}  // namespace tamzil::project
