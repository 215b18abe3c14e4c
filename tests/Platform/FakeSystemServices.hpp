#pragma once

#include "Platform/Power/SdBus.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamzil::testing {

// logind and systemd as far as the host's platform layers use them, served on
// one connection to a test bus under their well-known names. Every bus call
// runs on the fake's own thread; the test reads what it saw through the
// accessors and waits on them with a deadline.
class FakeSystemServices {
public:
    static constexpr std::chrono::seconds deadline{30};

    struct InhibitRequest {
        std::string what, who, why, mode;
    };
    struct EnableRequest {
        std::vector<std::string> units;
        bool runtime = false;
        bool force = false;
    };
    struct BusErrorReply {
        std::string name, message;
    };

    explicit FakeSystemServices(const std::string& busAddress);
    ~FakeSystemServices();
    FakeSystemServices(const FakeSystemServices&) = delete;
    FakeSystemServices& operator=(const FakeSystemServices&) = delete;

    // logind: the next Inhibit is answered with this error.
    void failNextInhibit(BusErrorReply error);
    std::vector<InhibitRequest> inhibitRequests() const;
    // Inhibitor locks whose descriptor is still open somewhere outside the fake.
    std::size_t heldLocks() const;
    bool waitForHeldLocks(std::size_t count) const;
    void emitPrepareForSleep(bool start);

    // systemd: units without a state are unknown to it.
    void setUnitFileState(const std::string& unit, const std::string& state);
    void refuseEnable(BusErrorReply error);
    std::vector<EnableRequest> enableRequests() const;

private:
    static int onInhibit(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onGetUnitFileState(sd_bus_message* message, void* self, sd_bus_error* error);
    static int onEnableUnitFiles(sd_bus_message* message, void* self, sd_bus_error* error);

    void serve();
    void pollOnce();
    void noticeClosedLocks(const std::vector<int>& hungUp);
    void runOnBusThread(std::function<void()> task);

    platform::SdBusPointer bus_;
    sd_bus_slot* logindObject_ = nullptr;
    sd_bus_slot* systemdObject_ = nullptr;
    int wakeFd_ = -1;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::vector<std::function<void()>> tasks_;
    std::optional<BusErrorReply> inhibitFailure_;
    std::vector<InhibitRequest> inhibitRequests_;
    std::vector<int> lockReadEnds_;
    std::map<std::string, std::string> unitStates_;
    std::optional<BusErrorReply> enableFailure_;
    std::vector<EnableRequest> enableRequests_;

    std::thread thread_;
};

}  // namespace tamzil::testing
