// Resolves a workspace-relative directory and keeps it inside the workspace root.
#include "Tamzil_Host/Terminals/WorkspaceRelativeCwd.hpp"

#include "Tamzil_Host/BusDispatch/BrokerError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"

#include <string>

namespace tamzil::host {

namespace {

std::string_view trimBlanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string standardized(const std::filesystem::path& path) {
    auto text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::filesystem::path resolveSessionCwd(const std::filesystem::path& root, std::string_view requested) {
    refuseNulByte(requested);
    const auto trimmed = trimBlanks(requested);
    if (trimmed.empty()) return root;
    if (trimmed.front() == '/' || trimmed.front() == '~')
        throw BrokerError::application("cwd must be workspace-relative", bus::BusErrorCode::invalidArgument);
    const auto rootText = standardized(root);
    const auto candidate = standardized(root / std::string(trimmed));
    if (candidate == rootText || candidate.rfind(rootText == "/" ? "/" : rootText + "/", 0) == 0) return candidate;
    throw BrokerError::application("cwd escapes workspace root", bus::BusErrorCode::invalidArgument);
}

std::filesystem::path resolveRelativeCwd(std::string_view workspaceCwd, std::string_view requested) {
    return resolveSessionCwd(resolveWorkspaceCwd(workspaceCwd), requested);
}

boost::asio::awaitable<std::filesystem::path> resolveRelativeCwd(DiskWorkRunner& runner, std::string workspaceCwd,
                                                                 std::string requested, WorkStartBy startBy) {
    const auto root = co_await resolveWorkspaceCwd(runner, std::move(workspaceCwd), startBy);
    co_return resolveSessionCwd(root, requested);
}

}  // namespace tamzil::host
