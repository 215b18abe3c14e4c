// The requests an RPC server is handling whose callers wait for a reply, so that its stop answers them.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tamzil::bus {

// A stop (a quit, a sign-out) answers every request its handler has not answered yet, so no
// caller is left to its own time-out by a host going offline; the handler's later reply is then
// dropped. Whoever claims a request first answers it. A class guarded by one lock.
class BusUnansweredRequests {
public:
    struct Request {
        std::string replySubject;
        std::atomic<bool> answered{false};
    };
    using Ticket = std::shared_ptr<Request>;
    struct Entry {
        // Null for a request without a reply subject.
        Ticket ticket;
        // False once stopped, for a request with a reply subject: it is answered at once, not handled.
        bool accepted = true;
    };

    Entry enter(const std::optional<std::string>& replySubject);
    void leave(const Ticket& ticket);
    // True for the one who may answer; always true for a request without a reply subject.
    static bool claim(const Ticket& ticket);
    // Until the next open: the reply subjects of the requests not answered yet, each claimed by the stop.
    std::vector<std::string> stop();
    // A start after a stop: requests are handled again.
    void open();

private:
    std::mutex mutex_;
    std::set<Ticket> requests_;
    bool stopped_ = false;
};

}  // namespace tamzil::bus
