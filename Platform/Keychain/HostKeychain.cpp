#include "Platform/Keychain/HostKeychain.hpp"

#include "Platform/Keychain/FileKeychain.hpp"
#include "Platform/Keychain/SecretServiceKeychain.hpp"

namespace tamzil::platform {

std::filesystem::path HostKeychain::fileStoreLocation(const std::filesystem::path& supportFolder) {
    return supportFolder / "keychain" / "secrets.json";
}

std::shared_ptr<Keychain> HostKeychain::make(const std::filesystem::path& supportFolder,
                                             const std::function<void(const std::string&)>& warn) {
    if (SecretServiceKeychain::isAvailable()) return std::make_shared<SecretServiceKeychain>(service);
    const auto file = fileStoreLocation(supportFolder);
    if (warn) warn("no secret service on the session bus; keeping secrets in " + file.string() + " (mode 0600)");
    return std::make_shared<FileKeychain>(file, service);
}

}  // namespace tamzil::platform
