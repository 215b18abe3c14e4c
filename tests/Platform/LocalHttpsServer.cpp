#include "tests/Platform/LocalHttpsServer.hpp"

#include "tests/support/TestCertificate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>


#include <cctype>
#include <memory>
#include <stdexcept>

namespace tamzil::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

LocalHttpsServer::LocalHttpsServer(const std::string& subjectAltName)
    : tls_(asio::ssl::context::tls_server),
      acceptor_(context_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    const auto credentials = TestCertificate::make(subjectAltName);
    certificatePem_ = credentials.certificatePem;
    tls_.use_certificate_chain(asio::buffer(credentials.certificatePem));
    tls_.use_private_key(asio::buffer(credentials.privateKeyPem), asio::ssl::context::pem);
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
