// TLS trust for local servers: the system's roots, and the portless authority for local development hosts only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::host {

class PreviewLocalTrust {
public:
    // The authority file is read once, at the first TLS exchange with a local development host.
    explicit PreviewLocalTrust(std::filesystem::path authorityFile);

    // "~/.portless/ca.pem" of the current user.
    static std::filesystem::path defaultAuthorityFile();
    // The DER bytes of the file's first certificate; nullopt when missing or broken.
    static std::optional<std::string> loadLocalCA(const std::filesystem::path& file);

    // The context that verifies the named host: with the local authority for local
    // development hosts, with the system's roots only for any other.
    boost::asio::ssl::context& contextFor(const std::string& host);
    // The same on the blocking pool: building a context reads the roots and the authority
    // file, which a loop thread never does.
    static boost::asio::awaitable<boost::asio::ssl::context*> contextOnPool(std::shared_ptr<PreviewLocalTrust> trust,
                                                                           std::string host);

private:
    static std::unique_ptr<boost::asio::ssl::context> systemContext();

    std::filesystem::path authorityFile_;
    std::once_flag systemOnce_;
    std::once_flag localOnce_;
    std::unique_ptr<boost::asio::ssl::context> system_;
    std::unique_ptr<boost::asio::ssl::context> local_;
};

}  // namespace tamzil::host
