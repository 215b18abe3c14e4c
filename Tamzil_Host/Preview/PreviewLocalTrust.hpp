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
    explicit PreviewLocalTrust(std::filesystem::path authorityFile);

    // "~/.portless/ca.pem" of the current user.
    static std::filesystem::path defaultAuthorityFile();
    // The DER bytes of the file's first certificate; nullopt when missing, no regular file,
    // too large or broken. Reads the file on the calling thread.
    static std::optional<std::string> loadLocalCA(const std::filesystem::path& file);
    // The same for the file's text.
    static std::optional<std::string> certificateOf(const std::string& pem);

    // The context that verifies the named host: with the local authority for local development
    // hosts, with the system's roots only for any other. The authority file is read in a bounded
    // step of the system family's disk-work runner (NetworkHandlers::readPortlessFile) until a read
    // finds a certificate, which is kept from then on: a caller that comes meanwhile makes (or
    // waits in line for the file behind) a bounded read of its own, never waits on another's, and
    // a read past its bound fails its call alone with the error that names the file. Contexts are
    // built on the blocking pool (the system's roots are many) and live as long as the trust.
    static boost::asio::awaitable<boost::asio::ssl::context*> contextFor(std::shared_ptr<PreviewLocalTrust> trust,
                                                                        std::string host);

private:
    static std::unique_ptr<boost::asio::ssl::context> systemContext();
    static std::unique_ptr<boost::asio::ssl::context> localContext(const std::string& der);
    static boost::asio::awaitable<boost::asio::ssl::context*> systemContextOf(std::shared_ptr<PreviewLocalTrust> trust);
    boost::asio::ssl::context* keptLocal();
    // The first context kept stays; a later one is dropped.
    boost::asio::ssl::context* keepLocal(std::shared_ptr<boost::asio::ssl::context> context);

    std::filesystem::path authorityFile_;
    // Building the system's context reads nothing: callers that wait for it wait on memory work.
    std::once_flag systemOnce_;
    std::unique_ptr<boost::asio::ssl::context> system_;
    std::mutex localMutex_;
    std::shared_ptr<boost::asio::ssl::context> local_;
};

}  // namespace tamzil::host
