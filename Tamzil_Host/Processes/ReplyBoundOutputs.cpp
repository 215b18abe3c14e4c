// The reply-bound outputs: the room asked before each read's bytes are kept, and the refusal of a run out of room.
#include "Tamzil_Host/Processes/ReplyBoundOutputs.hpp"

#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcServer.hpp"

namespace tamzil::host {

ReplyBoundOutputs::ReplyBoundOutputs(std::shared_ptr<bus::WaitingBytesBudget> budget, std::size_t limitBytes)
    : state_(std::make_shared<State>(std::move(budget), limitBytes)) {}

void ReplyBoundOutputs::attach(ProcessRunner::Options& options) const {
    options.makeRoom = [state = state_](std::string& sink, std::size_t more, std::size_t besides) {
        if (sink.size() + more > state->limitBytes) {
            state->pastLimit = true;
            state->charge.hold(0);
            return false;
        }
        try {
            state->charge.makeRoom(sink, more, besides);
            return true;
        } catch (const bus::BusError&) {
            // The run lets its outputs go at once; so does its charge, while the child still ends.
            state->charge.hold(0);
            return false;
        }
    };
}

void ReplyBoundOutputs::refuseIfOutOfRoom(const ProcessRunnerResult& result) const {
    if (!result.outOfRoom) return;
    if (state_->pastLimit) throw bus::BusRpcServer::replyPastLimit();
    throw bus::BusError::application(bus::WaitingBytesBudget::refusalText, bus::BusErrorCode::unavailable);
}

}  // namespace tamzil::host
