// Where the Apple developer programs the host drives are found: one folder, a setting.
#pragma once

#include <filesystem>
#include <string_view>

namespace tamzil::host {

// The folder of xcrun, open, defaults, osascript and xcode-select:
// TAMZIL_APPLE_TOOLS_DIR when set and not empty, else /usr/bin.
class AppleTools {
public:
    static constexpr const char* folderVariable = "TAMZIL_APPLE_TOOLS_DIR";
    static constexpr const char* defaultFolder = "/usr/bin";

    static std::filesystem::path folder();
    // The program of that name inside the folder.
    static std::filesystem::path program(std::string_view name);
};

}  // namespace tamzil::host
