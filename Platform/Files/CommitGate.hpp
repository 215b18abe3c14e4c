// The point past which a change to the disk lands: its step enters it, and a caller told the step failed shuts it first.
#pragma once

#include <atomic>
#include <stdexcept>

namespace tamzil::platform {

// One changing step's commit point, shared by the step and its caller. The step prepares its
// change (a temporary file, its bytes, its sync), then enters the gate right before the one
// call that makes the change seen (a rename, a link, an unlink, a mkdir). The caller, once it
// has answered the step as failed (its bound passed), shuts the gate: a step that has not
// entered by then never does, and leaves nothing of its change behind, so the disk is as the
// caller was told; a step already inside may still land, and the caller's answer says so.
// Either side may come first, from any thread.
class CommitGate {
public:
    // Added to a caller's answer at its bound when the step had entered: its change may still land.
    static constexpr const char* mayStillLandText = "; its change was under way and takes effect only if that step ends";

    // Thrown by a step whose gate was shut before it entered: nothing of its change landed.
    class Abandoned : public std::runtime_error {
    public:
        Abandoned() : std::runtime_error("the change was abandoned: its caller was answered first") {}
    };

    // How a change lands once entered: at once (one rename, one unlink), or piece by piece (a
    // tree removed entry by entry), so that a caller answered midway may find part of it done.
    enum class Landing { whole, piecewise };

    // On the step's thread, right before its commit: true from then on (entering again is
    // allowed); false when the caller shut the gate first.
    bool enter(Landing landing = Landing::whole);
    // enter, or throws Abandoned.
    void enterOrAbandon(Landing landing = Landing::whole);

    // On the caller's side as it answers the step as failed: true when the step had entered
    // already, so that its change may still land.
    bool shut();
    // Whether the step entered for a change that lands piece by piece.
    bool enteredPiecewise() const { return state_.load() == State::enteredPiecewise; }

private:
    enum class State { open, entered, enteredPiecewise, shut };
    std::atomic<State> state_{State::open};
};

// For a step that may run without a gate (a direct call, no caller to answer first).
inline void enterOrAbandon(CommitGate* gate, CommitGate::Landing landing = CommitGate::Landing::whole) {
    if (gate) gate->enterOrAbandon(landing);
}

}  // namespace tamzil::platform
