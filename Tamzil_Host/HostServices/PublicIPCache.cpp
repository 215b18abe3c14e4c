#include "Tamzil_Host/HostServices/PublicIPCache.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzil::host {

namespace asio = boost::asio;

namespace {

bool validUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        for (int k = 1; k < length; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
        i += length;
    }
    return true;
}

std::string trimmed(const std::string& text) {
    constexpr const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

PublicIPCache::PublicIPCache(asio::any_io_executor executor, std::string serviceUrl, platform::HttpsClient::Trust trust,
                             Clock clock)
    : strand_(asio::make_strand(executor)), client_(executor, std::move(trust)), serviceUrl_(std::move(serviceUrl)),
      clock_(std::move(clock)) {}

asio::awaitable<std::string> PublicIPCache::address() {
    co_return co_await asio::co_spawn(strand_, lookUp(), asio::use_awaitable);
}

asio::awaitable<std::string> PublicIPCache::lookUp() {
    if (cached_ && clock_() - cached_->second < ttl) co_return cached_->first;
    std::string found;
    try {
        const auto response = co_await client_.get(serviceUrl_, timeout, 4096);
        if (response.successful() && validUtf8(response.body)) found = trimmed(response.body);
    } catch (const platform::HttpsError&) {
        // An unreachable service leaves the address empty until the entry is old.
    }
    cached_ = std::make_pair(found, clock_());
    co_return found;
}

}  // namespace tamzil::host
