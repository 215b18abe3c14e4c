#pragma once

#include "Platform/Files/DiskWriteLane.hpp"
#include "Platform/Keychain/Keychain.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tamzil::platform {

// The stand-in keychain for hosts without a Secret Service: one JSON file of
// mode 0600 in a folder of mode 0700, holding each item's bytes in Base64 by
// service and account. Every write replaces the file atomically.
//
// The awaited forms run on the store's own lane, one at a time in the order they were asked,
// and the caller awaits each within its limit on a `Timer` named
// GenericPasswordSearch::limitTimerName: a disk that does not answer holds no thread of the
// caller's, and a change that had not begun by its limit is taken back, never done later.
// The blocking forms are for callers already on a thread that may wait on the disk.
class FileKeychain final : public Keychain {
public:
    FileKeychain(std::filesystem::path file, std::string service);

    ReadResult read(std::string_view account) override;
    bool write(std::string_view account, std::string_view text) override;
    bool remove(std::string_view account) override;
    boost::asio::awaitable<ReadResult> readAwaiting(std::string account, std::chrono::milliseconds limit) override;
    boost::asio::awaitable<ChangeResult> writeAwaiting(std::string account, std::string text,
                                                       std::chrono::milliseconds limit) override;
    boost::asio::awaitable<ChangeResult> removeAwaiting(std::string account, std::chrono::milliseconds limit) override;

    const std::filesystem::path& file() const;

    // The file and its lock, held by the lane's work too: a write stuck in the kernel may
    // outlive the keychain.
    struct Store;

private:
    template <class Result, class Work>
    boost::asio::awaitable<std::optional<Result>> onLane(Work work, std::chrono::milliseconds limit);

    std::shared_ptr<Store> store_;
    DiskWriteLane lane_;
};

}  // namespace tamzil::platform
