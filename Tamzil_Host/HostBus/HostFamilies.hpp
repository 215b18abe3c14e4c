// What the host serves on the bus: the table-driven families with their guards and the dedicated targets.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"
#include "TamzilBus/BusRequestContext.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzil::host {

// Who may call a table-driven family (which gate a call passes, by lane).
enum class HostFamilyGuard { paired, pairedUser, signedUser };

// A request entry of a service that selects its method in code and answers payload bytes.
using HostRequestEntry = std::function<boost::asio::awaitable<std::string>(
    std::string method, std::string payload, bus::BusRequestContext context, std::string userId)>;

struct HostFamilyRow {
    std::string name;
    HostFamilyGuard guard;
    const BusMethodTable* table;
};

// Filled once by the application in one place; a family whose service does not
// exist yet is simply not added and stays unregistered.
class HostFamilies {
public:
    // The order in which the table-driven families are registered.
    static constexpr std::array<std::string_view, 10> tableOrder = {
        "fs", "git", "terminal", "environment", "exec", "project", "simulator", "xcode", "android", "host_update"};

    // One table-driven family. The table must outlive every bus session.
    void addTable(std::string name, HostFamilyGuard guard, const BusMethodTable& table);
    // The table-driven families present, in registration order.
    std::vector<HostFamilyRow> tables() const;

    // The dedicated families; each unset one stays unregistered.
    const BusMethodTable* ai = nullptr;
    const BusMethodTable* preview = nullptr;
    std::function<bool(const std::string& method, const std::string& payload, const bus::BusRequestContext& context,
                       const std::string& userId)>
        previewAcceptsBrowserToken;
    const BusMethodTable* system = nullptr;
    std::function<boost::asio::awaitable<std::string>(std::string method, std::string payload, bool serviceLane)>
        appleSandbox;
    HostRequestEntry pairing;
    // The agent family: the schedule approvals' request entry and the agents' table.
    HostRequestEntry scheduleAuthorizations;
    const BusMethodTable* agents = nullptr;

private:
    std::vector<HostFamilyRow> rows_;
};

}  // namespace tamzil::host
