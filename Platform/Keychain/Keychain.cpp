// Keychain: the awaited read, store and removal of stores that need not wait, answered at once.
#include "Platform/Keychain/Keychain.hpp"

namespace tamzil::platform {

boost::asio::awaitable<Keychain::ReadResult> Keychain::readAwaiting(std::string account, std::chrono::milliseconds) {
    co_return read(account);
}

boost::asio::awaitable<Keychain::ChangeResult> Keychain::writeAwaiting(std::string account, std::string text,
                                                                      std::chrono::milliseconds) {
    co_return ChangeResult{write(account, text) ? KeychainStatus::success : KeychainStatus::unavailable};
}

boost::asio::awaitable<Keychain::ChangeResult> Keychain::removeAwaiting(std::string account, std::chrono::milliseconds) {
    co_return ChangeResult{remove(account) ? KeychainStatus::success : KeychainStatus::unavailable};
}

}  // namespace tamzil::platform
