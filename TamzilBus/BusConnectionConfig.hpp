#pragma once

#include "TamzilBus/BusAudience.hpp"
#include "TamzilBus/BusLogLevel.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tamzil::bus {

// Metadata of one log line: texts, numbers in decimal.
using BusLogMetadata = std::map<std::string, std::string>;
// The sink of every log line of the bus layer; may be called from any thread.
using BusLogFunction = std::function<void(BusLogLevel, const std::string& message, const BusLogMetadata& metadata)>;
// Gives the access token; the flag asks for a fresh one.
using BusTokenProvider = std::function<boost::asio::awaitable<std::string>(bool forceRefresh)>;
// Headers of an outgoing message: one value per name.
using BusOutgoingHeaders = std::map<std::string, std::string, std::less<>>;

struct BusConnectionConfig {
    // The bus server's address; its scheme decides whether TLS is used.
    std::string url;
    // Display name of this client; the connection neither sends nor reads it.
    std::string name;
    std::string userId;
    // Sent as the user name; written into most log lines.
    std::string deviceId;
    BusTokenProvider tokenProvider;
    // Prefix of reply inboxes; "_INBOX." and the user's subject token when absent.
    std::optional<std::string> inboxPrefix;
    // Seconds between the client's pings to the server.
    double pingInterval = 30;
    // What frames held in the durable lane may weigh (their texts and a fixed cost each) while no
    // stream takes them; past it the oldest waiting frames are dropped. Tests set it small.
    std::size_t durableHeldBudgetBytes = 16u * 1024 * 1024;
    // Whether a frame made for an audience may still go, asked as it leaves a lane; unset, every frame goes.
    BusAudienceCheck audienceCheck;
    BusLogFunction log;
};

}  // namespace tamzil::bus
