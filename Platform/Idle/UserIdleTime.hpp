// How long the user has left the machine alone, and whether its display sleeps.
#pragma once

#include <optional>

namespace tamzil::platform {

struct IdleReading {
    double idleSeconds = 0;  // since the last input event of any kind
    bool displayAsleep = false;
};

// A source of the user's idle time.
class UserIdleTime {
public:
    virtual ~UserIdleTime() = default;
    // nullopt when the platform has no reading.
    virtual std::optional<IdleReading> read() const = 0;

    // The machine's own source.
    static const UserIdleTime& system();
};

// Linux without a desktop session to ask: there is never a reading.
class NoUserIdleTime final : public UserIdleTime {
public:
    std::optional<IdleReading> read() const override { return std::nullopt; }
};

}  // namespace tamzil::platform
