#include "TamzilBus/BusLogLevel.hpp"

#include <array>

namespace tamzil::bus {
namespace {

constexpr std::array<std::string_view, 4> logLevelNames = {"debug", "info", "warning", "error"};

}  // namespace

std::string_view rawName(BusLogLevel level) { return logLevelNames.at(static_cast<std::size_t>(level)); }

std::optional<BusLogLevel> busLogLevelFromRawName(std::string_view raw) {
    for (std::size_t i = 0; i < logLevelNames.size(); ++i)
        if (logLevelNames[i] == raw) return static_cast<BusLogLevel>(i);
    return std::nullopt;
}

}  // namespace tamzil::bus
