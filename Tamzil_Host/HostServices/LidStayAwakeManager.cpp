#include "Tamzil_Host/HostServices/LidStayAwakeManager.hpp"

#include "Platform/Power/PowerHelper.hpp"
#include "Platform/Power/PowerHelperSocketConnector.hpp"
#include "Platform/Registration/SystemdUnitRegistration.hpp"
#include "Tamzil_Host/HostServices/AsioSerialQueue.hpp"

#include <unistd.h>

namespace tamzil::host {

using platform::ServiceRegistrationStatus;

LidStayAwakeManager::LidStayAwakeManager(Dependencies dependencies, RemoteLogger& logger)
    : dependencies_(std::move(dependencies)), logger_(logger) {}

LidStayAwakeManager& LidStayAwakeManager::shared() {
    static std::shared_ptr<LidStayAwakeManager> manager = [] {
        auto queue = std::make_shared<AsioSerialQueue>(queueLabel);
        Dependencies dependencies{
            queue,
            std::make_shared<platform::SystemdUnitRegistration>(platform::PowerHelper::systemdUnitName(::getuid())),
            std::make_shared<platform::PowerHelperSocketConnector>(queue->executor(), std::string(platform::PowerHelper::socketPath)),
            std::make_shared<platform::SysfsThermalState>(),
        };
        return std::make_shared<LidStayAwakeManager>(std::move(dependencies), RemoteLogger::shared());
    }();
    return *manager;
}

void LidStayAwakeManager::start() {
    const auto status = dependencies_.daemon->status();
    switch (status) {
        case ServiceRegistrationStatus::enabled:
            logger_.log("info", "power", "lid stay-awake daemon enabled");
            break;
        case ServiceRegistrationStatus::requiresApproval:
            // An administrator enables the unit; there is no settings pane to open for it.
            logger_.log("warning", "power", "lid stay-awake daemon requires approval in System Settings > Login Items & Extensions");
            break;
        case ServiceRegistrationStatus::notRegistered:
        case ServiceRegistrationStatus::notFound:
            try {
                dependencies_.daemon->registerService();
                logger_.log("info", "power", "lid stay-awake daemon registered");
            } catch (const std::exception& error) {
                logger_.log("error", "power", "lid stay-awake daemon register failed", {{"error", error.what()}});
            }
            break;
        default:
            logger_.log("warning", "power", "lid stay-awake daemon status unknown", {{"status", static_cast<int>(status)}});
    }
    checkThermalState();
    dependencies_.queue->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->scheduleThermalPoll();
    });
}

void LidStayAwakeManager::scheduleThermalPoll() {
    thermalTimer_ = dependencies_.queue->schedule(SerialQueue::Seconds(thermalPollSeconds), [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->checkThermalState();
            self->scheduleThermalPoll();
        }
    });
}

void LidStayAwakeManager::checkThermalState() {
    const auto state = dependencies_.thermal->current();
    const bool throttled = state == platform::ThermalState::serious || state == platform::ThermalState::critical;
    dependencies_.queue->post([weak = weak_from_this(), state, throttled] {
        auto self = weak.lock();
        if (!self || throttled == self->thermalThrottled_) return;
        self->thermalThrottled_ = throttled;
        self->logger_.log("info", "power", "lid stay-awake thermal state changed",
                          {{"thermal", static_cast<int>(state)}, {"stayAwake", throttled ? "suspended" : "allowed"}});
        self->evaluate();
    });
}

void LidStayAwakeManager::assertionHeld() {
    dependencies_.queue->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->engage();
    });
}

void LidStayAwakeManager::assertionReleased() {
    dependencies_.queue->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->disengageWithGrace();
    });
}

void LidStayAwakeManager::engage() {
    if (graceItem_) graceItem_->cancel();
    graceItem_.reset();
    engaged_ = true;
    graceActive_ = false;
    evaluate();
}

void LidStayAwakeManager::disengageWithGrace() {
    engaged_ = false;
    graceActive_ = true;
    if (graceItem_) graceItem_->cancel();
    graceItem_ = dependencies_.queue->schedule(SerialQueue::Seconds(graceSeconds), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->graceActive_ = false;
        self->graceItem_.reset();
        self->evaluate();
    });
    evaluate();
}

void LidStayAwakeManager::evaluate() {
    const bool desired = (engaged_ || graceActive_) && !thermalThrottled_;
    desiredOn_ = desired;
    if (!acknowledgedOn_ || *acknowledgedOn_ != desired) send(desired);
    rearmTimer();
}

void LidStayAwakeManager::send(bool on) {
    const auto status = dependencies_.daemon->status();
    if (status != ServiceRegistrationStatus::enabled) {
        if (!loggedUnapproved_) {
            logger_.log("warning", "power", "lid stay-awake daemon not enabled; Mac will sleep on lid-close until approved",
                        {{"status", static_cast<int>(status)}});
            loggedUnapproved_ = true;
        }
        return;
    }
    if (!connection_) {
        auto weak = weak_from_this();
        auto queue = dependencies_.queue;
        // The handlers name the connection they belong to, so a late report of
        // an old connection cannot drop its successor.
        auto holder = std::make_shared<const platform::PowerHelperConnection*>(nullptr);
        platform::PowerHelperConnector::Handlers handlers{
            [weak, queue, holder] {
                queue->post([weak, holder] {
                    if (auto self = weak.lock()) self->connectionFailure(*holder);
                });
            },
            [weak, queue, holder](std::string description) {
                queue->post([weak, holder, description] {
                    auto self = weak.lock();
                    if (!self) return;
                    self->logger_.log("error", "power", "lid stay-awake xpc error", {{"error", description}});
                    self->connectionFailure(*holder);
                });
            },
        };
        connection_ = dependencies_.helper->connect(std::move(handlers));
        *holder = connection_.get();
    }
    connection_->setDisableSleep(on, [weak = weak_from_this(), queue = dependencies_.queue, on](bool applied,
                                                                                                 std::optional<std::string> error) {
        queue->post([weak, applied, on, error] {
            if (auto self = weak.lock()) self->replyStep(applied, on, error);
        });
    });
    logger_.log("info", "power", "lid stay-awake disablesleep requested", {{"on", on}});
}

void LidStayAwakeManager::replyStep(bool applied, bool on, const std::optional<std::string>& error) {
    if (applied) {
        acknowledgedOn_ = on;
        logger_.log("info", "power", "lid stay-awake disablesleep applied", {{"on", on}});
        return;
    }
    acknowledgedOn_.reset();
    logger_.log("error", "power", "lid stay-awake daemon setDisableSleep failed",
                {{"requested", on}, {"error", error.value_or("unknown")}});
}

void LidStayAwakeManager::connectionFailure(const platform::PowerHelperConnection* failed) {
    if (connection_.get() != failed) return;
    connection_.reset();
    acknowledgedOn_.reset();
    rearmTimer();
}

void LidStayAwakeManager::rearmTimer() {
    if (assertTimer_) assertTimer_->cancel();
    assertTimer_.reset();
    std::optional<double> delay;
    if (desiredOn_) delay = acknowledgedOn_ == true ? reassertSeconds : retrySeconds;
    else if (acknowledgedOn_ != false) delay = retrySeconds;
    if (!delay) return;
    assertTimer_ = dependencies_.queue->schedule(SerialQueue::Seconds(*delay), [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->send(self->desiredOn_);
        self->rearmTimer();
    });
}

void LidStayAwakeManager::shutdown() {
    dependencies_.queue->runSync([this] { shutdownOnQueue(); });
}

void LidStayAwakeManager::shutdownOnQueue() {
    engaged_ = false;
    graceActive_ = false;
    if (graceItem_) graceItem_->cancel();
    graceItem_.reset();
    if (assertTimer_) assertTimer_->cancel();
    assertTimer_.reset();
    if (thermalTimer_) thermalTimer_->cancel();
    thermalTimer_.reset();
    desiredOn_ = false;
    send(false);
    if (connection_) connection_->invalidate();
    connection_.reset();
}

}  // namespace tamzil::host
