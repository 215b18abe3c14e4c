// The one place that turns the host's services into the families the bus session serves.
#pragma once

#include "Tamzil_Host/HostBus/HostFamilies.hpp"

#include <memory>

namespace tamzil::identity {
class PairingService;
class ScheduleAuthorizations;
}  // namespace tamzil::identity

namespace tamzil::files {
class FileService;
}

namespace tamzil::git {
class GitService;
}

namespace tamzil::project {
class ProjectService;
class SearchService;
}  // namespace tamzil::project

namespace tamzil::watchers {
class WatcherRegistry;
}

namespace tamzil::agents {
class AgentsService;
}

namespace tamzil::ai {
class AiService;
}

namespace tamzil::host {

class AndroidService;
class AppleContainersSandboxService;
class EnvironmentService;
class ExecService;
class PreviewRpcService;
class PublicIPCache;
class SimulatorService;
class TerminalManager;
class XcodeService;
class SoftwareUpdateService;
class SystemStatsService;

// The process-wide services behind the families; an absent one leaves its family unregistered.
struct HostFamilyServices {
    SoftwareUpdateService* updates = nullptr;
    PublicIPCache* publicAddress = nullptr;
    std::shared_ptr<SystemStatsService> statistics;
    identity::PairingService* pairing = nullptr;
    identity::ScheduleAuthorizations* scheduleAuthorizations = nullptr;
    git::GitService* git = nullptr;
    files::FileService* files = nullptr;
    // fs.search joins the fs family.
    project::SearchService* search = nullptr;
    // fs.watch_start and fs.watch_stop join the fs family.
    watchers::WatcherRegistry* watchers = nullptr;
    project::ProjectService* project = nullptr;
    TerminalManager* terminals = nullptr;
    EnvironmentService* environments = nullptr;
    ExecService* exec = nullptr;
    SimulatorService* simulator = nullptr;
    XcodeService* xcode = nullptr;
    AndroidService* android = nullptr;
    // The agent family's table (its schedule methods are the schedule authorizations').
    const agents::AgentsService* agents = nullptr;
    // The ai family's table.
    const ai::AiService* ai = nullptr;
    // The apple_sandbox family, served on the dedicated path.
    std::shared_ptr<AppleContainersSandboxService> sandboxes;
    PreviewRpcService* preview = nullptr;
};

// Builds every family table once; the result must outlive every bus session.
class HostServiceFamilies {
public:
    explicit HostServiceFamilies(const HostFamilyServices& services);
    HostServiceFamilies(const HostServiceFamilies&) = delete;
    HostServiceFamilies& operator=(const HostServiceFamilies&) = delete;

    const HostFamilies& families() const { return families_; }

private:
    HostFamilies families_;
    std::unique_ptr<BusMethodTable> hostUpdate_;
    BusMethodTable system_;
};

}  // namespace tamzil::host
