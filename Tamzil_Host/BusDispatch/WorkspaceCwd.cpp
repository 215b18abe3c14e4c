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
