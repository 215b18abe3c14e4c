#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tamzil::bus {

namespace detail {

// The state one producer and one consumer share. The channel itself never
// fills up; a bounded stream counts its waiting values itself, so that the
// end marker always fits behind them.
template <class T>
struct BusStreamShared {
    struct Finished {
        std::exception_ptr error;  // null for a normal end
    };
    // Finished comes first: channel payloads must be default-constructible.
    using Item = std::variant<Finished, T>;
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Item)>;

    BusStreamShared(const boost::asio::any_io_executor& executor, std::optional<std::size_t> limit)
        : channel(executor, std::numeric_limits<std::size_t>::max()), limit(limit) {}

    Channel channel;
    const std::optional<std::size_t> limit;
    std::atomic<std::size_t> waiting{0};
    std::atomic<bool> finished{false};
    std::atomic<bool> consumerGone{false};

    std::mutex onEndMutex;
    std::function<void()> onConsumerEnd;
};

}  // namespace detail

// What a producer learns when it hands a value over.
enum class BusStreamYield { taken, full, ended };

// The producing end of a stream; any thread may use it.
template <class T>
class BusStreamSource {
public:
    BusStreamSource() = default;
    explicit BusStreamSource(std::shared_ptr<detail::BusStreamShared<T>> shared) : shared_(std::move(shared)) {}

    BusStreamYield yield(T value) const {
        if (!shared_ || shared_->finished || shared_->consumerGone) return BusStreamYield::ended;
        if (shared_->limit && shared_->waiting.load() >= *shared_->limit) return BusStreamYield::full;
        ++shared_->waiting;
        if (!shared_->channel.try_send(boost::system::error_code{}, typename detail::BusStreamShared<T>::Item(std::move(value)))) {
            --shared_->waiting;
            return BusStreamYield::ended;
        }
        return BusStreamYield::taken;
    }

    // Ends the stream after the values already waiting; a null error ends it normally.
    void finish(std::exception_ptr error = nullptr) const {
        if (!shared_ || shared_->finished.exchange(true)) return;
        shared_->channel.try_send(boost::system::error_code{},
                                  typename detail::BusStreamShared<T>::Item(typename detail::BusStreamShared<T>::Finished{error}));
    }

    bool ended() const { return !shared_ || shared_->finished || shared_->consumerGone; }

private:
    std::shared_ptr<detail::BusStreamShared<T>> shared_;
};

// The consuming end of a stream. Dropping it (or calling end()) ends the stream
// from the consumer's side and tells the producer through its end callback.
template <class T>
class BusStream {
public:
    // Makes a connected pair. onConsumerEnd runs once, on the consumer's thread, when
    // the consumer ends the stream; it must do no more than post work elsewhere.
    static std::pair<BusStream, BusStreamSource<T>> make(const boost::asio::any_io_executor& executor,
                                                         std::optional<std::size_t> limit = std::nullopt,
                                                         std::function<void()> onConsumerEnd = {}) {
        auto shared = std::make_shared<detail::BusStreamShared<T>>(executor, limit);
        shared->onConsumerEnd = std::move(onConsumerEnd);
        return {BusStream(shared), BusStreamSource<T>(shared)};
    }

    BusStream() = default;
    BusStream(BusStream&& other) noexcept = default;
    BusStream& operator=(BusStream&& other) noexcept {
        if (this != &other) {
            end();
            shared_ = std::move(other.shared_);
            done_ = other.done_;
            error_ = other.error_;
        }
        return *this;
    }
    BusStream(const BusStream&) = delete;
    BusStream& operator=(const BusStream&) = delete;
    ~BusStream() { end(); }

    // The next value; absent once the stream ended normally. A stream that ended
    // with an error throws it, after every value that was waiting before it.
    // (Boost 1.81's awaitable operators crash on a throwing operand: catch inside
    // a wrapper before racing next() against a timer.)
    boost::asio::awaitable<std::optional<T>> next() {
        if (done_ || !shared_) {
            if (error_) std::rethrow_exception(error_);
            co_return std::nullopt;
        }
        auto item = co_await shared_->channel.async_receive(boost::asio::use_awaitable);
        if (auto* value = std::get_if<T>(&item)) {
            --shared_->waiting;
            co_return std::move(*value);
        }
        done_ = true;
        error_ = std::get<typename detail::BusStreamShared<T>::Finished>(item).error;
        if (error_) std::rethrow_exception(error_);
        co_return std::nullopt;
    }

    void end() {
        if (!shared_) return;
        auto shared = std::move(shared_);
        if (shared->consumerGone.exchange(true)) return;
        std::function<void()> onEnd;
        {
            std::lock_guard lock(shared->onEndMutex);
            onEnd = std::move(shared->onConsumerEnd);
        }
        shared->channel.close();
        if (onEnd) onEnd();
    }

private:
    explicit BusStream(std::shared_ptr<detail::BusStreamShared<T>> shared) : shared_(std::move(shared)) {}

    std::shared_ptr<detail::BusStreamShared<T>> shared_;
    bool done_ = false;
    std::exception_ptr error_;
};

}  // namespace tamzil::bus
