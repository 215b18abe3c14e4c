// NetworkHandlers: the system bus family (ping, host facts, listening ports and kill_port, status, statistics) and the host facts it reads.
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"

#include "Platform/Files/StandardFolders.hpp"
#include "Platform/Processes/ProcessHandle.hpp"
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/SystemFacts/HostStatistics.hpp"
#include "Platform/SystemFacts/ListeningSockets.hpp"
#include "Platform/SystemFacts/NetworkFacts.hpp"
#include "Platform/SystemFacts/PowerSources.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "Tamzil_Host/Processes/ProcessTree.hpp"
#include "TamzilProto/MessageDecoding.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <mutex>
#include <unistd.h>

namespace tamzil::host::NetworkHandlers {

namespace asio = boost::asio;

namespace {

std::mutex environmentMutex;
Environment currentEnvironment;

Environment environment() {
    std::lock_guard lock(environmentMutex);
    return currentEnvironment;
}

// The computer's host name without a trailing ".local", else "Mac".
std::string systemHostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return "Mac";
    std::string text = name;
    constexpr std::string_view suffix = ".local";
    if (text.size() > suffix.size() && text.ends_with(suffix)) text.resize(text.size() - suffix.size());
    return text;
}

// An optional sign, then digits only, within 32 bits; else nullopt.
std::optional<std::int32_t> parseInt32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::int32_t roundedPercent(double part, double whole) { return static_cast<std::int32_t>(std::lround(part / whole * 100.0)); }

std::filesystem::path portlessFolder() { return platform::StandardFolders::home() / ".portless"; }

// A setting of a few bytes: a FIFO or device at its name is refused, never waited on.
constexpr std::size_t settingLimit = 4096;

// The runner of the family's disk reads when its callers name none.
std::shared_ptr<DiskWorkRunner> familyDiskWork() {
    std::lock_guard lock(environmentMutex);
    if (!currentEnvironment.diskWork) currentEnvironment.diskWork = std::make_shared<DiskWorkRunner>(DiskWorkRunner::Limits{});
    return currentEnvironment.diskWork;
}

// A figure left out of a status reply because its look did not end (or failed) within its bound.
void logUnmeasured(const char* figure, const std::string& path, const std::exception& error) {
    RemoteLogger::shared().log("warning", "system", std::string(figure) + " left out of the status reply",
                               {{"path", path}, {"error", error.what()}});
}

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool routesName(const std::map<std::int32_t, std::string>& routes, const std::string& host) {
    const std::string name = lowered(host);
    return std::any_of(routes.begin(), routes.end(), [&](const auto& route) { return lowered(route.second) == name; });
}

// The sockets of /proc in a step of its own, answered UNAVAILABLE past portsReadLimit; with
// `holdersOf`, only that port's listeners, each held through a pidfd taken as the scan named it.
asio::awaitable<std::vector<platform::ListeningSocket>> readSockets(std::shared_ptr<DiskWorkRunner> runner,
                                                                    std::optional<std::int32_t> holdersOf) {
    const auto settings = environment();
    const std::string root = settings.procRoot.lexically_normal().string();
    // A walk of its own: reads of /proc do not wait for one another.
    DiskStep step{root, root, settings.portsReadLimit, true};
    auto read = [procRoot = settings.procRoot, holdersOf] {
        const platform::ListeningSockets sockets(procRoot);
        return holdersOf ? sockets.holdersOf(*holdersOf) : sockets.read();
    };
    auto sockets = co_await runner->run(std::move(step), std::move(read));
    co_return sockets;
}

sys::ListeningPort portEntry(platform::ListeningSocket socket) {
    sys::ListeningPort entry;
    entry.set_pid(socket.pid);
    entry.set_port(socket.port);
    entry.set_command(std::move(socket.command));
    entry.set_cwd(std::move(socket.cwd));
    return entry;
}

// Decodes the request, awaits the typed handler and encodes its reply.
template <class Request, class Reply, class Function>
Handler adapt(Function handler) {
    return [handler](std::string payload, bus::BusRequestContext, std::string) -> asio::awaitable<bus::BusRpcReply> {
        const auto request = proto::decode<Request>(payload);
        const Reply reply = co_await handler(request);
        co_return bus::BusRpcReply{reply.SerializeAsString(), {}};
    };
}

}  // namespace

void configure(Environment settings) {
    {
        std::lock_guard lock(environmentMutex);
        std::swap(currentEnvironment, settings);
    }
    // The runner given up (if no read holds it) ends here, outside the lock.
}

MethodTable methodTable(PublicIPCache& publicAddress,
                        const std::function<asio::awaitable<std::string>(std::string, std::string, bus::BusRequestContext,
                                                                         std::string)>& stats) {
    MethodTable built;
    built["ping"] = adapt<sys::PingRequest, sys::PingResponse>(
        [](const sys::PingRequest& request) -> asio::awaitable<sys::PingResponse> { co_return ping(request); });
    built["info"] = adapt<sys::InfoRequest, sys::InfoResponse>(
        [cache = &publicAddress](const sys::InfoRequest&) { return info(*cache); });
    built["list_ports"] = adapt<sys::ListPortsRequest, sys::ListPortsResponse>(
        [](const sys::ListPortsRequest&) -> asio::awaitable<sys::ListPortsResponse> {
            sys::ListPortsResponse reply;
            auto ports = co_await listListeningPorts();
            for (auto& port : ports) *reply.add_ports() = std::move(port);
            co_return reply;
        });
    built["status"] = adapt<sys::StatusRequest, sys::StatusResponse>(
        [](const sys::StatusRequest& request) { return status(request.storage_path()); });
    built["kill_port"] = adapt<sys::KillPortRequest, sys::KillPortResponse>(
        [](const sys::KillPortRequest& request) { return killPort(request); });
    for (const char* method : {"stats_subscribe", "stats_unsubscribe"}) {
        built[method] = [stats, name = std::string(method)](std::string payload, bus::BusRequestContext context,
                                                             std::string userId) -> asio::awaitable<bus::BusRpcReply> {
            std::string reply = co_await stats(name, std::move(payload), std::move(context), std::move(userId));
            co_return bus::BusRpcReply{std::move(reply), {}};
        };
    }
    return built;
}

sys::PingResponse ping(const sys::PingRequest& request) {
    sys::PingResponse reply;
    reply.set_sent_at_ms(request.sent_at_ms());
    reply.set_nonce(request.nonce());
    const double seconds = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    reply.set_recv_at_ms(static_cast<std::int64_t>(seconds * 1000.0));
    return reply;
}

asio::awaitable<sys::InfoResponse> info(PublicIPCache& publicAddress) {
    const auto settings = environment();
    sys::InfoResponse reply;
    const std::string name = settings.hostName ? settings.hostName() : systemHostName();
    reply.set_name(name);
    reply.set_hostname(name);
    reply.set_version(settings.info->value(ApplicationInfo::shortVersionKey).value_or(""));
    reply.set_build(settings.info->value(ApplicationInfo::buildVersionKey).value_or(""));
    reply.set_client_type("host");
    const auto interfaces = networkInterfaces();
    for (const auto& interface : interfaces) {
        *reply.add_interfaces() = interface;
        reply.add_local_ips(interface.ipv4());
    }
    const auto primary = std::find_if(interfaces.begin(), interfaces.end(), [](const auto& entry) { return entry.primary(); });
    if (primary != interfaces.end()) reply.set_lan_ip(primary->ipv4());
    else if (!interfaces.empty()) reply.set_lan_ip(interfaces.front().ipv4());
    std::string publicIp = co_await publicAddress.address();
    reply.set_public_ip(std::move(publicIp));
    co_return reply;
}

std::vector<sys::NetworkInterface> networkInterfaces() {
    const platform::NetworkFacts facts;
    const auto kinds = facts.interfaceKinds();
    const auto primary = facts.primaryInterfaceName();
    std::vector<sys::NetworkInterface> result;
    for (const auto& address : platform::NetworkFacts::ipv4Addresses()) {
        sys::NetworkInterface entry;
        entry.set_name(address.interfaceName);
        entry.set_ipv4(address.ipv4);
        if (const auto kind = kinds.find(address.interfaceName); kind != kinds.end()) {
            entry.set_kind(kind->second);
        } else {
            const auto& name = address.interfaceName;
            const bool tunnel = name.starts_with("utun") || name.starts_with("ipsec") || name.starts_with("ppp") || name.starts_with("tun");
            entry.set_kind(tunnel ? "vpn" : "other");
        }
        entry.set_primary(primary && *primary == address.interfaceName);
        result.push_back(std::move(entry));
    }
    return result;
}

asio::awaitable<std::vector<sys::ListeningPort>> listListeningPorts(std::shared_ptr<DiskWorkRunner> diskWork) {
    std::shared_ptr<DiskWorkRunner> runner = diskWork ? std::move(diskWork) : familyDiskWork();
    auto sockets = co_await readSockets(std::move(runner), std::nullopt);
    const std::map<std::int32_t, std::string> routes = co_await portlessRoutes();
    std::vector<sys::ListeningPort> ports;
    ports.reserve(sockets.size());
    for (auto& socket : sockets) {
        auto entry = portEntry(std::move(socket));
        if (const auto route = routes.find(entry.port()); route != routes.end()) entry.set_portless(route->second);
        ports.push_back(std::move(entry));
    }
    co_return ports;
}

asio::awaitable<sys::KillPortResponse> killPort(sys::KillPortRequest request) {
    sys::KillPortResponse reply;
    if (request.port() <= 0) co_return reply;
    auto runner = familyDiskWork();
    const auto held = co_await readSockets(std::move(runner), request.port());
    if (!held.empty()) reply.set_command(held.front().command);
    const int signal = request.force() ? SIGKILL : SIGTERM;
    // The host's own listeners (and its group's leader) are not the caller's to end. A listener
    // without a pidfd (none could be had) is not signalled: its pid may be another's by now.
    for (const auto& listener : held)
        if (!ProcessTree::isProtected(listener.pid) && listener.process && listener.process->signal(signal))
            reply.add_killed_pids(listener.pid);
    co_return reply;
}

std::optional<sys::Battery> readBattery() {
    const auto sources = platform::PowerSources(environment().powerSupplies).snapshot();
    if (!sources) return std::nullopt;
    sys::Battery battery;
    for (const auto& source : *sources) {
        if (source.type != "InternalBattery" || !source.currentCapacity || !source.maxCapacity || *source.maxCapacity < 1) continue;
        battery.set_is_present(true);
        battery.set_level_percent(roundedPercent(static_cast<double>(*source.currentCapacity), static_cast<double>(*source.maxCapacity)));
        battery.set_is_charging(source.isCharging.value_or(false));
        const auto state = source.powerSourceState.value_or("");
        battery.set_power_source(state == "AC Power" ? "ac" : state == "Battery Power" ? "battery" : "unknown");
        return battery;
    }
    battery.set_power_source("ac");
    return battery;
}

asio::awaitable<sys::StatusResponse> status(std::string storagePath) {
    const auto settings = environment();
    const auto runner = familyDiskWork();
    sys::StatusResponse reply;
    const std::string supplies = settings.powerSupplies.lexically_normal().string();
    DiskStep batteryStep{supplies, supplies, settings.statusReadLimit, true};
    try {
        auto read = [] { return readBattery(); };
        auto battery = co_await runner->run(std::move(batteryStep), std::move(read));
        if (battery) *reply.mutable_battery() = std::move(*battery);
    } catch (const std::exception& error) {
        logUnmeasured("battery", supplies, error);
    }
    auto storage = co_await storageStatus(std::move(storagePath));
    if (storage) *reply.mutable_storage() = std::move(*storage);
    co_return reply;
}

std::optional<std::string> requestedStoragePath(const std::string& requested) {
    const auto first = requested.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    std::string path = requested.substr(first, requested.find_last_not_of(" \t") - first + 1);
    if (path.find('\0') != std::string::npos || !std::filesystem::path(path).is_absolute()) return std::nullopt;
    return path;
}

asio::awaitable<std::optional<sys::Storage>> storageStatus(std::string requestedPath) {
    const auto settings = environment();
    const auto runner = familyDiskWork();
    const std::string home = platform::StandardFolders::home().string();
    std::vector<std::string> candidates;
    if (auto requested = requestedStoragePath(requestedPath); requested && *requested != home)
        candidates.push_back(std::move(*requested));
    candidates.push_back(home);
    for (const auto& shown : candidates) {
        // A path that does not exist fails its measure as one that cannot be measured does.
        const std::string path = std::filesystem::path(shown).lexically_normal().string();
        DiskStep step{path, shown, settings.statusReadLimit};
        try {
            auto measure = [shown] { return volumeStorage(shown); };
            auto storage = co_await runner->run(std::move(step), std::move(measure));
            if (storage) co_return storage;
        } catch (const std::exception& error) {
            logUnmeasured("storage", shown, error);
        }
    }
    co_return std::nullopt;
}

std::optional<sys::Storage> volumeStorage(const std::filesystem::path& path) {
    const auto capacity = platform::HostStatistics::volumeCapacity(path);
    if (!capacity || capacity->total < 1) return std::nullopt;
    const std::int64_t free = std::max<std::int64_t>(capacity->available, 0);
    const std::int64_t used = std::max<std::int64_t>(capacity->total - free, 0);
    sys::Storage storage;
    storage.set_path(path.string());
    storage.set_total_bytes(static_cast<std::uint64_t>(capacity->total));
    storage.set_free_bytes(static_cast<std::uint64_t>(free));
    storage.set_used_bytes(static_cast<std::uint64_t>(used));
    storage.set_used_percent(roundedPercent(static_cast<double>(used), static_cast<double>(capacity->total)));
    return storage;
}

asio::awaitable<std::optional<std::string>> readPortlessFile(std::filesystem::path file, std::size_t limit) {
    const auto settings = environment();
    const auto runner = familyDiskWork();
    const std::string path = file.lexically_normal().string();
    DiskStep step{path, path, settings.portlessReadLimit};
    auto read = [path, limit]() -> std::optional<std::string> {
        try {
            return platform::WorkspaceFileReader::read(path, limit).bytes;
        } catch (const std::exception&) {
            return std::nullopt;  // missing, no regular file or too large
        }
    };
    std::optional<std::string> text = co_await runner->run(std::move(step), std::move(read));
    co_return text;
}

asio::awaitable<std::map<std::int32_t, std::string>> portlessRoutes() {
    auto file = portlessFolder() / "routes.json";
    const auto text = co_await readPortlessFile(std::move(file), platform::WorkspaceFileReader::manifestLimit);
    if (!text) co_return std::map<std::int32_t, std::string>{};
    co_return parsePortlessRoutes(*text);
}

asio::awaitable<bool> localDevHost(std::string host) {
    if (lowered(host).ends_with(".localhost")) co_return true;
    const auto routes = co_await portlessRoutes();
    co_return routesName(routes, host);
}

asio::awaitable<std::pair<std::string, std::string>> portlessOriginsOf(std::string host) {
    auto tlsFile = portlessFolder() / "proxy.tls";
    auto portFile = portlessFolder() / "proxy.port";
    const auto tls = co_await readPortlessFile(std::move(tlsFile), settingLimit);
    const auto port = co_await readPortlessFile(std::move(portFile), settingLimit);
    const std::string tlsText = tls ? std::string(platform::UnicodeText::trimWhitespaceAndNewlines(*tls)) : std::string();
    const std::string portText = port ? std::string(platform::UnicodeText::trimWhitespaceAndNewlines(*port)) : std::string();
    co_return portlessOriginsFrom(host, tlsText, portText);
}

std::map<std::int32_t, std::string> loadPortlessRoutes() {
    std::string text;
    try {
        const auto file = (portlessFolder() / "routes.json").string();
        text = platform::WorkspaceFileReader::read(file, platform::WorkspaceFileReader::manifestLimit).bytes;
    } catch (const std::exception&) {
        return {};  // missing, no regular file or too large
    }
    return parsePortlessRoutes(text);
}

std::map<std::int32_t, std::string> parsePortlessRoutes(const std::string& text) {
    const auto parsed = platform::BoundedJson::parse(text);
    if (!parsed || !parsed->is_array()) return {};
    const nlohmann::json& json = *parsed;
    if (!std::all_of(json.begin(), json.end(), [](const auto& entry) { return entry.is_object(); })) return {};
    std::map<std::int32_t, std::string> routes;
    for (const auto& entry : json) {
        const auto host = entry.find("hostname");
        const auto port = entry.find("port");
        if (host == entry.end() || !host->is_string() || host->template get<std::string>().empty()) continue;
        if (port == entry.end() || !port->is_number_integer()) continue;
        const auto number = port->template get<std::int64_t>();
        // A port beyond 32 bits cannot name a listening port: such an entry is passed over.
        if (number <= 0 || number > INT32_MAX) continue;
        routes[static_cast<std::int32_t>(number)] = host->template get<std::string>();
    }
    return routes;
}

bool isLocalDevHost(const std::string& host) {
    if (lowered(host).ends_with(".localhost")) return true;
    return routesName(loadPortlessRoutes(), host);
}

std::pair<std::string, std::string> portlessOrigins(const std::string& host) {
    return portlessOriginsFrom(host, readTrimmedFile(portlessFolder() / "proxy.tls"), readTrimmedFile(portlessFolder() / "proxy.port"));
}

std::pair<std::string, std::string> portlessOriginsFrom(const std::string& host, const std::string& tlsSetting,
                                                        const std::string& portSetting) {
    const bool plain = tlsSetting == "0";
    const int defaultPort = plain ? 80 : 443;
    std::string authority = host;
    if (const auto port = parseInt32(portSetting); port && *port > 0 && *port != defaultPort)
        authority += ":" + std::to_string(*port);
    return {(plain ? "http://" : "https://") + authority, (plain ? "ws://" : "wss://") + authority};
}

std::string readTrimmedFile(const std::filesystem::path& path) {
    std::string text;
    try {
        text = platform::WorkspaceFileReader::read(path.string(), settingLimit).bytes;
    } catch (const std::exception&) {
        return {};
    }
    return std::string(platform::UnicodeText::trimWhitespaceAndNewlines(text));
}

}  // namespace tamzil::host::NetworkHandlers
