#pragma once

#include "Platform/Keychain/Keychain.hpp"

#include <filesystem>
#include <mutex>
#include <string>

namespace tamzil::platform {

// The stand-in keychain for hosts without a Secret Service: one JSON file of
// mode 0600 in a folder of mode 0700, holding each item's bytes in Base64 by
// service and account. Every write replaces the file atomically.
class FileKeychain final : public Keychain {
public:
    FileKeychain(std::filesystem::path file, std::string service);

    ReadResult read(std::string_view account) override;
    bool write(std::string_view account, std::string_view text) override;
    bool remove(std::string_view account) override;

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::string service_;
    std::mutex mutex_;
};

}  // namespace tamzil::platform
