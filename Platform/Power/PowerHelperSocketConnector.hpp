#pragma once

#include "Platform/Power/PowerHelperConnection.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace tamzil::platform {

// Reaches the helper on its Unix-domain socket. Requests go out one after the
// other; replies and handlers run on the executor given here.
class PowerHelperSocketConnector final : public PowerHelperConnector {
public:
    // A request not answered in this time fails, and its connection with it.
    static constexpr std::chrono::seconds requestTimeout{5};
    // A reply line longer than this fails the connection.
    static constexpr std::size_t maxReplyLineBytes = 64 * 1024;

    PowerHelperSocketConnector(boost::asio::any_io_executor executor, std::filesystem::path socketPath,
                               std::chrono::milliseconds timeout = requestTimeout);

    std::shared_ptr<PowerHelperConnection> connect(Handlers handlers) override;

private:
    boost::asio::any_io_executor executor_;
    std::filesystem::path socketPath_;
    std::chrono::milliseconds timeout_;
};

}  // namespace tamzil::platform
