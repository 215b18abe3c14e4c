// The check that turns a request's workspace directory into an existing, absolute folder.
#pragma once

#include "Tamzil_Host/Processes/BlockingWork.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::host {

class DiskWorkRunner;

// Trims blanks (not line breaks), refuses empty, "local://repo…" and relative
// values and NUL bytes, standardizes the path lexically and requires an existing directory
// (a symbolic link to one counts). Throws BrokerError::application.
std::filesystem::path resolveWorkspaceCwd(std::string_view cwd);

// How long the folder's stat may take before its call is answered with the folder's path.
inline constexpr std::chrono::milliseconds workspaceCheckBound{10'000};

// The same check with its stat on one of the runner's threads, within workspaceCheckBound:
// a workspace on a disk that does not answer costs only the calls on it, answered at the
// bound with an error that names the folder. What needs no disk is refused at once.
boost::asio::awaitable<std::filesystem::path> resolveWorkspaceCwd(DiskWorkRunner& runner, std::string cwd,
                                                                  WorkStartBy startBy = std::nullopt);

// The same check for a call confined to a folder (an agent's call, to its turn's): in the same
// bounded step both folders are resolved with their links followed, and the workspace is kept
// only when it is that folder or lies below it, compared component by component. nullopt when
// it lies elsewhere (a link inside the folder that leads out of it included), or when the
// folder itself is gone; the other refusals throw as above.
boost::asio::awaitable<std::optional<std::filesystem::path>> resolveWorkspaceCwdWithin(
    DiskWorkRunner& runner, std::string cwd, std::string folder, WorkStartBy startBy = std::nullopt);

// Every path taken from a request passes here first: the system ends a path at
// its first NUL byte, so a check on the whole text would not judge the path
// acted on. Throws BrokerError::application "path must not contain a NUL byte"
// (invalid argument).
void refuseNulByte(std::string_view path);

}  // namespace tamzil::host
