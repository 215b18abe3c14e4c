#include "Platform/Power/PowerHelperSocketConnector.hpp"

#include "Platform/Power/PowerHelper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <deque>
#include <istream>

namespace tamzil::platform {

namespace asio = boost::asio;

namespace {

class SocketConnection final : public PowerHelperConnection, public std::enable_shared_from_this<SocketConnection> {
public:
    SocketConnection(asio::any_io_executor executor, std::filesystem::path path, PowerHelperConnector::Handlers handlers)
        : executor_(executor), socket_(executor), path_(std::move(path)), handlers_(std::move(handlers)) {}

    void setDisableSleep(bool disable, Reply reply) override {
        asio::post(executor_, [self = shared_from_this(), disable, reply = std::move(reply)]() mutable {
            if (self->invalidated_) return;
            self->pending_.push_back({disable, std::move(reply)});
            if (self->busy_) return;
            self->busy_ = true;
            asio::co_spawn(self->executor_, self->pump(), asio::detached);
        });
    }

    // Requests asked for before still go out, as a closing connection delivers
    // what was sent on it; their replies are no longer awaited.
    void invalidate() override {
        asio::post(executor_, [self = shared_from_this()] {
            self->invalidated_ = true;
            if (!self->busy_) self->close();
        });
    }

private:
    struct Pending {
        bool disable;
        Reply reply;
    };

    asio::awaitable<void> pump() {
        auto self = shared_from_this();
        boost::system::error_code error;
        if (!connected_) {
            co_await socket_.async_connect(path_.string(), asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return fail(error.message(), false);
            connected_ = true;
        }
        while (!pending_.empty()) {
            Pending request = std::move(pending_.front());
            pending_.pop_front();
            const std::string line = PowerHelperProtocol::encodeSetDisableSleep(request.disable);
            co_await asio::async_write(socket_, asio::buffer(line), asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return fail(error.message(), true);
            if (invalidated_) continue;
            co_await asio::async_read_until(socket_, input_, '\n', asio::redirect_error(asio::use_awaitable, error));
            if (error) co_return fail(error.message(), true);
            std::istream stream(&input_);
            std::string answer;
            std::getline(stream, answer);
            const auto reply = PowerHelperProtocol::decodeSetDisableSleepReply(answer);
            if (!reply) co_return fail("malformed reply from the power helper", true);
            if (!invalidated_) request.reply(reply->applied, reply->error);
        }
        busy_ = false;
        if (invalidated_) close();
    }

    void close() {
        pending_.clear();
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

    // A request that cannot be delivered is reported; a connection that broke
    // after it was made is gone for good.
    void fail(const std::string& description, bool connectionLost) {
        busy_ = false;
        close();
        if (invalidated_) return;
        invalidated_ = true;
        if (connectionLost) {
            if (handlers_.invalidated) handlers_.invalidated();
        } else if (handlers_.requestFailed) {
            handlers_.requestFailed(description);
        }
    }

    asio::any_io_executor executor_;
    asio::local::stream_protocol::socket socket_;
    std::filesystem::path path_;
    PowerHelperConnector::Handlers handlers_;
    asio::streambuf input_;
    std::deque<Pending> pending_;
    bool connected_ = false;
    bool busy_ = false;
    bool invalidated_ = false;
};

}  // namespace

PowerHelperSocketConnector::PowerHelperSocketConnector(asio::any_io_executor executor, std::filesystem::path socketPath)
    : executor_(std::move(executor)), socketPath_(std::move(socketPath)) {}

std::shared_ptr<PowerHelperConnection> PowerHelperSocketConnector::connect(Handlers handlers) {
    return std::make_shared<SocketConnection>(executor_, socketPath_, std::move(handlers));
}

}  // namespace tamzil::platform
