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

namespace tamzil::testing {

// An HTTPS server on a free loopback port with a certificate of its own
// authority, made afresh for each server. Each path answers with a given
// status and body, or never answers at all.
class LocalHttpsServer {
public:
    struct Answer {
        unsigned status = 200;
        std::string body;
        bool hang = false;  // accept and read the request, then stay silent
    };

    LocalHttpsServer();
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    void answer(const std::string& path, Answer answer);
    // "https://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path) const;
    // The PEM certificate clients must trust to reach this server.
    const std::string& certificate() const { return certificatePem_; }
    int requests(const std::string& path) const;

private:
    void acceptNext();
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);

    std::string certificatePem_;
    boost::asio::io_context context_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, int> requests_;
    std::thread thread_;
};

}  // namespace tamzil::testing
