#include "Tamzil_Host/HostServices/AsioSerialQueue.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <future>
#include <pthread.h>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

class AsioTimer final : public SerialQueue::Timer, public std::enable_shared_from_this<AsioTimer> {
public:
    explicit AsioTimer(asio::io_context& context) : timer_(context) {}

    void start(SerialQueue::Seconds delay, std::function<void()> work) {
        timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
        timer_.async_wait([this, work = std::move(work)](const boost::system::error_code& error) {
            if (!error && !cancelled_) work();
        });
    }

    // The posted cancel holds the timer: a handler that cancels its own timer and lets go
    // of it (as a re-arm does) frees it before the post runs.
    void cancel() override {
        cancelled_ = true;
        asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    }

    ~AsioTimer() override = default;

private:
    asio::steady_timer timer_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

AsioSerialQueue::AsioSerialQueue(std::string label)
    : label_(std::move(label)), work_(asio::make_work_guard(context_)), thread_([this] {
          // Thread names are limited to 15 characters: keep the label's tail.
          const std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
          pthread_setname_np(pthread_self(), name.c_str());
          context_.run();
      }) {}

AsioSerialQueue::~AsioSerialQueue() {
    work_.reset();
    context_.stop();
    thread_.join();
}

void AsioSerialQueue::post(std::function<void()> work) { asio::post(context_, std::move(work)); }

std::shared_ptr<SerialQueue::Timer> AsioSerialQueue::schedule(Seconds delay, std::function<void()> work) {
    auto timer = std::make_shared<AsioTimer>(context_);
    // The pending wait keeps the timer alive until it has completed or been cancelled.
    timer->start(delay, [timer, work = std::move(work)] { work(); });
    return timer;
}

void AsioSerialQueue::runSync(std::function<void()> work) {
    if (std::this_thread::get_id() == thread_.get_id()) return work();
    std::promise<void> done;
    post([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace tamzil::host
