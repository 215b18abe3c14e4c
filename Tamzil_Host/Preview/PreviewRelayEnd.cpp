// Interrupts what a relay waits on when its stream ends: the local connection under a head or a body read.
#include "Tamzil_Host/Preview/PreviewRelayEnd.hpp"

#include "Tamzil_Host/Preview/PreviewLocalExchange.hpp"

namespace tamzil::host {

void PreviewRelayEnd::end() {
    ended_ = true;
    if (watched_) watched_->interrupt();
    if (connection_) connection_->shutDown();
}

void PreviewRelayEnd::watchConnection(PreviewLocalConnection* connection) {
    connection_ = connection;
    if (ended_ && connection_) connection_->shutDown();
}

}  // namespace tamzil::host
