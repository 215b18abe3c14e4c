// PairingCodeModel: the countdown text and the coordinator's operations on its main executor.
#include "Tamzil_Host/App/PairingCodeModel.hpp"

#include <boost/asio/post.hpp>

#include <cstdio>

namespace tamzil::app {

std::string PairingCodeModel::countdownText() const {
    const int seconds = secondsRemaining();
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d", seconds / 60, seconds % 60);
    return text;
}

void CoordinatorPairingModel::onMain(void (identity::QRPairingCoordinator::*operation)()) {
    boost::asio::post(main_, [coordinator = coordinator_, operation] { ((*coordinator).*operation)(); });
}

void CoordinatorPairingModel::start() { onMain(&identity::QRPairingCoordinator::start); }
void CoordinatorPairingModel::reset() { onMain(&identity::QRPairingCoordinator::reset); }
void CoordinatorPairingModel::copyPayloadCode() { onMain(&identity::QRPairingCoordinator::copyPayloadCode); }

}  // namespace tamzil::app
