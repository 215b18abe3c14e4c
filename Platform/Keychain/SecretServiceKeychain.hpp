// The host's own items kept by the desktop's Secret Service.
#pragma once

#include "Platform/Keychain/Keychain.hpp"

#include <string>

namespace tamzil::platform {

// Items kept by the desktop's Secret Service (GNOME Keyring, KWallet) over the
// session bus, as passwords with the attributes "service" and "account".
class SecretServiceKeychain final : public Keychain {
public:
    // How long a blocking call waits for the service: D-Bus's own default for a call.
    static constexpr std::chrono::milliseconds blockingLimit{25'000};

    explicit SecretServiceKeychain(std::string service);

    // Blocking, each call begun on the SecretServiceLoop too and cut at blockingLimit.
    ReadResult read(std::string_view account) override;
    // Begun on the SecretServiceLoop as the other programs' look-ups are (GenericPasswordSearch),
    // the same item by the same attributes: no thread waits while the service is silent.
    boost::asio::awaitable<ReadResult> readAwaiting(std::string account, std::chrono::milliseconds limit) override;
    bool write(std::string_view account, std::string_view text) override;
    bool remove(std::string_view account) override;
    // Begun on the SecretServiceLoop too: a store that waits on an unlock prompt nobody sees holds no thread.
    boost::asio::awaitable<ChangeResult> writeAwaiting(std::string account, std::string text,
                                                       std::chrono::milliseconds limit) override;
    boost::asio::awaitable<ChangeResult> removeAwaiting(std::string account, std::chrono::milliseconds limit) override;

private:
    std::string labelOf(const std::string& account) const { return service_ + " (" + account + ")"; }

    std::string service_;
};

}  // namespace tamzil::platform
