// Whether a launched child's program runs: its start report, awaited within a bound.
#pragma once

#include "Tamzil_Host/Processes/ChildLaunch.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace tamzil::host {

// The spawner answers before the child enters its folder and execs its program, so a folder or
// a program on a disk that does not answer holds only this start: it is answered at the bound,
// its child has SIGKILL (it ends once its disk lets it go, and is reaped on the loop then), and
// every other start goes on meanwhile.
struct ChildStart {
    // Counted from the moment the start was asked (ChildLaunch::askedAt) on the host's timer
    // clock, which a test steps; no wait of its own is noted there, as every start has one.
    static constexpr std::chrono::seconds bound{15};

    // 0 once the program runs. Otherwise the launch records the failure (the start's errno, or
    // ETIMEDOUT at the bound) and that is returned; the child is reaped on `reaper` when it ends.
    // Blocks the calling thread until the exec or the bound.
    static int awaitBlocking(ChildLaunch& launch, const boost::asio::any_io_executor& reaper);
    // The same, awaited on the caller's executor. A caller that gives up meanwhile gets ECANCELED
    // and its child SIGKILL, reaped before the answer unless its disk holds it to the bound.
    static boost::asio::awaitable<int> await(ChildLaunch& launch);
    // The error text for a start that passed its bound.
    static std::string boundText();
};

}  // namespace tamzil::host
