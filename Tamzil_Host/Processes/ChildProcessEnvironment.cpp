// Builds the environment of the host's child programs.
#include "Tamzil_Host/Processes/ChildProcessEnvironment.hpp"

#include "Platform/SystemFacts/UserAccount.hpp"
#include "Tamzil_Host/Processes/HostInstance.hpp"

#include <set>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tamzil::host {

EnvironmentMap hostEnvironment() {
    EnvironmentMap result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        result.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return result;
}

const std::string& homeDirectoryPath() {
    static const std::string home = [] {
        const auto& account = platform::UserAccount::current();
        return account.home.empty() ? std::string("/") : account.home;
    }();
    return home;
}

EnvironmentMap childProcessEnvironment(EnvironmentMap inherited, const std::string& homeDirectory) {
    const auto home = inherited.find("HOME");
    const std::string prefix = home != inherited.end() ? home->second : homeDirectory;
    std::vector<std::string> entries{
        prefix + "/.local/bin", prefix + "/.npm-global/bin", prefix + "/.bun/bin", prefix + "/.cargo/bin",
        "/opt/homebrew/bin",    "/opt/homebrew/sbin",        "/usr/local/bin",     "/usr/local/sbin",
        "/usr/bin",             "/bin",                      "/usr/sbin",          "/sbin",
    };
    if (const auto path = inherited.find("PATH"); path != inherited.end()) {
        std::size_t start = 0;
        while (start <= path->second.size()) {
            auto end = path->second.find(':', start);
            if (end == std::string::npos) end = path->second.size();
            if (end > start) entries.push_back(path->second.substr(start, end - start));
            start = end + 1;
        }
    }
    std::set<std::string> seen;
    std::string joined;
    for (const auto& entry : entries) {
        if (!seen.insert(entry).second) continue;
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    inherited["PATH"] = joined;
    if (home == inherited.end()) inherited["HOME"] = prefix;
    // This host's id, over one the host inherited from another host that started it: the quit
    // ends what carries it, and no other host's quit reaches it.
    inherited[HostInstance::variable] = HostInstance::id();
    return inherited;
}

EnvironmentMap childProcessEnvironment() {
    return childProcessEnvironment(hostEnvironment(), homeDirectoryPath());
}

}  // namespace tamzil::host
