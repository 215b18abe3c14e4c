#include "TamzilBus/BusClientType.hpp"

#include <array>
#include <utility>

namespace tamzil::bus {
namespace {

constexpr std::array<std::pair<BusClientType, std::string_view>, 5> clientTypeNames = {{
    {BusClientType::user, "user"},
    {BusClientType::host, "host"},
    {BusClientType::sandbox, "sandbox"},
    {BusClientType::service, "service"},
    {BusClientType::browser, "browser"},
}};

}  // namespace

std::string_view rawName(BusClientType type) {
    for (const auto& [value, name] : clientTypeNames)
        if (value == type) return name;
    return {};
}

std::optional<BusClientType> busClientTypeFromRawName(std::string_view raw) {
    for (const auto& [value, name] : clientTypeNames)
        if (name == raw) return value;
    return std::nullopt;
}

}  // namespace tamzil::bus
