// Keeps the reply subjects of requests in flight until they are answered, by their handler or by the stop.
#include "TamzilBus/BusUnansweredRequests.hpp"

namespace tamzil::bus {

BusUnansweredRequests::Entry BusUnansweredRequests::enter(const std::optional<std::string>& replySubject) {
    std::lock_guard guard(mutex_);
    if (!replySubject || replySubject->empty()) return {};
    if (stopped_) return {nullptr, false};
    auto ticket = std::make_shared<Request>();
    ticket->replySubject = *replySubject;
    requests_.insert(ticket);
    return {std::move(ticket), true};
}

void BusUnansweredRequests::leave(const Ticket& ticket) {
    if (!ticket) return;
    std::lock_guard guard(mutex_);
    requests_.erase(ticket);
}

bool BusUnansweredRequests::claim(const Ticket& ticket) { return !ticket || !ticket->answered.exchange(true); }

std::vector<std::string> BusUnansweredRequests::stop() {
    std::set<Ticket> waiting;
    {
        std::lock_guard guard(mutex_);
        stopped_ = true;
        waiting.swap(requests_);
    }
    std::vector<std::string> subjects;
    for (const auto& ticket : waiting)
        if (claim(ticket)) subjects.push_back(ticket->replySubject);
    return subjects;
}

void BusUnansweredRequests::open() {
    std::lock_guard guard(mutex_);
    stopped_ = false;
}

}  // namespace tamzil::bus
