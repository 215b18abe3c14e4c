#include "tests/Platform/LocalHttpsServer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <memory>
#include <stdexcept>

namespace tamzil::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

struct Credentials {
    std::string certificate;
    std::string key;
};

std::string toPem(const std::function<int(BIO*)>& write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (write(bio.get()) != 1) throw std::runtime_error("PEM encoding failed");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// A self-signed P-256 certificate for 127.0.0.1 that is its own authority.
Credentials makeCredentials() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    X509_set_pubkey(certificate.get(), key.get());
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(certificate.get(), name);
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
        X509_add_ext(certificate.get(), extension, -1);
        X509_EXTENSION_free(extension);
    }
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    return {toPem([&](BIO* bio) { return PEM_write_bio_X509(bio, certificate.get()); }),
            toPem([&](BIO* bio) { return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

}  // namespace

LocalHttpsServer::LocalHttpsServer()
    : tls_(asio::ssl::context::tls_server),
      acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const auto credentials = makeCredentials();
    certificatePem_ = credentials.certificate;
    tls_.use_certificate_chain(asio::buffer(credentials.certificate));
    tls_.use_private_key(asio::buffer(credentials.key), asio::ssl::context::pem);
    acceptNext();
    thread_ = std::thread([this] { context_.run(); });
}

LocalHttpsServer::~LocalHttpsServer() {
    context_.stop();
    thread_.join();
}

void LocalHttpsServer::answer(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
}

std::string LocalHttpsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
}

void LocalHttpsServer::handle(const std::string& path, Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_[path] = std::move(handler);
}

int LocalHttpsServer::requests(const std::string& path) const {
    return static_cast<int>(received(path).size());
}

std::vector<LocalHttpsServer::Request> LocalHttpsServer::received(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = received_.find(path);
    return found == received_.end() ? std::vector<Request>{} : found->second;
}

void LocalHttpsServer::acceptNext() {
    acceptor_.async_accept([this](boost::system::error_code error, asio::ip::tcp::socket socket) {
        if (error) return;
        acceptNext();
        asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    });
}

asio::awaitable<void> LocalHttpsServer::serve(asio::ip::tcp::socket socket) {
    asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
    try {
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
        boost::beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(64 << 20);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        http::request<http::string_body> request = parser.release();
        Request received{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
        for (const auto& field : request) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            received.headers[name] = std::string(field.value());
        }
        const std::string path = received.target;
        Answer answer{404, "not found", false};
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            received_[path].push_back(received);
            if (const auto found = answers_.find(path); found != answers_.end()) answer = found->second;
            for (const auto& [pattern, candidate] : handlers_) {
                const bool prefix = !pattern.empty() && pattern.back() == '*';
                if (pattern == path || (prefix && path.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0)) handler = candidate;
            }
        }
        if (handler) answer = handler(received);
        if (answer.hang) {
            asio::steady_timer forever(stream.get_executor(), std::chrono::hours(1));
            co_await forever.async_wait(asio::use_awaitable);
            co_return;
        }
        http::response<http::string_body> response{static_cast<http::status>(answer.status), 11};
        for (const auto& [name, value] : answer.headers) response.set(name, value);
        response.keep_alive(false);
        response.body() = answer.body;
        response.prepare_payload();
        co_await http::async_write(stream, response, asio::use_awaitable);
        boost::system::error_code ignored;
        stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    } catch (const std::exception&) {
        // A client that went away is no failure of the server.
    }
}

}  // namespace tamzil::testing
