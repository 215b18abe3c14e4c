#include "Platform/Files/StandardFolders.hpp"

#include "Platform/SystemFacts/UserAccount.hpp"

#include <cstdlib>
#include <stdexcept>

namespace tamzil::platform {
namespace {

constexpr const char* hostFolderName = "tamzil-host";

}  // namespace

std::filesystem::path StandardFolders::home() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const auto& account = UserAccount::current(); !account.home.empty()) return account.home;
    throw std::runtime_error("cannot find the home folder");
}

std::filesystem::path StandardFolders::xdgFolder(const char* variable, const char* fallbackBelowHome) {
    // The XDG rules ignore relative paths in these variables.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/')
        return std::filesystem::path(value) / hostFolderName;
    return home() / fallbackBelowHome / hostFolderName;
}

std::filesystem::path StandardFolders::applicationSupport() { return xdgFolder("XDG_DATA_HOME", ".local/share"); }
std::filesystem::path StandardFolders::caches() { return xdgFolder("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path StandardFolders::configuration() { return xdgFolder("XDG_CONFIG_HOME", ".config"); }

}  // namespace tamzil::platform
