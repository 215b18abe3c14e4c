// HostKeychain: the file store's place and the keychain chosen at start.
#include "Platform/Keychain/HostKeychain.hpp"

#include "Platform/Keychain/ChosenKeychain.hpp"

namespace tamzil::platform {

std::filesystem::path HostKeychain::fileStoreLocation(const std::filesystem::path& supportFolder) {
    return supportFolder / "keychain" / "secrets.json";
}

std::shared_ptr<Keychain> HostKeychain::make(boost::asio::any_io_executor executor, const std::filesystem::path& supportFolder,
                                             std::function<void(const std::string&)> warn) {
    return std::make_shared<ChosenKeychain>(
        ChosenKeychain::Settings{std::move(executor), service, fileStoreLocation(supportFolder), std::move(warn), choiceLimit});
}

}  // namespace tamzil::platform
