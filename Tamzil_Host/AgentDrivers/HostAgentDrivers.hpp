// The drivers of this host: the one place a driver joins the kind-to-driver table.
#pragma once

#include "Tamzil_Host/Agents/Runs/AgentDriverTable.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace tamzil::platform {
class Keychain;
}
namespace tamzil::host {
class DiskWorkRunner;
}
namespace tamzil::files {
class FileMirror;
}
namespace tamzil::agents {
class AgentCredentialsService;
class McpServerConfiguration;
}  // namespace tamzil::agents

namespace tamzil::drivers {

// What the drivers need from the rest of the host to be made; each driver
// adds the fields it uses.
struct HostAgentDriverDependencies {
    // Where launches run their blocking probes (login files, keychain).
    boost::asio::any_io_executor blocking;
    // Where agents' lines that may wait on the disk run (Cursor's file callbacks and
    // session store look-ups): a pool apart from `blocking`, so they never hold up a launch.
    boost::asio::any_io_executor agentDiskWork;
    std::shared_ptr<const agents::AgentCredentialsService> credentials;
    // The host's keychain (the device token).
    std::shared_ptr<platform::Keychain> keychain;
    std::shared_ptr<const agents::McpServerConfiguration> mcpServers;
    // The host's disk-work runner: Cursor's file writes and their mirror rows are its steps.
    std::shared_ptr<host::DiskWorkRunner> diskSteps;
    // Cursor's file writes become the files' current versions in it.
    std::shared_ptr<files::FileMirror> fileMirror;
};

// One line per agent kind; a kind without a line answers "unsupported agent kind".
agents::AgentDriverTable hostAgentDriverTable(const HostAgentDriverDependencies& dependencies);

}  // namespace tamzil::drivers
