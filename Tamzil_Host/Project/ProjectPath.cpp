// resolveProjectDirectory: a project folder value checked against its workspace root.
#include "Tamzil_Host/Project/ProjectPath.hpp"

#include "Platform/Text/UnicodeText.hpp"
#include "Tamzil_Host/BusDispatch/RPCError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Project/GitignoreMatcher.hpp"

namespace tamzil::project {

ProjectDirectory resolveProjectDirectory(const std::string& root, std::string_view projectCwd) {
    host::refuseNulByte(projectCwd);
    const std::string base = standardizedPath(root);
    const std::string_view trimmed = platform::UnicodeText::trimWhitespace(projectCwd);
    if (trimmed.empty()) return {base, ""};
    if (trimmed.starts_with('/') || trimmed.starts_with('~')) throw host::RPCError("path must be relative to root");
    const std::string candidate = standardizedPath(base + "/" + std::string(trimmed));
    if (candidate == base) return {base, ""};
    const std::string prefix = base == "/" ? "/" : base + "/";
    if (!candidate.starts_with(prefix)) throw host::RPCError("path is outside the project root");
    std::string relative = candidate.substr(prefix.size());
    if (relative.starts_with("..")) throw host::RPCError("path is outside the project root");
    return {candidate, std::move(relative)};
}

}  // namespace tamzil::project
