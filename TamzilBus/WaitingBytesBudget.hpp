// The one byte budget for what waiting calls gather before their replies exist, and one call's charge on it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace tamzil::bus {

// A waiting call (a loopback or preview fetch, a command run) gathers its answer for as long as
// its peer or child takes: a body trickling in, a run's output. The waiting lane's places bound
// how many such calls run at once; this bounds what they hold together. Each call charges the
// bytes it holds as they come (before it reads the next piece, the storage that piece needs);
// a charge that does not fit is refused, and the call is answered UNAVAILABLE with refusalText
// and gives back all it held. Refusing rather than waiting: calls waiting for each other's
// bytes would all hold theirs until their time-outs.
//
// A class guarded by one lock: charges come from any call's task.
class WaitingBytesBudget {
public:
    // Twenty preview fetches of 7 MiB, or as many loopback fetch bodies of the reply limit, at
    // once; under a memory limit less (BusMemoryBudgets).
    static constexpr std::size_t defaultLimitBytes = 160u * 1024 * 1024;
    // What a gatherer reads at most per step and charges before it reads.
    static constexpr std::size_t pieceBytes = 64u * 1024;
    static constexpr const char* refusalText =
        "host busy: waiting calls hold too many bytes; try again shortly";

    explicit WaitingBytesBudget(std::size_t limitBytes = defaultLimitBytes) : limitBytes_(limitBytes) {}

    // False, charging nothing, when the bytes do not fit beside what is held.
    bool tryCharge(std::size_t bytes);
    void release(std::size_t bytes);

    std::size_t limitBytes() const { return limitBytes_; }
    std::size_t heldBytes() const;
    // The most held at once since the budget was made.
    std::size_t highWaterBytes() const;

private:
    const std::size_t limitBytes_;
    mutable std::mutex mutex_;
    std::size_t heldBytes_ = 0;
    std::size_t highWaterBytes_ = 0;
};

// One call's charge: what it holds now, given back as it ends. Without a budget (a call on the
// loopback lane, a service used directly) it charges nothing and refuses nothing.
class WaitingBytesCharge {
public:
    WaitingBytesCharge() = default;
    explicit WaitingBytesCharge(std::shared_ptr<WaitingBytesBudget> budget) : budget_(std::move(budget)) {}
    ~WaitingBytesCharge() { hold(0); }
    WaitingBytesCharge(const WaitingBytesCharge&) = delete;
    WaitingBytesCharge& operator=(const WaitingBytesCharge&) = delete;

    // Holds at least the bytes from now on; throws BusError UNAVAILABLE (refusalText) when the
    // rest does not fit, holding what it held before.
    void holdAtLeast(std::size_t bytes);
    // Holds the bytes, giving back any beyond them; refuses as holdAtLeast does.
    void hold(std::size_t bytes);
    // Room in a text being gathered for more bytes, charged before they come: its storage grows
    // by half (at least by what is asked), and while the old storage moves into the new one both
    // are held. From then on it holds the text's storage and besides (a read buffer) at least.
    void makeRoom(std::string& text, std::size_t more, std::size_t besides = 0);
    std::size_t held() const { return held_; }

private:
    std::shared_ptr<WaitingBytesBudget> budget_;
    std::size_t held_ = 0;
};

}  // namespace tamzil::bus
