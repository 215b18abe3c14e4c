// The power helper's state: whether it holds sleep off, and its safety nets.
#include "TamzilPowerHelper/HelperState.hpp"

namespace tamzil::powerhelper {

HelperState::HelperState(boost::asio::any_io_executor stateExecutor, std::unique_ptr<platform::LogindSleepInhibitor> inhibitor,
                         std::shared_ptr<platform::SystemLogHandle> log, Timing timing)
    : executor_(std::move(stateExecutor)), inhibitor_(std::move(inhibitor)), log_(std::move(log)), timing_(timing) {}

void HelperState::info(const std::string& line) { log_->write(platform::SystemLogType::info, line); }

void HelperState::error(const std::string& line) { log_->write(platform::SystemLogType::error, line); }

HelperState::Outcome HelperState::apply(bool desired) {
    if (!desired && !lastApplied_) return {true, std::nullopt};
    if (!desired) {
        inhibitor_->release();
    } else {
        try {
            inhibitor_->hold();
        } catch (const platform::LogindSleepInhibitor::Unreachable& failure) {
            error(std::string("inhibitor spawn failed: ") + failure.what());
            return {false, std::string("spawn failed: ") + failure.what()};
        } catch (const platform::LogindSleepInhibitor::Refused& failure) {
            error("inhibitor exited " + std::to_string(failure.status()) + ": " + failure.what());
            return {false, "inhibitor exit " + std::to_string(failure.status()) + ": " + failure.what()};
        }
    }
    lastApplied_ = desired;
    info(std::string("disablesleep -> ") + (desired ? "1" : "0"));
    return {true, std::nullopt};
}

HelperState::Outcome HelperState::handleSetDisableSleep(bool desired) {
    auto outcome = apply(desired);
    if (!desired) cancelMaxHoldTimer();
    else if (outcome.success) armMaxHoldTimer();
    return outcome;
}

void HelperState::armMaxHoldTimer() {
    cancelMaxHoldTimer();
    const auto arming = ++maxHoldArming_;
    maxHoldTimer_.emplace(executor_, "power helper maximum hold", timing_.maxHold);
    maxHoldTimer_->async_wait([this, arming](const boost::system::error_code& failure) {
        if (!failure && arming == maxHoldArming_) maxHoldElapsed();
    });
}

void HelperState::cancelMaxHoldTimer() {
    ++maxHoldArming_;
    if (maxHoldTimer_) maxHoldTimer_->cancel();
    maxHoldTimer_.reset();
}

// The client is not told: one that still wants the machine awake asks again
// before the hold runs out, which arms it afresh.
void HelperState::maxHoldElapsed() {
    error("max-hold ceiling reached; forcing disablesleep OFF");
    apply(false);
}

void HelperState::armStartupTimer() {
    const auto arming = ++startupArming_;
    startupTimer_.emplace(executor_, "power helper start-up grace", timing_.startupGrace);
    startupTimer_->async_wait([this, arming](const boost::system::error_code& failure) {
        if (!failure && arming == startupArming_) startupGraceElapsed();
    });
}

void HelperState::startupGraceElapsed() {
    if (hasClient_ || !lastApplied_) return;
    error("startup grace elapsed with no client; forcing disablesleep OFF");
    apply(false);
}

// One flag, not a count: any client's departure clears it.
void HelperState::clientConnected() {
    hasClient_ = true;
    ++startupArming_;
    if (startupTimer_) startupTimer_->cancel();
    startupTimer_.reset();
}

void HelperState::clientDisconnected() {
    hasClient_ = false;
    if (lastApplied_) error("client disconnected while holding; max-hold timer remains the backstop");
}

}  // namespace tamzil::powerhelper
