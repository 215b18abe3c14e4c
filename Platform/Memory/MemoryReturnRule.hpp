// When the memory the allocator keeps free is handed back: the decision alone, fed one reading per check.
#pragma once

#include "Platform/Memory/FreedMemory.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>

namespace tamzil::platform {

// A trim is due once resident memory stands well above its rest and the allocator holds at
// least as much free, and then only when the process has gone quiet since the last check:
// a burst's end, whatever its calls were (large replies, or small replies with large work
// inside) and whether or not a long call is still waiting. A process that stays busy gets
// its trim after a number of grown checks all the same, so at most once per that many.
// Reuse between bursts (a caller reading the same large file again and again) keeps memory
// where it was and never triggers one. The rest is the lowest resident memory seen since
// the last trim, and after a trim what it left resident, so memory that stays in use is
// never trimmed for again.
class MemoryReturnRule {
public:
    struct Settings {
        std::size_t growthBytes;
        // At most this much processor time since the last check counts as quiet.
        std::chrono::nanoseconds quietProcessorTime;
        // Grown checks after which a trim is due even while the process is busy.
        int checksBeforeBusyReturn;
    };
    // For a check every two seconds: 32 MiB, a twentieth of one core, twenty seconds.
    static constexpr std::chrono::milliseconds hostCheckInterval{2000};
    static constexpr Settings hostSettings{32u * 1024 * 1024, std::chrono::milliseconds(100), 10};
    // The host's settings for checks at another interval: the same share of a core counts as
    // quiet, and a busy process waits as long (a benchmark that checks far more often than the host).
    static Settings hostSettingsEvery(std::chrono::milliseconds interval);

    explicit MemoryReturnRule(Settings settings = hostSettings) : settings_(settings) {}

    // One check's reading: true when the trim is due now. The allocator's free bytes are asked
    // for only once resident memory has grown past its rest.
    bool due(const FreedMemory::Reading& reading, const std::function<std::size_t()>& freeHeldBytes);
    // The trim ran: what it left resident is the new rest.
    void returned(std::size_t residentAfter);

private:
    Settings settings_;
    std::optional<std::size_t> rest_;
    std::chrono::nanoseconds lastProcessorTime_{0};
    int grownChecks_ = 0;
};

}  // namespace tamzil::platform
