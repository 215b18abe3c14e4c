// Construction and descriptions of BrokerError.
#include "Tamzil_Host/BusDispatch/BrokerError.hpp"

namespace tamzil::host {

BrokerError BrokerError::application(std::string message, bus::BusErrorCode code) {
    return BrokerError(Kind::application, std::move(message), code);
}

BrokerError BrokerError::timeout() { return BrokerError(Kind::timeout, {}, bus::BusErrorCode::timeout); }

BrokerError BrokerError::cancelled() { return BrokerError(Kind::cancelled, {}, bus::BusErrorCode::cancelled); }

const char* BrokerError::what() const noexcept {
    switch (kind_) {
        case Kind::application: return message_.c_str();
        case Kind::timeout: return "Timed out";
        case Kind::cancelled: return "Request was cancelled";
    }
    return "";
}

}  // namespace tamzil::host
