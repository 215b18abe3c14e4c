#pragma once

#include "Platform/SystemFacts/TimerClock.hpp"
#include "TamzilBus/BusError.hpp"
#include "Tamzil_Host/BusDispatch/WorkspaceCwd.hpp"
#include "Tamzil_Host/Processes/DiskWorkRunner.hpp"
#include "tests/support/IoThread.hpp"

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace tamzil::testing {

// A call that names a folder whose look-up hangs: while the look-up waits, its loop still runs
// other work and the call is not answered; once the held clock passes the workspace check's
// bound (or the given step's), it is refused UNAVAILABLE with the folder's path. `doneWord`
// names what must not happen.
template <typename Answer>
void expectAnsweredWithThePathAtTheBound(IoThread& io, platform::TimerClock::Hold& clock,
                                         std::future<Answer>& answer, const std::string& hung,
                                         const char* doneWord,
                                         std::chrono::milliseconds bound = host::workspaceCheckBound) {
    using namespace std::chrono_literals;
    std::promise<void> pinged;
    boost::asio::post(io.executor(), [&pinged] { pinged.set_value(); });
    EXPECT_EQ(pinged.get_future().wait_for(30s), std::future_status::ready) << "the loop waits on the disk";
    EXPECT_EQ(answer.wait_for(0s), std::future_status::timeout);

    ASSERT_TRUE(clock.awaitWaits(host::DiskWorkRunner::boundWaitName, 1));
    clock.advance(bound);
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    try {
        answer.get();
        ADD_FAILURE() << doneWord;
    } catch (const bus::BusError& error) {
        EXPECT_EQ(error, bus::BusError::application(host::DiskWorkRunner::unansweredText(hung, bound),
                                                    bus::BusErrorCode::unavailable));
    }
}

}  // namespace tamzil::testing
