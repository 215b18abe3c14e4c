// The drivers of this host, one line each.
#include "Tamzil_Host/AgentDrivers/HostAgentDrivers.hpp"

namespace tamzil::drivers {

agents::AgentDriverTable hostAgentDriverTable(const HostAgentDriverDependencies&) {
    agents::AgentDriverTable table;
    // One line per driver: table.add(<kind>, {<its shared driver>, <its started phase>});
    return table;
}

}  // namespace tamzil::drivers
