#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tamzil::testing {

// An HTTPS server on a free loopback port with a certificate of its own
// authority, made afresh for each server. Each path answers with a given
// status and body, never answers at all, or asks a handler of the test.
class LocalHttpsServer {
public:
    struct Answer {
        unsigned status = 200;
        std::string body;
        bool hang = false;  // accept and read the request, then stay silent
        std::vector<std::pair<std::string, std::string>> headers{};  // extra response header fields
    };

    // One received request; header names in lower case.
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;
        std::string body;
    };
    // Called on the server's thread for every request to its path; a path
    // ending in "*" takes every path that begins with the rest.
    using Handler = std::function<Answer(const Request&)>;

    // A certificate for 127.0.0.1 unless another subject alternative name is given.
    explicit LocalHttpsServer(const std::string& subjectAltName = "IP:127.0.0.1");
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    void answer(const std::string& path, Answer answer);
    void handle(const std::string& path, Handler handler);
    // "https://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path) const;
    // The PEM certificate clients must trust to reach this server.
    const std::string& certificate() const { return certificatePem_; }
    int requests(const std::string& path) const;
    std::vector<Request> received(const std::string& path) const;

private:
    void acceptNext();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    std::string certificatePem_;
    boost::asio::io_context context_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, std::vector<Request>> received_;
    std::thread thread_;
};

}  // namespace tamzil::testing
