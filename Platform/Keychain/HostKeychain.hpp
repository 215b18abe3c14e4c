// The host's own keychain: its service name, its items and the store chosen at start.
#pragma once

#include "Platform/Keychain/Keychain.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tamzil::platform {

// The host's keychain: generic items under the service "com.tamzil.host.device".
class HostKeychain {
public:
    static constexpr const char* service = "com.tamzil.host.device";
    static constexpr const char* deviceTokenAccount = "deviceToken";
    // How long the session bus is given to say whether it offers a Secret Service.
    static constexpr std::chrono::milliseconds choiceLimit{4'000};

    // <support folder>/keychain/secrets.json: the file store used without a Secret Service.
    static std::filesystem::path fileStoreLocation(const std::filesystem::path& supportFolder);

    // The Secret Service when the session bus offers one, else the file store under the
    // support folder, announced by one call of warn (ChosenKeychain). Returns at once: the
    // bus is asked on the SecretServiceLoop, its limit a `Timer` on the executor given.
    static std::shared_ptr<Keychain> make(boost::asio::any_io_executor executor, const std::filesystem::path& supportFolder,
                                          std::function<void(const std::string&)> warn);
};

}  // namespace tamzil::platform
