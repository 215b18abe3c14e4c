// The power helper program: its state thread, its socket thread and its signals.
#include "TamzilPowerHelper/PowerHelperDaemon.hpp"

#include <boost/asio/post.hpp>

#include <csignal>

namespace tamzil::powerhelper {

namespace asio = boost::asio;

PowerHelperDaemon::PowerHelperDaemon(Configuration configuration, std::shared_ptr<platform::SystemLogHandle> log)
    : configuration_(std::move(configuration)), log_(std::move(log)), stateWork_(stateContext_.get_executor()),
      socketWork_(socketContext_.get_executor()), terminatedFuture_(terminated_.get_future().share()) {
    state_ = std::make_unique<HelperState>(stateContext_.get_executor(),
                                           std::make_unique<platform::LogindSleepInhibitor>(configuration_.busAddress),
                                           log_, configuration_.timing);
    listener_ = std::make_unique<HelperListener>(socketContext_, stateContext_.get_executor(), *state_, log_,
                                                 configuration_.socketPath, configuration_.clientUid);
}

PowerHelperDaemon::~PowerHelperDaemon() { shutDown(); }

void PowerHelperDaemon::start() {
    if (configuration_.handleSignals) armSignals();
    asio::post(stateContext_, [this] { state_->armStartupTimer(); });
    listener_->start();
    log_->write(platform::SystemLogType::info, "TamzilPowerHelper listening on " + configuration_.socketPath.string());
    stateThread_ = std::thread([this] { stateContext_.run(); });
    socketThread_ = std::thread([this] { socketContext_.run(); });
}

void PowerHelperDaemon::armSignals() {
    signals_.emplace(stateContext_, SIGTERM, SIGINT);
    signals_->async_wait([this](const boost::system::error_code& error, int) {
        if (!error) terminate();
    });
}

void PowerHelperDaemon::terminate() {
    asio::post(stateContext_, [this] {
        if (terminating_) return;
        terminating_ = true;
        state_->apply(false);
        terminated_.set_value();
    });
}

void PowerHelperDaemon::waitForTermination() { terminatedFuture_.wait(); }

void PowerHelperDaemon::shutDown() {
    stateWork_.reset();
    socketWork_.reset();
    stateContext_.stop();
    socketContext_.stop();
    if (stateThread_.joinable()) stateThread_.join();
    if (socketThread_.joinable()) socketThread_.join();
    listener_->stop();
}

}  // namespace tamzil::powerhelper
