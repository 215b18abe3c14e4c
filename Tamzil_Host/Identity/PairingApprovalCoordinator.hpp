#pragma once

#include "Platform/Approval/ApprovalPrompt.hpp"
#include "Tamzil_Host/Identity/IdentityLog.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace tamzil::identity {

// Asks the person at this computer whether a phone may control it.
class PairingApprovalCoordinator {
public:
    PairingApprovalCoordinator(std::shared_ptr<platform::ApprovalPrompt> prompt, IdentityLog log)
        : prompt_(std::move(prompt)), log_(std::move(log)) {}

    static platform::ApprovalQuestion question(const std::string& label, const std::string& deviceId);

    // True only when the person allows.
    boost::asio::awaitable<bool> requestApproval(std::string label, std::string deviceId);

private:
    std::shared_ptr<platform::ApprovalPrompt> prompt_;
    IdentityLog log_;
};

}  // namespace tamzil::identity
