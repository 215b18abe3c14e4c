// HostServiceFamilies: each family's table and guard, registered in one place.
#include "Tamzil_Host/HostBus/HostServiceFamilies.hpp"

#include "Tamzil_Host/Agents/Family/AgentsService.hpp"
#include "Tamzil_Host/Ai/AiService.hpp"
#include "Tamzil_Host/Files/FileService.hpp"
#include "Tamzil_Host/Environments/EnvironmentService.hpp"
#include "Tamzil_Host/Exec/ExecService.hpp"
#include "Tamzil_Host/Git/GitService.hpp"
#include "Tamzil_Host/Project/ProjectService.hpp"
#include "Tamzil_Host/Project/SearchService.hpp"
#include "Tamzil_Host/Simulator/SimulatorService.hpp"
#include "Tamzil_Host/AppBuilds/AndroidService.hpp"
#include "Tamzil_Host/AppBuilds/XcodeService.hpp"
#include "Tamzil_Host/Sandboxes/AppleContainersSandboxService.hpp"
#include "Tamzil_Host/Terminals/TerminalManager.hpp"
#include "Tamzil_Host/Watchers/WatcherRegistry.hpp"
#include "Tamzil_Host/HostBus/HostUpdateFamily.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/HostServices/SystemStatsService.hpp"
#include "Tamzil_Host/Identity/PairingService.hpp"
#include "Tamzil_Host/Identity/ScheduleAuthorizations.hpp"
#include "Tamzil_Host/Preview/PreviewRpcService.hpp"

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::string> answerSchedule(identity::ScheduleAuthorizations* schedules, std::string method,
                                            std::string payload, bus::BusRequestContext context, std::string userId) {
    auto answering = schedules->authorize(std::move(method), std::move(payload), std::move(context), std::move(userId));
    co_return co_await std::move(answering);
}

asio::awaitable<std::string> noStatistics(std::string method, std::string, bus::BusRequestContext, std::string) {
    throw bus::BusError::application("unknown system method: " + method, bus::BusErrorCode::unsupported);
    co_return std::string();
}

}  // namespace

HostServiceFamilies::HostServiceFamilies(const HostFamilyServices& services) {
    if (services.files && services.search) {
        BusMethodTable searchRow;
        searchRow.emplace("search", services.search->searchEntry());
        services.files->addMethods(std::move(searchRow));
    }
    if (services.files && services.watchers) services.files->addMethods(services.watchers->methodRows());
    if (services.files) families_.addTable("fs", HostFamilyGuard::paired, services.files->methodTable());
    if (services.git) families_.addTable("git", HostFamilyGuard::paired, services.git->methodTable());
    if (services.terminals)
        families_.addTable("terminal", HostFamilyGuard::paired, services.terminals->methodTable());
    if (services.environments)
        families_.addTable("environment", HostFamilyGuard::paired, services.environments->methodTable());
    if (services.exec) families_.addTable("exec", HostFamilyGuard::paired, services.exec->methodTable());
    if (services.simulator)
        families_.addTable("simulator", HostFamilyGuard::pairedUser, services.simulator->methodTable());
    if (services.xcode) families_.addTable("xcode", HostFamilyGuard::pairedUser, services.xcode->methodTable());
    if (services.android) families_.addTable("android", HostFamilyGuard::pairedUser, services.android->methodTable());
    if (services.project) families_.addTable("project", HostFamilyGuard::paired, services.project->methodTable());
    if (services.updates) {
        hostUpdate_ = makeHostUpdateMethodTable(*services.updates);
        families_.addTable("host_update", HostFamilyGuard::signedUser, *hostUpdate_);
    }
    if (services.publicAddress) {
        std::function<asio::awaitable<std::string>(std::string, std::string, bus::BusRequestContext, std::string)> stats =
            noStatistics;
        if (const auto statistics = services.statistics)
            stats = [statistics](std::string m, std::string p, bus::BusRequestContext c, std::string u) {
                return statistics->handle(std::move(m), std::move(p), std::move(c), std::move(u));
            };
        const auto& table = NetworkHandlers::methodTable(*services.publicAddress, stats);
        system_ = BusMethodTable(table.begin(), table.end());
        families_.system = &system_;
    }
    if (const auto pairing = services.pairing)
        families_.pairing = [pairing](std::string m, std::string p, bus::BusRequestContext c, std::string u) {
            return pairing->handle(std::move(m), std::move(p), std::move(c), std::move(u));
        };
    if (services.agents) families_.agents = &services.agents->methodTable();
    if (services.ai) families_.ai = &services.ai->methodTable();
    if (const auto sandboxes = services.sandboxes)
        families_.appleSandbox = [sandboxes](std::string m, std::string p, bool serviceLane) {
            return sandboxes->handle(std::move(m), std::move(p), serviceLane);
        };
    if (const auto preview = services.preview) {
        families_.preview = &preview->methodTable();
        families_.previewAcceptsBrowserToken = [preview](const std::string& m, const std::string& p,
                                                         const bus::BusRequestContext& c, const std::string& u) {
            return preview->acceptsBrowserToken(m, p, c, u);
        };
    }
    if (const auto schedules = services.scheduleAuthorizations)
        families_.scheduleAuthorizations = [schedules](std::string m, std::string p, bus::BusRequestContext c,
                                                       std::string u) {
            return answerSchedule(schedules, std::move(m), std::move(p), std::move(c), std::move(u));
        };
}

}  // namespace tamzil::host
