#pragma once

#include "Platform/Keychain/Keychain.hpp"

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

    // <support folder>/keychain/secrets.json: the file store used without a Secret Service.
    static std::filesystem::path fileStoreLocation(const std::filesystem::path& supportFolder);

    // The Secret Service when the session bus offers one, else the file store
    // under the support folder, announced by one call of warn.
    static std::shared_ptr<Keychain> make(const std::filesystem::path& supportFolder,
                                          const std::function<void(const std::string&)>& warn);
};

}  // namespace tamzil::platform
