#include "Tamzil_Host/HostServices/SleepAssertion.hpp"

#include "Platform/Power/LogindIdleInhibitor.hpp"
#include "Tamzil_Host/HostServices/LidStayAwakeManager.hpp"
#include "Platform/Crypto/SecureRandom.hpp"

#include <algorithm>

namespace tamzil::host {

void SleepAssertion::Token::release() {
    {
        std::lock_guard lock(mutex_);
        if (released_) return;
        released_ = true;
    }
    owner_.release(id_);
}

SleepAssertion::SleepAssertion(std::unique_ptr<platform::IdleSleepInhibitor> inhibitor, RemoteLogger& logger, Listener listener)
    : inhibitor_(std::move(inhibitor)), logger_(logger), listener_(std::move(listener)) {}

SleepAssertion& SleepAssertion::shared() {
    static SleepAssertion* assertion = [] {
        auto& logger = RemoteLogger::shared();
        std::unique_ptr<platform::IdleSleepInhibitor> inhibitor;
        if (platform::logindReachable(std::nullopt)) {
            inhibitor = std::make_unique<platform::LogindIdleInhibitor>();
        } else {
            logger.log("warning", "power", "logind unavailable — idle-sleep assertions are only recorded");
            inhibitor = std::make_unique<platform::RecordingIdleInhibitor>();
        }
        Listener listener{[] { LidStayAwakeManager::shared().assertionHeld(); },
                          [] { LidStayAwakeManager::shared().assertionReleased(); }};
        return new SleepAssertion(std::move(inhibitor), logger, std::move(listener));
    }();
    return *assertion;
}

std::shared_ptr<SleepAssertion::Token> SleepAssertion::acquire(std::string reason, std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    const std::string id = platform::SecureRandom::uuidLowercase();
    const bool first = holds_.empty();
    holds_.push_back({id, reason, path});
    if (first) {
        const auto created = inhibitor_->create(namePrefix + reason);
        if (created.code == 0) {
            assertionId_ = created.id;
            logger_.log("info", "power", "idle-sleep assertion held", {{"reason", reason}, {"path", path.value_or("-")}});
            if (listener_.assertionHeld) listener_.assertionHeld();
        } else {
            std::erase_if(holds_, [&](const Hold& hold) { return hold.id == id; });
            logger_.log("error", "power", "idle-sleep assertion create failed", {{"code", created.code}, {"reason", reason}});
        }
    }
    return std::make_shared<Token>(*this, id);
}

void SleepAssertion::release(const std::string& id) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(holds_.begin(), holds_.end(), [&](const Hold& hold) { return hold.id == id; });
    if (found == holds_.end()) return;
    holds_.erase(found);
    if (!holds_.empty()) return;
    if (assertionId_ != 0) {
        inhibitor_->release(assertionId_);
        assertionId_ = 0;
        logger_.log("info", "power", "idle-sleep assertion released; Mac may idle-sleep");
    }
    if (listener_.assertionReleased) listener_.assertionReleased();
}

std::uint32_t SleepAssertion::assertionId() const {
    std::lock_guard lock(mutex_);
    return assertionId_;
}

std::vector<SleepAssertion::Hold> SleepAssertion::holds() const {
    std::lock_guard lock(mutex_);
    return holds_;
}

}  // namespace tamzil::host
