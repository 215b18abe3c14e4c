#include "Platform/Power/PowerHelperSocketConnector.hpp"

#include "Platform/Power/PowerHelper.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <deque>
#include <istream>
#include <variant>

namespace tamzil::platform {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

class SocketConnection final : public PowerHelperConnection, public std::enable_shared_from_this<SocketConnection> {
public:
    SocketConnection(asio::any_io_executor executor, std::filesystem::path path, std::chrono::milliseconds timeout,
                     PowerHelperConnector::Handlers handlers)
        : executor_(executor), socket_(executor), path_(std::move(path)), timeout_(timeout), handlers_(std::move(handlers)) {}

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
        while (!pending_.empty()) {
            Pending request = std::move(pending_.front());
            pending_.pop_front();
            asio::steady_timer deadline(executor_, timeout_);
            // The exchange reports its failures instead of throwing them: a
            // race ends early only for an operand that completes without one.
            std::variant<Exchange, std::monostate> outcome;
            try {
                outcome = co_await (exchange(request.disable) || deadline.async_wait(asio::use_awaitable));
            } catch (const std::exception& error) {
                co_return fail(error.what(), true);
            }
            // A reply that comes late would be read as the answer to the next
            // request: a helper that does not answer in time is given up.
            if (outcome.index() == 1) co_return fail("the power helper did not answer in time", false);
            const auto& exchanged = std::get<0>(outcome);
            if (exchanged.error) co_return fail(exchanged.error.message(), connected_);
            if (!exchanged.answer) continue;  // invalidated: the request went out, its reply is not awaited
            const auto reply = PowerHelperProtocol::decodeSetDisableSleepReply(*exchanged.answer);
            if (!reply) co_return fail("malformed reply from the power helper", true);
            if (!invalidated_) request.reply(reply->applied, reply->error);
        }
        busy_ = false;
        if (invalidated_) close();
    }

    struct Exchange {
        boost::system::error_code error;
        // Absent when the connection was invalidated meanwhile.
        std::optional<std::string> answer;
    };

    // Connects when needed, sends one request and reads its reply line.
    asio::awaitable<Exchange> exchange(bool disable) {
        Exchange result;
        auto failed = asio::redirect_error(asio::use_awaitable, result.error);
        if (!connected_) {
            co_await socket_.async_connect(path_.string(), failed);
            if (result.error) co_return result;
            connected_ = true;
        }
        dropStaleInput();
        const std::string line = PowerHelperProtocol::encodeSetDisableSleep(disable);
        co_await asio::async_write(socket_, asio::buffer(line), failed);
        if (result.error || invalidated_) co_return result;
        // Past the line limit the streambuf is full and the read fails.
        co_await asio::async_read_until(socket_, input_, '\n', failed);
        if (result.error) co_return result;
        std::istream stream(&input_);
        std::string answer;
        std::getline(stream, answer);
        result.answer = std::move(answer);
        co_return result;
    }

    // Lines the helper sent unasked (a second reply to one request) belong to
    // no request: what was read or is waiting is thrown away before the next.
    void dropStaleInput() {
        input_.consume(input_.size());
        boost::system::error_code error;
        std::array<char, 4096> discard{};
        while (socket_.available(error) > 0 && !error) {
            const std::size_t count = socket_.read_some(asio::buffer(discard), error);
            if (error || count == 0) break;
        }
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
        connected_ = false;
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
    std::chrono::milliseconds timeout_;
    PowerHelperConnector::Handlers handlers_;
    asio::streambuf input_{PowerHelperSocketConnector::maxReplyLineBytes};
    std::deque<Pending> pending_;
    bool connected_ = false;
    bool busy_ = false;
    bool invalidated_ = false;
};

}  // namespace

PowerHelperSocketConnector::PowerHelperSocketConnector(asio::any_io_executor executor, std::filesystem::path socketPath,
                                                       std::chrono::milliseconds timeout)
    : executor_(std::move(executor)), socketPath_(std::move(socketPath)), timeout_(timeout) {}

std::shared_ptr<PowerHelperConnection> PowerHelperSocketConnector::connect(Handlers handlers) {
    return std::make_shared<SocketConnection>(executor_, socketPath_, timeout_, std::move(handlers));
}

}  // namespace tamzil::platform
