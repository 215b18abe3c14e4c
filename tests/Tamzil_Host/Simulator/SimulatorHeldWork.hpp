// An executor whose work waits in a queue until the test runs it: a case sees that work was
// handed over (a frame to encode) and decides what happens before it runs.
#pragma once

#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace tamzil::testing {

class SimulatorHeldWork {
public:
    class Executor {
    public:
        explicit Executor(SimulatorHeldWork* owner) : owner_(owner) {}
        template <class Function>
        void execute(Function function) const {
            auto held = std::make_shared<Function>(std::move(function));
            owner_->push([held] { (*held)(); });
        }
        boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept { return owner_->context_; }
        static constexpr boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) noexcept {
            return boost::asio::execution::blocking.never;
        }
        Executor require(boost::asio::execution::blocking_t::never_t) const { return *this; }
        friend bool operator==(const Executor& a, const Executor& b) noexcept { return a.owner_ == b.owner_; }
        friend bool operator!=(const Executor& a, const Executor& b) noexcept { return a.owner_ != b.owner_; }

    private:
        SimulatorHeldWork* owner_;
    };

    Executor executor() { return Executor(this); }
    std::size_t waiting() const {
        std::lock_guard lock(mutex_);
        return queue_.size();
    }
    // Runs what waits, in order, on the caller's thread, and what that hands over meanwhile.
    void runAll() {
        while (auto next = pop()) next();
    }

private:
    void push(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    std::function<void()> pop() {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return {};
        auto next = std::move(queue_.front());
        queue_.pop_front();
        return next;
    }

    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    boost::asio::execution_context context_;
};

}  // namespace tamzil::testing
