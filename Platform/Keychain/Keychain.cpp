// Keychain: the awaited read of stores that need not wait, answered at once.
#include "Platform/Keychain/Keychain.hpp"

namespace tamzil::platform {

boost::asio::awaitable<Keychain::ReadResult> Keychain::readAwaiting(std::string account, std::chrono::milliseconds) {
    co_return read(account);
}

}  // namespace tamzil::platform
