// One holder at a time per key (a sandbox id, an image name); later callers wait for their turn. Used on one strand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <map>
#include <memory>
#include <string>
#include <utility>

namespace tamzil::host {

class SandboxKeyedTurns {
    struct Holder;

public:
    // Held while alive; ending it lets the next waiter of the key go on.
    class Turn {
    public:
        Turn(SandboxKeyedTurns* turns, std::string key) : turns_(turns), key_(std::move(key)) {}
        Turn(Turn&& other) noexcept : turns_(std::exchange(other.turns_, nullptr)), key_(std::move(other.key_)) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn();

    private:
        SandboxKeyedTurns* turns_;
        std::string key_;
    };

    // Waits until no one holds the key, then holds it; `waited` tells whether it had to wait.
    boost::asio::awaitable<Turn> acquire(std::string key, bool* waited = nullptr);
    bool held(const std::string& key) const { return holders_.contains(key); }

private:
    struct Holder {
        explicit Holder(boost::asio::any_io_executor executor) : released(executor, boost::asio::steady_timer::time_point::max()) {}
        boost::asio::steady_timer released;
    };
    void release(const std::string& key);

    std::map<std::string, std::shared_ptr<Holder>> holders_;
};

}  // namespace tamzil::host
