#pragma once

#include "Platform/Power/IdleSleepInhibitor.hpp"
#include "Platform/Power/SdBus.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::platform {

// An idle inhibitor lock of systemd-logind: held as long as the file
// descriptor that Inhibit("idle", ..., "block") hands back stays open.
class LogindIdleInhibitor final : public IdleSleepInhibitor {
public:
    static constexpr const char* who = "Tamzil Host";

    explicit LogindIdleInhibitor(std::optional<std::string> busAddress = std::nullopt);
    ~LogindIdleInhibitor() override;

    Creation create(std::string_view name) override;
    void release(std::uint32_t id) override;

private:
    std::optional<std::string> busAddress_;
    std::mutex mutex_;
    SdBusPointer bus_;
    std::map<std::uint32_t, int> descriptors_;
    std::uint32_t nextId_ = 1;
};

}  // namespace tamzil::platform
