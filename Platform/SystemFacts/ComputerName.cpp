// Reads the computer's user-visible name from machine-info and its network name from the kernel.
#include "Platform/SystemFacts/ComputerName.hpp"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits.h>

namespace tamzil::platform {
namespace {

constexpr std::string_view blanks = " \t\r";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// One value of an environment file: quotes removed, escapes resolved.
std::string unquoted(std::string_view value) {
    std::string result;
    if (!value.empty() && value.front() == '\'') {
        const auto end = value.find('\'', 1);
        return std::string(value.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    const bool doubleQuoted = !value.empty() && value.front() == '"';
    for (std::size_t i = doubleQuoted ? 1 : 0; i < value.size(); ++i) {
        const char c = value[i];
        if (doubleQuoted && c == '"') break;
        // Inside double quotes only these characters are escaped; elsewhere any is.
        if (c == '\\' && i + 1 < value.size() && (!doubleQuoted || std::string_view("\"\\`$").find(value[i + 1]) != std::string_view::npos)) {
            result += value[++i];
            continue;
        }
        result += c;
    }
    return doubleQuoted ? result : std::string(trimmed(result));
}

}  // namespace

std::optional<std::string> ComputerName::prettyHostNameIn(std::string_view machineInfo) {
    std::optional<std::string> found;
    while (!machineInfo.empty()) {
        const auto end = machineInfo.find('\n');
        const std::string_view line = trimmed(machineInfo.substr(0, end));
        machineInfo = end == std::string_view::npos ? std::string_view() : machineInfo.substr(end + 1);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != "PRETTY_HOSTNAME") continue;
        found = unquoted(trimmed(line.substr(equals + 1)));  // the last assignment wins
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

std::optional<std::string> ComputerName::userVisibleName() {
#ifdef TAMZIL_MACHINE_INFO_SETTING
    const char* configured = std::getenv(machineInfoPathVariable);
    const char* path = configured != nullptr && *configured != '\0' ? configured : defaultMachineInfoPath;
#else
    const char* path = defaultMachineInfoPath;
#endif
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return prettyHostNameIn(text);
}

std::optional<std::string> ComputerName::networkName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return std::nullopt;
    return std::string(name);
}

}  // namespace tamzil::platform
