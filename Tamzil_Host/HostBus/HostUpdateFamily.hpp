// The host_update family: whether a newer host is available, and installing it.
#pragma once

#include "Tamzil_Host/BusDispatch/BusMethodTable.hpp"

#include <memory>

namespace tamzil::host {

class SoftwareUpdateService;

// "check" and "install"; both ignore the payload. The service must outlive the table.
std::unique_ptr<BusMethodTable> makeHostUpdateMethodTable(SoftwareUpdateService& updates);

}  // namespace tamzil::host
