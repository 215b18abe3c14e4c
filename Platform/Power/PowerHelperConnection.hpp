#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tamzil::platform {

// One connection to the privileged power helper.
class PowerHelperConnection {
public:
    // applied, and the helper's short error text when it was not.
    using Reply = std::function<void(bool applied, std::optional<std::string> error)>;

    virtual ~PowerHelperConnection() = default;
    // Asks the helper to switch system sleep off (true) or on (false). The reply
    // comes only when the helper answered; a failure goes to the connection's
    // handlers instead.
    virtual void setDisableSleep(bool disable, Reply reply) = 0;
    // Closes the connection; no handler runs after this.
    virtual void invalidate() = 0;
};

class PowerHelperConnector {
public:
    struct Handlers {
        // The connection was lost or interrupted: it is of no further use.
        std::function<void()> invalidated;
        // A request could not be delivered, with the failure's description.
        std::function<void(std::string)> requestFailed;
    };

    virtual ~PowerHelperConnector() = default;
    virtual std::shared_ptr<PowerHelperConnection> connect(Handlers handlers) = 0;
};

}  // namespace tamzil::platform
