// A block lock of systemd-logind on lid-switch handling and sleep, for the power helper.
#pragma once

#include "Platform/Power/SdBus.hpp"

#include <optional>
#include <stdexcept>
#include <string>

namespace tamzil::platform {

// Keeps the machine from sleeping, lid closed or not, while a lock is held:
// logind's Inhibit("handle-lid-switch:sleep", ..., "block") hands back a file
// descriptor, and the lock lasts as long as it stays open. It ends with the
// process at the latest, so the setting never outlives its holder.
class LogindSleepInhibitor {
public:
    static constexpr const char* what = "handle-lid-switch:sleep";
    static constexpr const char* who = "Tamzil Host power helper";
    static constexpr const char* why = "Keeping the machine awake with its lid closed while the host asks";

    // logind could not be reached at all.
    class Unreachable : public std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    // logind answered the request with an error.
    class Refused : public std::runtime_error {
    public:
        Refused(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
        // The error number of the failure (positive).
        int status() const { return status_; }

    private:
        int status_;
    };

    explicit LogindSleepInhibitor(std::optional<std::string> busAddress = std::nullopt);
    ~LogindSleepInhibitor();
    LogindSleepInhibitor(const LogindSleepInhibitor&) = delete;
    LogindSleepInhibitor& operator=(const LogindSleepInhibitor&) = delete;

    // Takes a fresh lock; a lock already held is let go only once the new one
    // is held, so there is no gap. Throws Unreachable or Refused.
    void hold();
    // Lets the held lock go; nothing when none is held.
    void release();
    bool holding() const { return descriptor_ >= 0; }

private:
    std::optional<std::string> busAddress_;
    SdBusPointer bus_;
    int descriptor_ = -1;
};

}  // namespace tamzil::platform
