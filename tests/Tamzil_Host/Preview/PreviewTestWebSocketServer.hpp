// A WebSocket development server on loopback for the preview tests: echoes, records upgrades and close codes.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tamzil::testing {

class PreviewTestWebSocketServer {
public:
    struct Upgrade {
        std::string target;
        std::map<std::string, std::string> headers;  // lower-case names
    };
    struct Received {
        bool text = false;
        std::string data;
    };
    struct Closed {
        unsigned code = 0;
        std::string reason;
    };

    // The text message that makes the server close its end with 1000.
    static constexpr const char* closeRequest = "server-close";
    // The text message after which the server reads nothing more from that socket.
    static constexpr const char* stallRequest = "server-stall";

    PreviewTestWebSocketServer() : acceptor_(context_, {boost::asio::ip::address_v4::loopback(), 0}) {
        boost::asio::co_spawn(context_, acceptLoop(), boost::asio::detached);
        thread_ = std::thread([this] { context_.run(); });
    }
    ~PreviewTestWebSocketServer() {
        context_.stop();
        thread_.join();
    }

    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }

    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, done);
    }
    // Read under waitFor's lock, or after it returned.
    std::vector<Upgrade> upgrades;
    std::vector<Received> received;
    std::vector<Closed> closes;
    std::mutex& mutex() { return mutex_; }

private:
    using Socket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

    boost::asio::awaitable<void> acceptLoop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
            boost::asio::co_spawn(context_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        namespace websocket = boost::beast::websocket;
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        boost::system::error_code error;
        co_await http::async_read(socket, buffer, request, boost::asio::redirect_error(boost::asio::use_awaitable, error));
        if (error) co_return;
        Upgrade upgrade{std::string(request.target()), {}};
        for (const auto& field : request) {
            std::string name(field.name_string());
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            upgrade.headers[name] = std::string(field.value());
        }
        const auto offered = upgrade.headers["sec-websocket-protocol"];
        Socket ws(std::move(socket));
        ws.read_message_max(64 * 1024 * 1024);
        ws.set_option(websocket::stream_base::decorator([offered](websocket::response_type& response) {
            if (!offered.empty()) response.set(http::field::sec_websocket_protocol, offered.substr(0, offered.find(',')));
        }));
        co_await ws.async_accept(request, boost::asio::redirect_error(boost::asio::use_awaitable, error));
        note([&] { upgrades.push_back(std::move(upgrade)); });
        if (error) co_return;
        for (;;) {
            boost::beast::flat_buffer message;
            co_await ws.async_read(message, boost::asio::redirect_error(boost::asio::use_awaitable, error));
            if (error) {
                note([&] { closes.push_back({ws.reason().code, std::string(ws.reason().reason.c_str())}); });
                co_return;
            }
            Received got{ws.got_text(), boost::beast::buffers_to_string(message.data())};
            if (got.text && got.data == closeRequest) {
                co_await ws.async_close(websocket::close_code::normal, boost::asio::redirect_error(boost::asio::use_awaitable, error));
                co_return;
            }
            if (got.text && got.data == stallRequest) {
                boost::asio::steady_timer never(context_, boost::asio::steady_timer::time_point::max());
                co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, error));
                co_return;
            }
            note([&] { received.push_back(got); });
            ws.text(got.text);
            co_await ws.async_write(boost::asio::buffer(got.data), boost::asio::redirect_error(boost::asio::use_awaitable, error));
            if (error) co_return;
        }
    }

    template <class Change>
    void note(Change change) {
        {
            std::lock_guard lock(mutex_);
            change();
        }
        changed_.notify_all();
    }

    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

}  // namespace tamzil::testing
