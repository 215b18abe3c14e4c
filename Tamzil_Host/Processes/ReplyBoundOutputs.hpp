// A child's outputs gathered for a reply: charged to the waiting calls' byte budget, kept only up to what the reply carries.
#pragma once

#include "Tamzil_Host/Processes/ProcessRunner.hpp"
#include "TamzilBus/WaitingBytesBudget.hpp"

#include <cstddef>
#include <memory>
#include <utility>

namespace tamzil::host {

// A waiting call's run whose output becomes its reply. Each output is charged as it comes
// (ProcessRunner::Options::makeRoom) and kept only up to limitBytes: past either the child is
// ended at once and its outputs let go, and the call is answered at once, not once the child
// has written the rest. Without a budget only the limit holds.
class ReplyBoundOutputs {
public:
    ReplyBoundOutputs(std::shared_ptr<bus::WaitingBytesBudget> budget, std::size_t limitBytes);

    // Sets the options' makeRoom; the run keeps what it needs alive.
    void attach(ProcessRunner::Options& options) const;
    // After the run: when it was ended for room, the reply's PAYLOAD_TOO_LARGE (an output past the
    // limit) or the budget's UNAVAILABLE (past the waiting bytes).
    void refuseIfOutOfRoom(const ProcessRunnerResult& result) const;

private:
    struct State {
        State(std::shared_ptr<bus::WaitingBytesBudget> budget, std::size_t limit)
            : charge(std::move(budget)), limitBytes(limit) {}
        bus::WaitingBytesCharge charge;
        std::size_t limitBytes;
        bool pastLimit = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tamzil::host
