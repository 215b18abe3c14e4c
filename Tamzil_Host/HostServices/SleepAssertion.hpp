#pragma once

#include "Platform/Power/IdleSleepInhibitor.hpp"
#include "Tamzil_Host/HostServices/RemoteLogger.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tamzil::host {

// Keeps the machine from idle-sleeping while at least one piece of remote work
// holds it: one system inhibition for all holders, created by the first hold
// and released with the last.
class SleepAssertion {
public:
    static constexpr const char* assertionType = "PreventUserIdleSystemSleep";
    static constexpr const char* namePrefix = "Tamzil: ";

    struct Hold {
        std::string id;
        std::string reason;
        std::optional<std::string> path;
    };

    // The holder's handle: releasing it, or dropping the last reference, ends the hold once.
    class Token {
    public:
        Token(SleepAssertion& owner, std::string id) : owner_(owner), id_(std::move(id)) {}
        ~Token() { release(); }
        Token(const Token&) = delete;
        Token& operator=(const Token&) = delete;

        void release();
        const std::string& id() const { return id_; }

    private:
        SleepAssertion& owner_;
        std::string id_;
        std::mutex mutex_;
        bool released_ = false;
    };

    // Told of the first hold that created the inhibition and of the last release.
    struct Listener {
        std::function<void()> assertionHeld;
        std::function<void()> assertionReleased;
    };

    SleepAssertion(std::unique_ptr<platform::IdleSleepInhibitor> inhibitor, RemoteLogger& logger, Listener listener);
    // The process-wide assertion: a logind idle inhibitor when the system bus
    // offers logind, else a stand-in that only records; it drives the lid
    // stay-awake client.
    static SleepAssertion& shared();

    // Never fails: a failed inhibition is logged and the token holds nothing.
    std::shared_ptr<Token> acquire(std::string reason, std::optional<std::string> path = std::nullopt);
    // Ends the hold with this id; an unknown id is ignored.
    void release(const std::string& id);

    std::uint32_t assertionId() const;
    std::vector<Hold> holds() const;

private:
    std::unique_ptr<platform::IdleSleepInhibitor> inhibitor_;
    RemoteLogger& logger_;
    Listener listener_;
    mutable std::mutex mutex_;
    std::uint32_t assertionId_ = 0;
    std::vector<Hold> holds_;
};

}  // namespace tamzil::host
