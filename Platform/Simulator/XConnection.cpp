// XConnection: process-wide Xlib handlers that count and mark instead of exiting, and one watchdog that cuts hung calls.
#include "Platform/Simulator/XConnection.hpp"

#include "Platform/Threads/UnfilteredThreads.hpp"

#include "Platform/Simulator/XMacroBegin.hpp"

#include <X11/Xlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

namespace tamzil::platform {

using XConnectionClock = std::chrono::steady_clock;

struct XConnection::State {
    int fd = -1;
    std::atomic<bool> broken{false};
    // When it broke, in steady-clock ticks.
    std::atomic<XConnectionClock::rep> brokenAt{0};
    std::atomic<unsigned> errors{0};

    void markBroken() {
        if (!broken.exchange(true)) brokenAt = XConnectionClock::now().time_since_epoch().count();
    }
    // Guarded by the registry's lock.
    std::optional<XConnectionClock::time_point> deadline;
    int boundedDepth = 0;
};

namespace {

// Opens still waiting for a display that does not answer; past this many, opening fails at once.
constexpr int xMaxOpensInFlight = 4;

class XConnectionRegistry {
public:
    std::shared_ptr<XConnection::State> add(Display* display) {
        auto state = std::make_shared<XConnection::State>();
        state->fd = ConnectionNumber(display);
        std::lock_guard guard(lock_);
        states_[display] = state;
        return state;
    }
    void remove(Display* display, const std::shared_ptr<XConnection::State>& state) {
        std::lock_guard guard(lock_);
        const auto found = states_.find(display);
        if (found != states_.end() && found->second == state) states_.erase(found);
    }
    std::shared_ptr<XConnection::State> find(Display* display) {
        std::lock_guard guard(lock_);
        const auto found = states_.find(display);
        return found == states_.end() ? nullptr : found->second;
    }
    void arm(XConnection::State& state, std::chrono::milliseconds limit) {
        {
            std::lock_guard guard(lock_);
            if (state.boundedDepth++ == 0) state.deadline = XConnectionClock::now() + limit;
            if (!watchdog_.joinable()) watchdog_ = std::thread([this] { watch(); });
        }
        changed_.notify_all();
    }
    void disarm(XConnection::State& state) {
        std::lock_guard guard(lock_);
        if (--state.boundedDepth == 0) state.deadline.reset();
    }

    std::atomic<int> opensInFlight{0};
    std::atomic<XErrorHandler> chainedError{nullptr};
    std::atomic<XIOErrorHandler> chainedIoError{nullptr};

private:
    // A call past its deadline has its socket shut down: Xlib's wait ends in an I/O error.
    // The descriptor cannot be closed meanwhile: a connection closes only after disarming.
    void watch() {
        std::unique_lock guard(lock_);
        for (;;) {
            const auto now = XConnectionClock::now();
            std::optional<XConnectionClock::time_point> next;
            for (auto& [display, state] : states_) {
                if (!state->deadline) continue;
                if (*state->deadline <= now) {
                    state->deadline.reset();
                    state->markBroken();
                    ::shutdown(state->fd, SHUT_RDWR);
                    continue;
                }
                if (!next || *state->deadline < *next) next = state->deadline;
            }
            if (next)
                changed_.wait_until(guard, *next);
            else
                changed_.wait(guard);
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    std::unordered_map<Display*, std::shared_ptr<XConnection::State>> states_;
    std::thread watchdog_;
};

// Never destroyed, like its watchdog: calls on the device-call threads may still run while the process exits.
XConnectionRegistry& xConnections() {
    static auto* registry = new XConnectionRegistry;
    return *registry;
}

int xConnectionError(Display* display, XErrorEvent* event) {
    if (const auto state = xConnections().find(display)) {
        ++state->errors;
        return 0;
    }
    const auto chained = xConnections().chainedError.load();
    return chained ? chained(display, event) : 0;
}

void xAbandonOpenHere();

int xConnectionIoError(Display* display) {
    if (const auto state = xConnections().find(display)) {
        state->markBroken();
        return 0;
    }
    // Inside XOpenDisplay, before its exit handler can be ours: returning would end the process.
    xAbandonOpenHere();
    const auto chained = xConnections().chainedIoError.load();
    return chained ? chained(display) : 0;
}

// Called instead of exit() after an I/O error on one of ours: Xlib then fails every later call.
void xConnectionIoExit(Display* display, void*) {
    if (const auto state = xConnections().find(display)) state->markBroken();
}

// Put back each time a connection opens, in case a toolkit replaced them; others' displays keep their handlers.
void xInstallHandlers() {
    static std::mutex installing;
    std::lock_guard guard(installing);
    auto& registry = xConnections();
    if (const auto previous = XSetErrorHandler(xConnectionError); previous != xConnectionError)
        registry.chainedError = previous;
    if (const auto previous = XSetIOErrorHandler(xConnectionIoError); previous != xConnectionIoError)
        registry.chainedIoError = previous;
}

void xCloseConnection(Display* display, const std::shared_ptr<XConnection::State>& state) {
    auto& registry = xConnections();
    if (!state->broken) {
        registry.arm(*state, XConnection::callLimit);
        XSync(display, False);
        registry.disarm(*state);
    }
    XCloseDisplay(display);
    registry.remove(display, state);
}

struct XOpening {
    std::mutex lock;
    std::condition_variable done;
    Display* display = nullptr;
    std::shared_ptr<XConnection::State> state;
    bool finished = false;
    bool abandoned = false;
};

// The open this thread is inside of, if any.
thread_local XOpening* openingHere = nullptr;

// A display lost inside XOpenDisplay (after its greeting, while Xlib's open asks its first
// questions) reaches the I/O error handler with no way back that does not exit: the open is
// answered failed and this thread stays parked, holding only the display that broke.
void xAbandonOpenHere() {
    XOpening* const opening = openingHere;
    if (opening == nullptr) return;
    openingHere = nullptr;
    {
        std::lock_guard guard(opening->lock);
        --xConnections().opensInFlight;
        opening->finished = true;
    }
    opening->done.notify_all();
    for (;;) ::pause();
}

// XOpenDisplay waits for the server's greeting without a limit, holding Xlib's process-wide
// lock meanwhile, which setting the handlers takes too: both run on a thread of their own, and
// a connection that comes after the caller gave up is closed there.
void xOpenFor(std::shared_ptr<XOpening> opening, std::string name) {
    xInstallHandlers();
    openingHere = opening.get();
    Display* display = XOpenDisplay(name.c_str());
    openingHere = nullptr;
    std::shared_ptr<XConnection::State> state;
    if (display) {
        state = xConnections().add(display);
        XSetIOErrorExitHandler(display, xConnectionIoExit, nullptr);
    }
    std::unique_lock guard(opening->lock);
    --xConnections().opensInFlight;
    if (opening->abandoned) {
        guard.unlock();
        if (display) xCloseConnection(display, state);
        return;
    }
    opening->display = display;
    opening->state = std::move(state);
    opening->finished = true;
    opening->done.notify_all();
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::string& name, std::chrono::milliseconds limit) {
    if (name.empty()) return nullptr;
    auto& registry = xConnections();
    if (registry.opensInFlight.fetch_add(1) >= xMaxOpensInFlight) {
        --registry.opensInFlight;
        return nullptr;
    }
    auto opening = std::make_shared<XOpening>();
    // Xlib reads the display's authority file (~/.Xauthority) as it opens: a thread of its own,
    // bounded by the caller's limit, without the disk call filter of a loop that asks.
    UnfilteredThreads::start([opening, name] { xOpenFor(opening, name); }).detach();
    std::unique_lock guard(opening->lock);
    if (!opening->done.wait_for(guard, limit, [&] { return opening->finished; })) {
        opening->abandoned = true;
        return nullptr;
    }
    if (!opening->display) return nullptr;
    return std::unique_ptr<XConnection>(new XConnection(opening->display, std::move(opening->state)));
}

int XConnection::opensWaiting() { return xConnections().opensInFlight; }

XConnection::~XConnection() { xCloseConnection(static_cast<Display*>(display_), state_); }

bool XConnection::broken() const { return state_->broken; }

std::chrono::steady_clock::time_point XConnection::brokenAt() const {
    return XConnectionClock::time_point(XConnectionClock::duration(state_->brokenAt.load()));
}

unsigned XConnection::takeErrors() { return state_->errors.exchange(0); }

XConnection::BoundedCalls XConnection::bounded(std::chrono::milliseconds limit) {
    xConnections().arm(*state_, limit);
    return BoundedCalls(*this);
}

XConnection::BoundedCalls::~BoundedCalls() { xConnections().disarm(*connection_.state_); }

}  // namespace tamzil::platform

#include "Platform/Simulator/XMacroEnd.hpp"
