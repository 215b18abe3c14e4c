#pragma once

#include "Platform/Power/PowerHelperConnection.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>

namespace tamzil::platform {

// Reaches the helper on its Unix-domain socket. Requests go out one after the
// other; replies and handlers run on the executor given here.
class PowerHelperSocketConnector final : public PowerHelperConnector {
public:
    PowerHelperSocketConnector(boost::asio::any_io_executor executor, std::filesystem::path socketPath);

    std::shared_ptr<PowerHelperConnection> connect(Handlers handlers) override;

private:
    boost::asio::any_io_executor executor_;
    std::filesystem::path socketPath_;
};

}  // namespace tamzil::platform
