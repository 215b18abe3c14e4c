// The directory inside a workspace that a terminal or command run starts in.
#pragma once

#include "Tamzil_Host/Processes/BlockingWork.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace tamzil::host {

class DiskWorkRunner;

// Trims blanks and tabs; empty gives the root; "/…" and "~…" fail with "cwd
// must be workspace-relative"; a result outside the root fails with "cwd
// escapes workspace root" (both BrokerError, invalidArgument).
std::filesystem::path resolveSessionCwd(const std::filesystem::path& root, std::string_view requested);

// The workspace directory check followed by resolveSessionCwd.
std::filesystem::path resolveRelativeCwd(std::string_view workspaceCwd, std::string_view requested);
// The same, with the workspace check on the runner within its bound.
boost::asio::awaitable<std::filesystem::path> resolveRelativeCwd(DiskWorkRunner& runner, std::string workspaceCwd,
                                                                 std::string requested, WorkStartBy startBy = std::nullopt);

}  // namespace tamzil::host
