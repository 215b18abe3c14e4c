// The sign-in's keychain and credentials work, one step at a time in the order it was asked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace tamzil::identity {

// Steps run on one serial executor, each after every step asked before it has ended, so a
// removal asked before a store never lands after it, and a read finds what the changes asked
// before it left. A caller awaits its own step's end (what the step threw is thrown there);
// a caller that stops waiting (cancelled) leaves its step to run in its turn, as it was
// asked. Used on its executor only.
class KeychainLane {
public:
    using Step = std::function<boost::asio::awaitable<void>()>;

    explicit KeychainLane(boost::asio::any_io_executor executor);

    boost::asio::awaitable<void> run(Step step);
    // The steps asked so far, from any thread: a sign that a step is in the lane.
    std::uint64_t asked() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tamzil::identity
