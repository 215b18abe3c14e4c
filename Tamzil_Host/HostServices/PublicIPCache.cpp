#include "Tamzil_Host/HostServices/PublicIPCache.hpp"
#include "TamzilBus/RunOn.hpp"

#include "Platform/Text/UnicodeText.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::host {

namespace asio = boost::asio;

PublicIPCache::PublicIPCache(asio::any_io_executor executor, std::string serviceUrl, platform::HttpsClient::Trust trust,
                             Clock clock)
    : strand_(asio::make_strand(executor)), client_(executor, std::move(trust)), serviceUrl_(std::move(serviceUrl)),
      clock_(std::move(clock)) {}

asio::awaitable<std::string> PublicIPCache::address() {
    co_return co_await bus::runOn(strand_, lookUp());
}

asio::awaitable<std::string> PublicIPCache::lookUp() {
    if (cached_ && clock_() - cached_->second < ttl) co_return cached_->first;
    std::string found;
    try {
        const auto response = co_await client_.get(serviceUrl_, timeout, 4096);
        if (response.successful() && platform::UnicodeText::isValidUtf8(response.body))
            found = std::string(platform::UnicodeText::trimWhitespaceAndNewlines(response.body));
    } catch (const platform::HttpsError&) {
        // An unreachable service leaves the address empty until the entry is old.
    }
    cached_ = std::make_pair(found, clock_());
    co_return found;
}

}  // namespace tamzil::host
