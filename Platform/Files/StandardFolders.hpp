#pragma once

#include <filesystem>

namespace tamzil::platform {

// The per-user folders the host keeps its files in, following the XDG base
// directory rules. Each call reads the environment anew.
class StandardFolders {
public:
    static std::filesystem::path home();
    // $XDG_DATA_HOME/tamzil-host, default ~/.local/share/tamzil-host.
    static std::filesystem::path applicationSupport();
    // $XDG_CACHE_HOME/tamzil-host, default ~/.cache/tamzil-host.
    static std::filesystem::path caches();
    // $XDG_CONFIG_HOME/tamzil-host, default ~/.config/tamzil-host.
    static std::filesystem::path configuration();

private:
    static std::filesystem::path xdgFolder(const char* variable, const char* fallbackBelowHome);
};

}  // namespace tamzil::platform
