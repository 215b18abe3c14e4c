// One connection to an X display that a display going away or hanging can never take the process down with.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tamzil::platform {

// Xlib ends the process on an I/O error or an unhandled protocol error, and waits for a
// reply without a limit. For connections opened here, errors are counted instead and an
// I/O error marks the connection broken: each call then fails at once, and the owner
// opens a new connection. Calls made inside `bounded` end by their limit: past it the
// connection is cut (and so broken). Anyone may call from any thread, one call at a time
// per connection.
class XConnection {
public:
    static constexpr std::chrono::milliseconds callLimit{2000};

    // The connection, or null when the display cannot be reached within the limit.
    static std::unique_ptr<XConnection> open(const std::string& name, std::chrono::milliseconds limit = callLimit);
    // Opens of the process whose connect has not yet returned, also those given up by their callers.
    static int opensWaiting();
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;

    // The Display*.
    void* display() const { return display_; }
    bool broken() const;
    // When it broke; meaningful once broken() is true.
    std::chrono::steady_clock::time_point brokenAt() const;
    // How many protocol errors (a window that went away, a refused attach) came since the last call.
    unsigned takeErrors();

    // While it lives, the connection's calls are bounded by the limit.
    class BoundedCalls {
    public:
        ~BoundedCalls();
        BoundedCalls(const BoundedCalls&) = delete;
        BoundedCalls& operator=(const BoundedCalls&) = delete;

    private:
        friend class XConnection;
        explicit BoundedCalls(XConnection& connection) : connection_(connection) {}
        XConnection& connection_;
    };
    [[nodiscard]] BoundedCalls bounded(std::chrono::milliseconds limit = callLimit);

    struct State;

private:
    XConnection(void* display, std::shared_ptr<State> state) : display_(display), state_(std::move(state)) {}

    void* display_;
    std::shared_ptr<State> state_;
};

}  // namespace tamzil::platform
