// The application's teardown with handlers still queued on its loop and its blocking pool.
#include "Tamzil_Host/App/HostApplication.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>

namespace {

namespace asio = boost::asio;
using tamzil::app::HostApplication;

// Under AddressSanitizer a handler destroyed after the loop it is bound to fails the case.
TEST(HostApplicationTeardown, HandlersLeftOnEitherLoopAreDestroyedWhileBothStand) {
    auto app = std::make_unique<HostApplication>(1);
    app->stopThreads();
    // Left on the stopped loop, the last reference to a strand of the pool.
    auto poolStrand = std::make_shared<asio::strand<asio::thread_pool::executor_type>>(asio::make_strand(app->blockingPool()));
    asio::post(app->mainExecutor(), [poolStrand] {});
    poolStrand.reset();
    // Left on the stopped pool, work counted on the loop.
    asio::post(app->blockingPool(), [work = asio::make_work_guard(app->mainExecutor())] {});
    app.reset();
    SUCCEED();
}

// The application ends with a device call that never returns: 0 once the end returned, 2 while it
// still waits after a generous deadline. The end under test makes it 1.
void endWithADeviceCallThatNeverReturns() {
    auto* app = new HostApplication(1);  // the process ends inside its end
    std::promise<void> entered;
    std::promise<void> never;
    asio::post(app->simulatorDeviceCalls().executor(), [&entered, waiting = never.get_future()]() mutable {
        entered.set_value();
        waiting.wait();
    });
    entered.get_future().wait();
    auto ending = std::async(std::launch::async, [app] { app->stopThreads(); });
    std::_Exit(ending.wait_for(std::chrono::seconds(30)) == std::future_status::ready ? 0 : 2);
}

// A device call held past its bound ends the process: the steps after it would tear down what
// the call returns into, and waiting on would hold the end for as long as the display hangs.
TEST(HostApplicationTeardown, ADeviceCallStillWaitingAtTheBoundEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(endWithADeviceCallThatNeverReturns(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
