// The check that turns a request's workspace directory into an existing, absolute folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace tamzil::host {

// Trims blanks (not line breaks), refuses empty, "local://repo…" and relative
// values, standardizes the path lexically and requires an existing directory
// (a symbolic link to one counts). Throws BrokerError::application.
std::filesystem::path resolveWorkspaceCwd(std::string_view cwd);

}  // namespace tamzil::host
