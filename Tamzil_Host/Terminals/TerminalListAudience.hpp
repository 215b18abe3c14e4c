// Who hears of a workspace's terminal list change (the watching devices, the signed-in user and their trusted devices), and whom the terminals trust.
#pragma once

#include "tamzil/v1/common.pb.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {

// Filled in by the application from the file watchers, the sign-in state and
// the paired devices; a missing function counts as "nobody".
struct TerminalListAudience {
    // Bus devices holding a file-watch lease on the workspace's directory.
    std::function<std::vector<std::string>(const v1::Workspace&)> watchingDeviceIds;
    // The signed-in user's id, nullopt when nobody is signed in.
    std::function<std::optional<std::string>()> signedInUserId;
    // Device ids of the trusted (paired) devices of that user.
    std::function<std::vector<std::string>(const std::string& userId)> trustedDeviceIds;
    // Whether the user trusts the device at this moment; asked as anything is granted to a
    // device (a stream binding, an attach), so that nothing is granted once its trust has ended.
    // Missing: every device is.
    std::function<bool(const std::string& userId, const std::string& deviceId)> deviceTrusted;
    // This host's device id, the first input of the workspace key.
    std::string hostDeviceId;
};

}  // namespace tamzil::host
