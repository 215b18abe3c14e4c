// HostBus: registration of every family with its gate, the served log and the mapping of handler errors.
#include "Tamzil_Host/HostBus/HostBus.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Identity/PairingEnforcer.hpp"
#include "TamzilBus/BusHeader.hpp"

#include <array>
#include <filesystem>

namespace tamzil::host {

namespace asio = boost::asio;
using bus::BusErrorCode;
using bus::BusLane;

namespace {

// What a serve closure needs once the session is up: fixed at registration.
struct ServeScope {
    std::weak_ptr<HostBus> hostBus;
    const identity::PairingEnforcer* gates;
    std::string userId;
    std::shared_ptr<DiskWorkRunner> workspaceChecks;
};

enum class Gate { none, serviceLane, userLane, byLane };

using Confinement = std::optional<identity::PairingEnforcer::TurnConfinement>;

// What the gate admits by the call's text; an agent's call still owes its confinement (below).
Confinement passGate(const ServeScope& scope, Gate gate, const std::string& family, const std::string& method,
                     const std::string& payload, const bus::BusRequestContext& context) {
    if (gate == Gate::none) return std::nullopt;
    if (!scope.gates) throw bus::BusError::application("no call gate configured", BusErrorCode::unavailable);
    const bool serviceLane = gate == Gate::serviceLane || (gate == Gate::byLane && context.lane == BusLane::service);
    if (serviceLane) return scope.gates->checkServiceLane(family, method, payload, context);
    scope.gates->checkUserLane(family, method, payload, context, scope.userId);
    return std::nullopt;
}

// An agent's call whose workspace, links followed, is not its turn's folder or below it is
// refused before its row: a link planted in the turn's folder leads nowhere else. Both are
// resolved in one bounded step on the workspace runner, never on this loop.
asio::awaitable<void> requireInsideTurn(const ServeScope& scope, const Confinement& confinement, std::string family,
                                        std::string method, const bus::BusRequestContext& context) {
    if (!confinement) co_return;
    std::optional<std::filesystem::path> inside;
    if (scope.workspaceChecks) {
        std::exception_ptr failure;
        try {
            inside = co_await resolveWorkspaceCwdWithin(*scope.workspaceChecks, confinement->workspace,
                                                        confinement->turnDirectory, context.startBy);
        } catch (...) {
            failure = HostBus::mapHandlerError(std::current_exception());
        }
        if (failure) std::rethrow_exception(failure);
    }
    if (!inside) scope.gates->refuseOutsideTurn(family, method, context.event);
}

void requireUserCaller(const bus::BusRequestContext& context, const std::string& message) {
    if (context.fromClientType != bus::BusClientType::user)
        throw bus::BusError::application(message, BusErrorCode::permission);
}

void noteServed(const ServeScope& scope, const std::string& family, const std::string& method,
                const std::string& payload, const bus::BusRequestContext& context) {
    if (const auto hostBus = scope.hostBus.lock()) hostBus->logServed(family, method, payload.size(), context);
}

// Looks the method up and awaits it; errors leave through the handler-error mapping.
asio::awaitable<bus::BusRpcReply> callTable(const BusMethodTable* table, std::string family, std::string method,
                                            std::string payload, bus::BusRequestContext context, std::string userId) {
    std::exception_ptr failure;
    try {
        const auto entry = table ? table->find(method) : BusMethodTable::const_iterator();
        if (!table || entry == table->end())
            throw BrokerError::application("unknown " + family + " method: " + method, BusErrorCode::unsupported);
        bus::BusRpcReply reply = co_await entry->second(std::move(payload), std::move(context), std::move(userId));
        co_return reply;
    } catch (...) {
        failure = HostBus::mapHandlerError(std::current_exception());
    }
    std::rethrow_exception(failure);
}

asio::awaitable<bus::BusRpcReply> serveTable(ServeScope scope, HostFamilyRow row, std::string method,
                                             std::string payload, bus::BusRequestContext context) {
    noteServed(scope, row.name, method, payload, context);
    const Gate gate = row.guard == HostFamilyGuard::signedUser ? Gate::userLane : Gate::byLane;
    const Confinement confinement = passGate(scope, gate, row.name, method, payload, context);
    co_await requireInsideTurn(scope, confinement, row.name, method, context);
    if (row.guard == HostFamilyGuard::pairedUser)
        requireUserCaller(context, row.name + " RPCs require an authenticated USER caller");
    bus::BusRpcReply reply = co_await callTable(row.table, row.name, std::move(method), std::move(payload),
                                                std::move(context), scope.userId);
    co_return reply;
}

asio::awaitable<bus::BusRpcReply> wrapEntryReply(HostRequestEntry entry, std::string method, std::string payload,
                                                 bus::BusRequestContext context, std::string userId, bool mapErrors) {
    std::exception_ptr failure;
    try {
        bus::BusRpcReply reply;
        reply.payload = co_await entry(std::move(method), std::move(payload), std::move(context), std::move(userId));
        co_return reply;
    } catch (...) {
        failure = std::current_exception();
        if (mapErrors) failure = HostBus::mapHandlerError(failure);
    }
    std::rethrow_exception(failure);
}

asio::awaitable<bus::BusRpcReply> serveAi(ServeScope scope, const BusMethodTable* table, std::string method,
                                          std::string payload, bus::BusRequestContext context) {
    noteServed(scope, "ai", method, payload, context);
    const bool writes = method == "install" || method == "delete";
    passGate(scope, writes ? Gate::userLane : Gate::byLane, "ai", method, payload, context);
    if ((method == "start" || method == "cancel") && context.lane != BusLane::service)
        throw bus::BusError::application("ai." + method + " requires the service lane", BusErrorCode::permission);
    bus::BusRpcReply reply = co_await callTable(table, "ai", std::move(method), std::move(payload), std::move(context),
                                                scope.userId);
    co_return reply;
}

asio::awaitable<bus::BusRpcReply> servePreview(ServeScope scope, HostFamilies families, std::string method,
                                               std::string payload, bus::BusRequestContext context) {
    noteServed(scope, "preview", method, payload, context);
    const bool browserToken = families.previewAcceptsBrowserToken &&
                              families.previewAcceptsBrowserToken(method, payload, context, scope.userId);
    passGate(scope, browserToken ? Gate::none : Gate::userLane, "preview", method, payload, context);
    bus::BusRpcReply reply = co_await callTable(families.preview, "preview", std::move(method), std::move(payload),
                                                std::move(context), scope.userId);
    co_return reply;
}

// ping stays open; the methods that reveal addresses, processes and paths pass the user-lane gate like kill_port.
Gate systemGate(const std::string& method) {
    if (method == "kill_port" || method == "info" || method == "list_ports" || method == "status") return Gate::userLane;
    if (method == "stats_subscribe" || method == "stats_unsubscribe") return Gate::byLane;
    return Gate::none;
}

asio::awaitable<bus::BusRpcReply> serveSystem(ServeScope scope, const BusMethodTable* table, std::string method,
                                              std::string payload, bus::BusRequestContext context) {
    noteServed(scope, "system", method, payload, context);
    const bool known = table && table->contains(method);
    passGate(scope, known ? systemGate(method) : Gate::none, "system", method, payload, context);
    bus::BusRpcReply reply = co_await callTable(table, "system", std::move(method), std::move(payload),
                                                std::move(context), scope.userId);
    co_return reply;
}

asio::awaitable<bus::BusRpcReply> serveAppleSandbox(ServeScope scope, HostFamilies families, std::string method,
                                                    std::string payload, bus::BusRequestContext context) {
    noteServed(scope, "apple_sandbox", method, payload, context);
    passGate(scope, Gate::byLane, "apple_sandbox", method, payload, context);
    const bool serviceLane = context.lane == BusLane::service;
    std::exception_ptr failure;
    try {
        bus::BusRpcReply reply;
        reply.payload = co_await families.appleSandbox(std::move(method), std::move(payload), serviceLane);
        co_return reply;
    } catch (...) {
        failure = HostBus::mapHandlerError(std::current_exception());
    }
    std::rethrow_exception(failure);
}

asio::awaitable<bus::BusRpcReply> servePairing(ServeScope scope, HostRequestEntry pairing, std::string method,
                                               std::string payload, bus::BusRequestContext context) {
    noteServed(scope, "pairing", method, payload, context);
    bus::BusRpcReply reply = co_await wrapEntryReply(std::move(pairing), std::move(method), std::move(payload),
                                                     std::move(context), scope.userId, true);
    co_return reply;
}

asio::awaitable<bus::BusRpcReply> serveAgent(ServeScope scope, HostFamilies families, std::string method,
                                             std::string payload, bus::BusRequestContext context) {
    noteServed(scope, "agent", method, payload, context);
    if ((method == "authorize_schedule" || method == "revoke_schedule") && families.scheduleAuthorizations) {
        bus::BusRpcReply reply = co_await wrapEntryReply(families.scheduleAuthorizations, std::move(method),
                                                         std::move(payload), std::move(context), scope.userId, false);
        co_return reply;
    }
    passGate(scope, Gate::byLane, "agent", method, payload, context);
    requireUserCaller(context, "agent RPCs require an authenticated USER caller");
    bus::BusRpcReply reply = co_await callTable(families.agents, "agent", std::move(method), std::move(payload),
                                                std::move(context), scope.userId);
    co_return reply;
}

// The calls that spend their life waiting on a child, a timer, a peer or a person: a command
// run, git's fetches, pulls, pushes and clones, a loopback or preview fetch, a pipe's opening,
// a simulator's boot, a generation, the agents' probes and usage look-ups, a sandbox's build,
// start or command, an update check and a pairing's approval. They count in a lane of their
// own, so a burst of them holds no place of the calls that cost while they run, nor of a
// close, a cancel, a write or a terminal's input. Each family's calls take places of that
// family's share of the lane only (BusRpcBudget), so trickling fetches or unpaired devices'
// pairing requests leave command runs and git their places.
constexpr std::array<const char*, 21> waitingCalls = {
    "exec.run",
    "git.workspace_create", "git.create_branch", "git.commit_push", "git.pull", "git.reset_hard", "git.branches",
    "terminal.proxy_fetch", "preview.fetch", "preview.pipe_open",
    "simulator.boot", "ai.generate",
    "agent.list_installed", "agent.usage", "agent.resets", "agent.reset",
    "apple_sandbox.image_build", "apple_sandbox.create", "apple_sandbox.exec",
    "host_update.check", "pairing.request",
};

// The dedicated families in their registration order, those whose targets exist.
std::vector<std::string> presentDedicatedFamilies(const HostFamilies& families) {
    std::vector<std::string> present;
    if (families.ai) present.emplace_back("ai");
    if (families.preview) present.emplace_back("preview");
    if (families.system) present.emplace_back("system");
    if (families.appleSandbox) present.emplace_back("apple_sandbox");
    if (families.pairing) present.emplace_back("pairing");
    if (families.scheduleAuthorizations || families.agents) present.emplace_back("agent");
    return present;
}

}  // namespace

asio::awaitable<void> HostBus::registerFamilies(std::shared_ptr<bus::BusRpcServer> server, std::string userId) {
    for (const auto& row : deps_.families.tables())
        co_await server->registerFamily(row.name, tableFamilyHandler(row, userId));
    for (const auto& family : presentDedicatedFamilies(deps_.families))
        co_await server->registerFamily(family, dedicatedHandler(family, userId));
    // A phone's liveness check and its small reads are answered while a burst of heavy calls
    // waits for room; a read of a large file moves itself among the heavy calls.
    co_await server->registerLight("system.ping");
    co_await server->registerLight("fs.read");
    for (const char* name : waitingCalls) {
        std::string waiting = name;
        co_await server->registerWaiting(std::move(waiting));
    }
}

bus::BusRpcHandler HostBus::tableFamilyHandler(HostFamilyRow row, std::string userId) {
    ServeScope scope{weak_from_this(), deps_.gates, std::move(userId), deps_.workspaceChecks};
    return [scope = std::move(scope), row = std::move(row)](std::string method, std::string payload,
                                                            bus::BusRequestContext context) {
        return serveTable(scope, row, std::move(method), std::move(payload), std::move(context));
    };
}

bus::BusRpcHandler HostBus::dedicatedHandler(std::string family, std::string userId) {
    ServeScope scope{weak_from_this(), deps_.gates, std::move(userId), deps_.workspaceChecks};
    const HostFamilies& families = deps_.families;
    if (family == "ai")
        return [scope, table = families.ai](std::string m, std::string p, bus::BusRequestContext c) {
            return serveAi(scope, table, std::move(m), std::move(p), std::move(c));
        };
    if (family == "preview")
        return [scope, families](std::string m, std::string p, bus::BusRequestContext c) {
            return servePreview(scope, families, std::move(m), std::move(p), std::move(c));
        };
    if (family == "system")
        return [scope, table = families.system](std::string m, std::string p, bus::BusRequestContext c) {
            return serveSystem(scope, table, std::move(m), std::move(p), std::move(c));
        };
    if (family == "apple_sandbox")
        return [scope, families](std::string m, std::string p, bus::BusRequestContext c) {
            return serveAppleSandbox(scope, families, std::move(m), std::move(p), std::move(c));
        };
    if (family == "pairing")
        return [scope, pairing = families.pairing](std::string m, std::string p, bus::BusRequestContext c) {
            return servePairing(scope, pairing, std::move(m), std::move(p), std::move(c));
        };
    return [scope, families](std::string m, std::string p, bus::BusRequestContext c) {
        return serveAgent(scope, families, std::move(m), std::move(p), std::move(c));
    };
}

void HostBus::logServed(const std::string& family, const std::string& method, std::size_t payloadBytes,
                        const bus::BusRequestContext& context) {
    bool first = false;
    {
        std::lock_guard lock(lock_);
        first = servedFamilies_.insert(family).second;
    }
    const auto& headers = context.message;
    const std::string clientType = context.fromClientType ? std::string(bus::rawName(*context.fromClientType)) : "";
    note("debug", "RPC served over bus", "family", family, "method", method, "event", context.event, "fromDevice",
         context.fromDevice.value_or(""), "fromClientType", clientType, "requestId",
         headers.header(bus::BusHeader::requestId).value_or(""), "payloadBytes", static_cast<std::int64_t>(payloadBytes),
         "hasReply", context.message.replySubject.has_value());
    if (first) note("info", "first " + family + " RPC served over the bus", "method", method);
}

std::exception_ptr HostBus::mapHandlerError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const BrokerError& broker) {
        switch (broker.kind()) {
            case BrokerError::Kind::timeout:
                return std::make_exception_ptr(bus::BusError::application("timed out", BusErrorCode::timeout));
            case BrokerError::Kind::cancelled:
                return std::make_exception_ptr(bus::BusError::application("cancelled", BusErrorCode::cancelled));
            case BrokerError::Kind::application:
                return std::make_exception_ptr(bus::BusError::application(broker.message(), broker.code()));
        }
    } catch (...) {
    }
    return error;
}

}  // namespace tamzil::host
