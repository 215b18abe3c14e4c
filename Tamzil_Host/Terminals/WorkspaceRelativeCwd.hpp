// The directory inside a workspace that a terminal or command run starts in.
#pragma once

#include <filesystem>
#include <string_view>

namespace tamzil::host {

// Trims blanks and tabs; empty gives the root; "/…" and "~…" fail with "cwd
// must be workspace-relative"; a result outside the root fails with "cwd
// escapes workspace root" (both BrokerError, invalidArgument).
std::filesystem::path resolveSessionCwd(const std::filesystem::path& root, std::string_view requested);

// The workspace directory check followed by resolveSessionCwd.
std::filesystem::path resolveRelativeCwd(std::string_view workspaceCwd, std::string_view requested);

}  // namespace tamzil::host
