// CommitGate: the one atomic state a changing step and its caller race on.
#include "Platform/Files/CommitGate.hpp"

namespace tamzil::platform {

bool CommitGate::enter() {
    State expected = State::open;
    if (state_.compare_exchange_strong(expected, State::entered)) return true;
    return expected == State::entered;
}

void CommitGate::enterOrAbandon() {
    if (!enter()) throw Abandoned();
}

bool CommitGate::shut() {
    State expected = State::open;
    if (state_.compare_exchange_strong(expected, State::shut)) return false;
    return expected == State::entered;
}

}  // namespace tamzil::platform
