// Loads the portless tool's certificate authority and builds the TLS contexts of local exchanges.
#include "Tamzil_Host/Preview/PreviewLocalTrust.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Platform/Http/SystemTrustRoots.hpp"
#include "Tamzil_Host/HostServices/NetworkHandlers.hpp"
#include "Tamzil_Host/Preview/PreviewHeaderRules.hpp"
#include "Tamzil_Host/Processes/PoolWorkHandBack.hpp"
#include "Tamzil_Host/Processes/ProcessRunner.hpp"

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <sstream>

namespace tamzil::host {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// An authority is one certificate, or a few with notes: more is no authority file.
constexpr std::size_t authorityLimit = 1 << 20;

}  // namespace

PreviewLocalTrust::PreviewLocalTrust(std::filesystem::path authorityFile) : authorityFile_(std::move(authorityFile)) {}

std::filesystem::path PreviewLocalTrust::defaultAuthorityFile() {
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home ? home : "") / ".portless" / "ca.pem";
}

std::optional<std::string> PreviewLocalTrust::loadLocalCA(const std::filesystem::path& file) {
    std::string text;
    try {
        text = platform::WorkspaceFileReader::read(file.string(), authorityLimit).bytes;
    } catch (const std::exception&) {
        return std::nullopt;  // missing, no regular file or too large
    }
    return certificateOf(text);
}

std::optional<std::string> PreviewLocalTrust::certificateOf(const std::string& pem) {
    std::string base64;
    bool capturing = false;
    std::string line;
    std::istringstream lines(pem);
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

std::unique_ptr<ssl::context> PreviewLocalTrust::localContext(const std::string& der) {
    auto context = systemContext();
    const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
    X509* certificate = d2i_X509(nullptr, &bytes, static_cast<long>(der.size()));
    if (!certificate) return context;
    // An extra anchor beside the system's roots; a refused one leaves those alone.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context->native_handle()), certificate);
    X509_free(certificate);
    return context;
}

ssl::context* PreviewLocalTrust::keptLocal() {
    std::lock_guard lock(localMutex_);
    return local_.get();
}

ssl::context* PreviewLocalTrust::keepLocal(std::shared_ptr<ssl::context> context) {
    std::lock_guard lock(localMutex_);
    if (!local_) local_ = std::move(context);
    return local_.get();
}

asio::awaitable<ssl::context*> PreviewLocalTrust::systemContextOf(std::shared_ptr<PreviewLocalTrust> trust) {
    auto build = [trust = std::move(trust)] {
        std::call_once(trust->systemOnce_, [&trust] { trust->system_ = systemContext(); });
        return trust->system_.get();
    };
    ssl::context* context = co_await awaitPoolWork(ProcessRunner::blockingPool(), std::move(build));
    co_return context;
}

asio::awaitable<ssl::context*> PreviewLocalTrust::contextFor(std::shared_ptr<PreviewLocalTrust> trust, std::string host) {
    const bool local = co_await NetworkHandlers::localDevHost(host);
    if (!local) co_return co_await systemContextOf(std::move(trust));
    if (auto* kept = trust->keptLocal()) co_return kept;
    auto text = co_await NetworkHandlers::readPortlessFile(trust->authorityFile_, authorityLimit);
    auto build = [text = std::move(text)]() -> std::shared_ptr<ssl::context> {
        const auto der = text ? certificateOf(*text) : std::nullopt;
        if (!der) return nullptr;
        return localContext(*der);
    };
    std::shared_ptr<ssl::context> built = co_await awaitPoolWork(ProcessRunner::blockingPool(), std::move(build));
    // Without an authority the system's roots alone, and the file is read again at the next exchange.
    if (!built) co_return co_await systemContextOf(std::move(trust));
    co_return trust->keepLocal(std::move(built));
}

}  // namespace tamzil::host
