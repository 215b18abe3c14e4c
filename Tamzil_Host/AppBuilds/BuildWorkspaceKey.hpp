// The key that groups the builds of one workspace folder: a slug of its name and a hash of its path.
#pragma once

#include <filesystem>
#include <string>

namespace tamzil::host {

// "<slug>-<8 hex digits>": the folder's last component lower-cased with every
// character that is neither a letter nor a number made "-", then the low 32 bits
// of the 64-bit FNV-1a hash of the standardized path's UTF-8 bytes.
std::string buildWorkspaceKey(const std::filesystem::path& root);

// The path lexically standardized, without a trailing separator.
std::filesystem::path standardizedBuildPath(const std::filesystem::path& path);

}  // namespace tamzil::host
