#include "Tamzil_Host/Identity/PairingApprovalCoordinator.hpp"

namespace tamzil::identity {

platform::ApprovalQuestion PairingApprovalCoordinator::question(const std::string& label, const std::string& deviceId) {
    return {"Allow \u201c" + label + "\u201d to control this Mac?",
            "This device is asking to run commands and read or edit files on this Mac through Tamzil. "
            "Only allow devices you recognize.\n\nDevice ID: " + deviceId,
            "Allow", "Deny"};
}

boost::asio::awaitable<bool> PairingApprovalCoordinator::requestApproval(std::string label, std::string deviceId) {
    const bool allowed = co_await prompt_->ask(question(label, deviceId));
    log_.system("pairing-approval", IdentityLog::Type::info,
                "pairing prompt for " + deviceId + ": " + (allowed ? "allowed" : "denied"));
    co_return allowed;
}

}  // namespace tamzil::identity
