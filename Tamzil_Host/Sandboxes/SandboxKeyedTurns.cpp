// Turns per key: a released key wakes every waiter, and the first to run takes it.
#include "Tamzil_Host/Sandboxes/SandboxKeyedTurns.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::host {

namespace asio = boost::asio;

SandboxKeyedTurns::Turn::~Turn() {
    if (turns_) turns_->release(key_);
}

asio::awaitable<SandboxKeyedTurns::Turn> SandboxKeyedTurns::acquire(std::string key, bool* waited) {
    const auto executor = co_await asio::this_coro::executor;
    if (waited) *waited = false;
    for (auto found = holders_.find(key); found != holders_.end(); found = holders_.find(key)) {
        if (waited) *waited = true;
        const std::shared_ptr<Holder> holder = found->second;
        boost::system::error_code ignored;
        co_await holder->released.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    holders_.emplace(key, std::make_shared<Holder>(executor));
    co_return Turn(this, std::move(key));
}

void SandboxKeyedTurns::release(const std::string& key) {
    const auto found = holders_.find(key);
    if (found == holders_.end()) return;
    found->second->released.cancel();
    holders_.erase(found);
}

}  // namespace tamzil::host
