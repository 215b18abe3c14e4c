#pragma once

#include "TamzilBus/BusConnectionConfig.hpp"
#include "TamzilBus/NatsClient.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <boost/uuid/uuid.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small helpers the parts of BusConnection share.
namespace tamzil::bus::BusConnectionSupport {

boost::uuids::uuid newId();
// A new random UUID in its 36-character upper-case form.
std::string newUpperUuid();

// Absent or empty headers give none; a name the client refuses, or a value that
// cannot travel in a header block (a line break in it), is left out.
std::optional<NatsHeaders> convertHeaders(const std::optional<BusOutgoingHeaders>& headers);

// A duration for timers, clamped so that huge or negative values stay valid.
boost::asio::steady_timer::duration timerDuration(std::chrono::duration<double> seconds);

// Whole milliseconds, truncated toward zero.
std::int64_t wholeMilliseconds(std::chrono::duration<double> elapsed);
std::string decimal(std::int64_t value);
std::string fixed(double value, int decimals);
std::string boolText(bool value);

inline boost::system::system_error cancellationError() {
    return boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace tamzil::bus::BusConnectionSupport
