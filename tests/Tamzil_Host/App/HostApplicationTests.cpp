// The application's teardown with handlers still queued on its loop and its blocking pool.
#include "Tamzil_Host/App/HostApplication.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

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

}  // namespace
