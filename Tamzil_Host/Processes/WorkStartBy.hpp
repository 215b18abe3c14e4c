// The bound a blocking step carries from its request, and the capture of its result on the thread that does it.
#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "TamzilBus/BusError.hpp"
#include "TamzilBus/BusRpcBudget.hpp"

#include <exception>
#include <optional>
#include <type_traits>

namespace tamzil::host {

// The moment past which a request's caller may have stopped waiting (`BusRequestContext::startBy`);
// none for work that no caller's bound covers.
using WorkStartBy = std::optional<platform::TimerClock::time_point>;

// Throws the budget's refusal when the bound is over: work that reaches a pool thread after
// its caller may have given up is never begun.
inline void refuseWhenLate(const WorkStartBy& startBy) {
    if (startBy && platform::TimerClock::now() >= *startBy)
        throw bus::BusError::application(bus::BusRpcBudget::refusalText, bus::BusErrorCode::unavailable);
}

// On the thread that does the work: runs work() unless startBy has passed, keeping its result
// (true for work that returns nothing) or the exception it threw.
template <class Work, class Stored>
void captureWork(Work& work, const WorkStartBy& startBy, std::optional<Stored>& result, std::exception_ptr& failure) {
    try {
        refuseWhenLate(startBy);
        if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
            work();
            result.emplace(true);
        } else {
            result.emplace(work());
        }
    } catch (...) {
        failure = std::current_exception();
    }
}

}  // namespace tamzil::host
