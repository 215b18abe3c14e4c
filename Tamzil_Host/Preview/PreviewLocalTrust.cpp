// Loads the portless tool's certificate authority and builds the TLS contexts of local exchanges.
#include "Tamzil_Host/Preview/PreviewLocalTrust.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Http/SystemTrustRoots.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tamzil::host {

namespace ssl = boost::asio::ssl;

PreviewLocalTrust::PreviewLocalTrust(std::filesystem::path authorityFile) : authorityFile_(std::move(authorityFile)) {}

std::filesystem::path PreviewLocalTrust::defaultAuthorityFile() {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".portless" / "ca.pem";
}

std::optional<std::string> PreviewLocalTrust::loadLocalCA(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    std::string base64;
    bool capturing = false;
    std::string line;
    std::istringstream lines(text.str());
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.find("BEGIN CERTIFICATE") != std::string::npos) {
            capturing = true;
        } else if (line.find("END CERTIFICATE") != std::string::npos) {
            break;
        } else if (capturing) {
            base64 += previewTrimmedBlanks(line);
        }
    }
    auto der = platform::base64Decode(base64);
    if (!der || der->empty()) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der->size()));
    if (!certificate) return std::nullopt;
    X509_free(certificate);
    return der;
}

std::unique_ptr<ssl::context> PreviewLocalTrust::systemContext() {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    // The roots from memory: OpenSSL's own default also looks certificates up in the hashed
    // folder during each handshake, which would be disk work on the loop.
    platform::SystemTrustRoots::shared().addTo(SSL_CTX_get_cert_store(context->native_handle()));
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

ssl::context& PreviewLocalTrust::contextFor(const std::string& host) {
    if (!NetworkHandlers::isLocalDevHost(host)) {
        std::call_once(systemOnce_, [this] { system_ = systemContext(); });
        return *system_;
    }
    std::call_once(localOnce_, [this] {
        local_ = systemContext();
        const auto der = loadLocalCA(authorityFile_);
        if (!der) return;
        const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
        X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der->size()));
        if (!certificate) return;
        // An extra anchor beside the system's roots; a refused one leaves those alone.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(local_->native_handle()), certificate);
        X509_free(certificate);
    });
    return *local_;
}

boost::asio::awaitable<ssl::context*> PreviewLocalTrust::contextOnPool(std::shared_ptr<PreviewLocalTrust> trust,
                                                                      std::string host) {
    auto build = [trust = std::move(trust), host = std::move(host)] { return &trust->contextFor(host); };
    ssl::context* context = co_await awaitPoolWork(ProcessRunner::blockingPool(), std::move(build));
    co_return context;
}

}  // namespace tamzil::host
