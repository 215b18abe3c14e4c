// resolveWorkspaceCwd: the workspace directory check shared by the workspace-bound families, in place or on a disk-work thread.
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"

#include <system_error>

namespace tamzil::host {

namespace {

// Like a file URL's standardized path: "." and ".." resolved, no trailing separator.
std::filesystem::path standardized(std::string_view absolute) {
    std::string text = std::filesystem::path(absolute).lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return std::filesystem::path(text);
}

// What needs no disk: the text's own checks, then its standardized path.
std::filesystem::path lexicalWorkspaceCwd(std::string_view cwd) {
    using bus::BusErrorCode;
    refuseNulByte(cwd);
    const std::string_view trimmed = platform::UnicodeText::trimWhitespace(cwd);
    if (trimmed.empty()) throw BrokerError::application("workspace cwd is required", BusErrorCode::invalidArgument);
    if (trimmed.starts_with("local://repo"))
        throw BrokerError::application("local://repo workspaces are served only by the iOS device",
                                       BusErrorCode::invalidArgument);
    if (!trimmed.starts_with('/'))
        throw BrokerError::application("workspace cwd must be an absolute path", BusErrorCode::invalidArgument);
    return standardized(trimmed);
}

// The stat: an existing directory, or a symbolic link to one.
void requireWorkspaceDirectory(const std::filesystem::path& path) {
    using bus::BusErrorCode;
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status))
        throw BrokerError::application("workspace cwd does not exist: " + path.string(), BusErrorCode::notFound);
    if (!std::filesystem::is_directory(status))
        throw BrokerError::application("workspace cwd is not a directory: " + path.string(),
                                       BusErrorCode::invalidArgument);
}

// Whether inner is folder or below it, both already resolved: by whole components, so
// "/t/turn-10" is not below "/t/turn-1".
bool isAtOrBelow(const std::filesystem::path& inner, const std::filesystem::path& folder) {
    auto in = inner.begin();
    for (auto part = folder.begin(); part != folder.end(); ++part, ++in) {
        if (part->empty()) continue;  // a trailing separator's empty last element
        if (in == inner.end() || *in != *part) return false;
    }
    return true;
}

// The bounded step of a confined call: the workspace's check, then both folders with links followed.
bool resolvesWithin(const std::filesystem::path& workspace, const std::filesystem::path& folder) {
    requireWorkspaceDirectory(workspace);
    std::error_code error;
    const auto resolvedWorkspace = std::filesystem::canonical(workspace, error);
    if (error) return false;
    const auto resolvedFolder = std::filesystem::canonical(folder, error);
    if (error) return false;
    return isAtOrBelow(resolvedWorkspace, resolvedFolder);
}

}  // namespace

void refuseNulByte(std::string_view path) {
    if (path.find('\0') != std::string_view::npos)
        throw BrokerError::application("path must not contain a NUL byte", bus::BusErrorCode::invalidArgument);
}

std::filesystem::path resolveWorkspaceCwd(std::string_view cwd) {
    std::filesystem::path path = lexicalWorkspaceCwd(cwd);
    requireWorkspaceDirectory(path);
    return path;
}

boost::asio::awaitable<std::filesystem::path> resolveWorkspaceCwd(DiskWorkRunner& runner, std::string cwd,
                                                                  WorkStartBy startBy) {
    std::filesystem::path path = lexicalWorkspaceCwd(cwd);
    const DiskStep step{path.string(), path.string(), workspaceCheckBound};
    auto check = [path] { requireWorkspaceDirectory(path); };
    co_await runner.run(step, std::move(check), startBy);
    co_return path;
}

}  // namespace tamzil::host

namespace tamzil::host {

boost::asio::awaitable<std::optional<std::filesystem::path>> resolveWorkspaceCwdWithin(DiskWorkRunner& runner,
                                                                                       std::string cwd, std::string folder,
                                                                                       WorkStartBy startBy) {
    std::filesystem::path path = lexicalWorkspaceCwd(cwd);
    if (!folder.starts_with('/')) co_return std::nullopt;
    const std::filesystem::path within = standardized(folder);
    const DiskStep step{path.string(), path.string(), workspaceCheckBound};
    auto check = [path, within] { return resolvesWithin(path, within); };
    const bool inside = co_await runner.run(step, std::move(check), startBy);
    if (!inside) co_return std::nullopt;
    co_return path;
}

}  // namespace tamzil::host
