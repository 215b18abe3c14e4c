// The check that turns a request's workspace directory into an existing, absolute folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace tamzil::host {

// Trims blanks (not line breaks), refuses empty, "local://repo…" and relative
// values and NUL bytes, standardizes the path lexically and requires an existing directory
// (a symbolic link to one counts). Throws BrokerError::application.
std::filesystem::path resolveWorkspaceCwd(std::string_view cwd);

// Every path taken from a request passes here first: the system ends a path at
// its first NUL byte, so a check on the whole text would not judge the path
// acted on. Throws BrokerError::application "path must not contain a NUL byte"
// (invalid argument).
void refuseNulByte(std::string_view path);

}  // namespace tamzil::host
