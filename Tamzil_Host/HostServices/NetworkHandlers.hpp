#pragma once

#include "Tamzil_Host/HostServices/ApplicationInfo.hpp"
#include "Tamzil_Host/HostServices/PublicIPCache.hpp"
#include "TamzilBus/BusRequestContext.hpp"
#include "tamzil/v1/system/system.pb.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::host {
class DiskWorkRunner;
}

// The system bus family: ping, host and network facts, battery and disk
// figures, listening ports and ending their programs, and the statistics
// stream; plus host-fact helpers other subsystems call. The dispatcher logs
// every served call; here only a figure left out of a reply at its bound is logged.
namespace tamzil::host::NetworkHandlers {

namespace sys = tamzil::v1::system;

using Handler = std::function<boost::asio::awaitable<bus::BusRpcReply>(std::string payload, bus::BusRequestContext context,
                                                                      std::string userId)>;
using MethodTable = std::map<std::string, Handler>;

// What the handlers need of the rest of the host, fixed once at start-up.
struct Environment {
    std::function<std::string()> hostName;  // the name shown to peers
    const ApplicationInfo* info = &ApplicationInfo::main();
    // Where the listening sockets are read from, and how long that read may take.
    std::filesystem::path procRoot = "/proc";
    std::chrono::milliseconds portsReadLimit{10'000};
    std::filesystem::path powerSupplies = "/sys/class/power_supply";
    // How long one look at the battery's or a volume's figures may take.
    std::chrono::milliseconds statusReadLimit{5'000};
    // How long one read of a portless file (its routes, its proxy's settings, its authority) may take.
    std::chrono::milliseconds portlessReadLimit{5'000};
    // Where /proc, the status figures and the portless files are read; one of the family's own when none is given.
    std::shared_ptr<DiskWorkRunner> diskWork;
};
void configure(Environment environment);

// The seven-entry table, built for each caller over its own public-address cache and
// statistics service, which must outlive the table.
MethodTable methodTable(PublicIPCache& publicAddress,
                               const std::function<boost::asio::awaitable<std::string>(std::string method, std::string payload,
                                                                                       bus::BusRequestContext context,
                                                                                       std::string userId)>& stats);

sys::PingResponse ping(const sys::PingRequest& request);
boost::asio::awaitable<sys::InfoResponse> info(PublicIPCache& publicAddress);
// The host user's listening TCP ports with their processes, read on the given disk-work runner
// (the family's when none; past portsReadLimit, UNAVAILABLE), and their portless routes
// (read as portlessRoutes reads them).
boost::asio::awaitable<std::vector<sys::ListeningPort>> listListeningPorts(std::shared_ptr<DiskWorkRunner> diskWork = nullptr);
// The battery and the storage figures, each looked at in a bounded step of the family's
// runner: a figure whose step passes statusReadLimit is left out (as one that cannot be read
// is), logged with its path, and holds up nothing else.
boost::asio::awaitable<sys::StatusResponse> status(std::string storagePath);
// Signals the port's listeners through pidfds taken as the listing named them, so a listener
// that ended meanwhile is not signalled, nor a process that took its pid since.
boost::asio::awaitable<sys::KillPortResponse> killPort(sys::KillPortRequest request);

// The portless tool's files, each read through WorkspaceFileReader in a bounded step of the
// family's runner (portlessReadLimit), never on a shared pool: a file missing, unreadable or not
// parsing counts as absent; a read past its bound fails the call with the runner's
// UNAVAILABLE naming the file.
boost::asio::awaitable<std::optional<std::string>> readPortlessFile(std::filesystem::path file, std::size_t limit);
boost::asio::awaitable<std::map<std::int32_t, std::string>> portlessRoutes();
boost::asio::awaitable<bool> localDevHost(std::string host);
boost::asio::awaitable<std::pair<std::string, std::string>> portlessOriginsOf(std::string host);

// The same read on the calling thread, which must be one that may wait on a disk.
std::optional<sys::Battery> readBattery();
std::map<std::int32_t, std::string> loadPortlessRoutes();
bool isLocalDevHost(const std::string& host);
std::pair<std::string, std::string> portlessOrigins(const std::string& host);

std::vector<sys::NetworkInterface> networkInterfaces();

// Steps with names of their own, open for tests.
// The phone's storage path trimmed of blanks; nullopt when it names no folder to look at here
// (empty, holding a NUL, or not absolute).
std::optional<std::string> requestedStoragePath(const std::string& requested);
boost::asio::awaitable<std::optional<sys::Storage>> storageStatus(std::string requestedPath);
// The figures of the volume the path is on (a runner step's work); nullopt when it cannot be measured.
std::optional<sys::Storage> volumeStorage(const std::filesystem::path& path);
std::string readTrimmedFile(const std::filesystem::path& path);
std::map<std::int32_t, std::string> parsePortlessRoutes(const std::string& text);
std::pair<std::string, std::string> portlessOriginsFrom(const std::string& host, const std::string& tlsSetting,
                                                        const std::string& portSetting);

}  // namespace tamzil::host::NetworkHandlers
