// CommitGate: the one atomic state a changing step and its caller race on.
#include "Platform/Files/CommitGate.hpp"

namespace tamzil::platform {

bool CommitGate::enter(Landing landing) {
    State expected = State::open;
    const State entering = landing == Landing::piecewise ? State::enteredPiecewise : State::entered;
    if (state_.compare_exchange_strong(expected, entering)) return true;
    return expected != State::shut;
}

void CommitGate::enterOrAbandon(Landing landing) {
    if (!enter(landing)) throw Abandoned();
}

bool CommitGate::shut() {
    State expected = State::open;
    if (state_.compare_exchange_strong(expected, State::shut)) return false;
    return expected != State::shut;
}

}  // namespace tamzil::platform
