// What the fs handlers share: the workspace root of a request and the family's refusals.
#pragma once

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "tamzil/v1/common.pb.h"

#include <cstdint>
#include <string>

namespace tamzil::files {

using bus::BusErrorCode;

[[noreturn]] inline void refuse(const std::string& message, BusErrorCode code) {
    throw host::BrokerError::application(message, code);
}

// A file above the read limit, for fs.read and the file that fs.edit changes.
[[noreturn]] inline void refuseOversizedRead(std::int64_t size, std::int64_t limit) {
    refuse("file exceeds max read size (" + std::to_string(size) + " > " + std::to_string(limit) + ")",
           BusErrorCode::invalidArgument);
}

// The standardized workspace root of a request (an absent workspace is an empty cwd).
inline std::string workspaceRoot(const v1::Workspace& workspace) {
    return host::resolveWorkspaceCwd(workspace.cwd()).string();
}

}  // namespace tamzil::files
