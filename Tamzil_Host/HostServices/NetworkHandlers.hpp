#pragma once

#include "Tamzil_Host/HostServices/ApplicationInfo.hpp"
#include "Tamzil_Host/HostServices/PublicIPCache.hpp"
#include "TamzilBus/BusRequestContext.hpp"
#include "tamzil/v1/system/system.pb.h"

#include <boost/asio/awaitable.hpp>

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
// stream; plus host-fact helpers other subsystems call. Nothing here logs:
// the dispatcher logs every served call.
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
    // Where /proc is read; one of the family's own when none is given.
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
// The host user's listening TCP ports with their processes and portless routes, read on the
// given disk-work runner (the family's when none); past portsReadLimit, UNAVAILABLE.
boost::asio::awaitable<std::vector<sys::ListeningPort>> listListeningPorts(std::shared_ptr<DiskWorkRunner> diskWork = nullptr);
sys::StatusResponse status(const std::string& storagePath);
boost::asio::awaitable<sys::KillPortResponse> killPort(sys::KillPortRequest request);

std::optional<sys::Battery> readBattery();
std::map<std::int32_t, std::string> loadPortlessRoutes();
bool isLocalDevHost(const std::string& host);
std::pair<std::string, std::string> portlessOrigins(const std::string& host);
std::vector<sys::NetworkInterface> networkInterfaces();

// Steps with names of their own, open for tests.
std::optional<sys::Storage> storageStatus(const std::string& requestedPath);
std::optional<sys::Storage> volumeStorage(const std::filesystem::path& path);
std::string readTrimmedFile(const std::filesystem::path& path);

}  // namespace tamzil::host::NetworkHandlers
