#pragma once

#include "Platform/Approval/ApprovalPrompt.hpp"
#include "Tamzil_Host/Identity/IdentityLog.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace tamzil::identity {

// Asks the person at this computer whether a phone may control it.
class PairingApprovalCoordinator {
public:
    // A question nobody answers is denied after this long.
    static constexpr std::chrono::seconds defaultAnswerTimeout{120};
    static constexpr std::size_t maxLabelLength = 64;
    static constexpr std::size_t maxDeviceIdLength = 128;

    PairingApprovalCoordinator(std::shared_ptr<platform::ApprovalPrompt> prompt, IdentityLog log,
                               std::chrono::milliseconds answerTimeout = defaultAnswerTimeout)
        : prompt_(std::move(prompt)), log_(std::move(log)), answerTimeout_(answerTimeout) {}

    // The label and device id come from the phone: shown without control characters, with
    // format and direction characters escaped ("\u202E"), and cut short.
    static platform::ApprovalQuestion question(const std::string& label, const std::string& deviceId);
    static std::string displayable(std::string_view text, std::size_t maxCodePoints);

    // True only when the person allows in time. Waits on its own, so other requests go on.
    boost::asio::awaitable<bool> requestApproval(std::string label, std::string deviceId);

private:
    boost::asio::awaitable<bool> askCaught(platform::ApprovalQuestion question);

    std::shared_ptr<platform::ApprovalPrompt> prompt_;
    IdentityLog log_;
    std::chrono::milliseconds answerTimeout_;
};

}  // namespace tamzil::identity
