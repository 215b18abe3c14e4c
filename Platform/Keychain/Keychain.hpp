#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tamzil::platform {

// Status codes of keychain operations, with the values callers log and compare.
namespace KeychainStatus {
inline constexpr int success = 0;
inline constexpr int itemNotFound = -25300;
// The store could not be reached or answered with an error.
inline constexpr int unavailable = -25291;
// The store's backing file could not be read or written.
inline constexpr int ioError = -36;
}  // namespace KeychainStatus

// A store of secret texts under one service name, one item per account.
// The blocking operations may be called from any thread that may wait on the store (never an
// I/O thread or the main executor); the awaited ones from a coroutine anywhere. None logs or throws.
class Keychain {
public:
    struct ReadResult {
        std::optional<std::string> text;
        int status = KeychainStatus::success;
        // The store gave no answer within the reader's limit (status unavailable then).
        bool unanswered = false;
    };
    // What a store or a removal came to: status 0 when the item now holds the text (or, for a
    // removal, no such item is left).
    struct ChangeResult {
        int status = KeychainStatus::success;
        // The store gave no answer within the caller's limit (status unavailable then).
        bool unanswered = false;
        bool done() const { return status == KeychainStatus::success; }
    };

    virtual ~Keychain() = default;
    // The item's text; no text with status 0 when its bytes are not UTF-8.
    virtual ReadResult read(std::string_view account) = 0;
    // The same, awaited: a store that waits on a service (the Secret Service) or a disk holds
    // no thread of the caller's meanwhile, and answers `unanswered` once `limit` has passed on
    // a `Timer` of the caller's executor named GenericPasswordSearch::limitTimerName. The
    // caller resumes on its own executor. This default form reads at once, on the caller's
    // thread, for stores that wait on nothing.
    virtual boost::asio::awaitable<ReadResult> readAwaiting(std::string account, std::chrono::milliseconds limit);
    // True when the item now holds the text.
    virtual bool write(std::string_view account, std::string_view text) = 0;
    // True when no such item exists afterwards.
    virtual bool remove(std::string_view account) = 0;
    // write and remove awaited as readAwaiting is, under the same limit and its timer's name;
    // these default forms too change the item at once, on the caller's thread.
    virtual boost::asio::awaitable<ChangeResult> writeAwaiting(std::string account, std::string text,
                                                               std::chrono::milliseconds limit);
    virtual boost::asio::awaitable<ChangeResult> removeAwaiting(std::string account, std::chrono::milliseconds limit);
};

}  // namespace tamzil::platform
