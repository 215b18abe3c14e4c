// Where a request's project folder lies inside its workspace, under the workspace path rules.
#pragma once

#include <string>
#include <string_view>

namespace tamzil::project {

struct ProjectDirectory {
    std::string absolute;  // standardized
    std::string relative;  // below the workspace root; empty for the root itself
};

// A blank value or "." is the root. A value beginning with "/" or "~" fails
// with "path must be relative to root", one that leaves the root with "path is
// outside the project root" (both RPCError, as the file service's path rules).
ProjectDirectory resolveProjectDirectory(const std::string& root, std::string_view projectCwd);

}  // namespace tamzil::project
