// What the install routes ask of the over-the-air and Android install handlers.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tamzil::host {

// A whole answer in memory (over-the-air manifests and pages).
struct InstallBufferedAnswer {
    unsigned status = 200;
    std::vector<std::string> headerLines;
    std::string body;
};

// The slice [offset, offset + length) of a build artifact.
struct InstallFileAnswer {
    unsigned status = 200;
    std::vector<std::string> headerLines;
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct InstallErrorAnswer {
    unsigned status = 500;
    std::string message;
};

using InstallAnswer = std::variant<InstallBufferedAnswer, InstallFileAnswer, InstallErrorAnswer>;

// The handlers alone read the path and the "range" value; nullopt for a path they
// do not know. The Android handler never answers buffered.
class InstallDownloadHandlers {
public:
    virtual ~InstallDownloadHandlers() = default;
    virtual boost::asio::awaitable<std::optional<InstallAnswer>> handleOta(std::string path, std::string method,
                                                                          std::optional<std::string> range) = 0;
    virtual boost::asio::awaitable<std::optional<InstallAnswer>> handleAndroidInstall(
        std::string path, std::string method, std::optional<std::string> range) = 0;
};

}  // namespace tamzil::host
