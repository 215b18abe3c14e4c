// FileKeychain: the store's JSON file read and replaced under its lock, on the caller's thread or, awaited, on the store's lane.
#include "Platform/Keychain/FileKeychain.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/DiskWriteWait.hpp"
#include "Platform/Keychain/GenericPasswordSearch.hpp"
#include "Platform/Text/BoundedJson.hpp"
#include "Platform/Text/UnicodeText.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace tamzil::platform {

namespace {

bool isUtf8(std::string_view bytes) {
    bool wellFormed = true;
    UnicodeText::forEachCodePoint(bytes, [&](int codePoint, std::string_view) { wellFormed = wellFormed && codePoint >= 0; });
    return wellFormed;
}

// The store's folder must be ours alone. One found with a wider mode (made by
// hand, or by an older version) is narrowed to 0700; false when that fails.
bool keepFolderPrivate(const std::filesystem::path& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return false;
    if ((info.st_mode & 07777) == 0700) return true;
    return info.st_uid == ::geteuid() && ::chmod(folder.c_str(), 0700) == 0;
}

// The whole store; a missing file is an empty store. nullopt when it cannot be read.
std::optional<nlohmann::json> loadStore(const std::filesystem::path& file) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return error ? std::nullopt : std::optional(nlohmann::json::object());
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    auto store = BoundedJson::parse(buffer.str());
    if (!store || !store->is_object()) return std::nullopt;
    return store;
}

bool saveStore(const std::filesystem::path& file, const nlohmann::json& store) {
    try {
        AtomicFile::createDirectories(file.parent_path(), 0700);
        AtomicFile::write(file, store.dump(), 0600);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

struct FileKeychain::Store {
    Store(std::filesystem::path file, std::string service) : file(std::move(file)), service(std::move(service)) {}

    ReadResult read(std::string_view account);
    bool write(std::string_view account, std::string_view text);
    bool remove(std::string_view account);

    const std::filesystem::path file;
    const std::string service;
    std::mutex mutex;
};

FileKeychain::FileKeychain(std::filesystem::path file, std::string service)
    : store_(std::make_shared<Store>(std::move(file), std::move(service))) {}

const std::filesystem::path& FileKeychain::file() const { return store_->file; }

Keychain::ReadResult FileKeychain::read(std::string_view account) { return store_->read(account); }

bool FileKeychain::write(std::string_view account, std::string_view text) { return store_->write(account, text); }

bool FileKeychain::remove(std::string_view account) { return store_->remove(account); }

template <class Result, class Work>
boost::asio::awaitable<std::optional<Result>> FileKeychain::onLane(Work work, std::chrono::milliseconds limit) {
    // Written on the lane before its report, read here only after the report has come.
    auto result = std::make_shared<std::optional<Result>>();
    DiskWriteWait wait;
    const auto ticket = lane_.post([result, work = std::move(work)]() mutable { *result = work(); }, wait.report());
    if (co_await wait.within(limit, GenericPasswordSearch::limitTimerName)) co_return std::move(*result);
    ticket->withdraw();
    co_return std::nullopt;
}

boost::asio::awaitable<Keychain::ReadResult> FileKeychain::readAwaiting(std::string account, std::chrono::milliseconds limit) {
    auto reading = onLane<ReadResult>([store = store_, account = std::move(account)] { return store->read(account); }, limit);
    std::optional<ReadResult> read = co_await std::move(reading);
    if (read) co_return std::move(*read);
    co_return ReadResult{std::nullopt, KeychainStatus::unavailable, true};
}

boost::asio::awaitable<Keychain::ChangeResult> FileKeychain::writeAwaiting(std::string account, std::string text,
                                                                          std::chrono::milliseconds limit) {
    auto writing = onLane<bool>(
        [store = store_, account = std::move(account), text = std::move(text)] { return store->write(account, text); }, limit);
    const std::optional<bool> written = co_await std::move(writing);
    if (!written) co_return ChangeResult{KeychainStatus::unavailable, true};
    co_return ChangeResult{*written ? KeychainStatus::success : KeychainStatus::ioError};
}

boost::asio::awaitable<Keychain::ChangeResult> FileKeychain::removeAwaiting(std::string account, std::chrono::milliseconds limit) {
    auto removing = onLane<bool>([store = store_, account = std::move(account)] { return store->remove(account); }, limit);
    const std::optional<bool> removed = co_await std::move(removing);
    if (!removed) co_return ChangeResult{KeychainStatus::unavailable, true};
    co_return ChangeResult{*removed ? KeychainStatus::success : KeychainStatus::ioError};
}

Keychain::ReadResult FileKeychain::Store::read(std::string_view account) {
    std::lock_guard lock(mutex);
    if (!keepFolderPrivate(file.parent_path())) return {std::nullopt, KeychainStatus::ioError};
    const auto store = loadStore(file);
    if (!store) return {std::nullopt, KeychainStatus::ioError};
    const auto items = store->find(service);
    if (items == store->end() || !items->is_object()) return {std::nullopt, KeychainStatus::itemNotFound};
    const auto item = items->find(std::string(account));
    if (item == items->end()) return {std::nullopt, KeychainStatus::itemNotFound};
    const auto bytes = item->is_string() ? base64Decode(item->get<std::string>()) : std::nullopt;
    if (!bytes) return {std::nullopt, KeychainStatus::ioError};
    if (!isUtf8(*bytes)) return {std::nullopt, KeychainStatus::success};
    return {*bytes, KeychainStatus::success};
}

bool FileKeychain::Store::write(std::string_view account, std::string_view text) {
    std::lock_guard lock(mutex);
    if (!keepFolderPrivate(file.parent_path())) return false;
    auto store = loadStore(file);
    if (!store) return false;
    auto& items = (*store)[service];
    if (!items.is_object()) items = nlohmann::json::object();
    items[std::string(account)] = base64Encode(text);
    return saveStore(file, *store);
}

bool FileKeychain::Store::remove(std::string_view account) {
    std::lock_guard lock(mutex);
    if (!keepFolderPrivate(file.parent_path())) return false;
    auto store = loadStore(file);
    if (!store) return false;
    const auto items = store->find(service);
    if (items == store->end() || !items->is_object() || !items->contains(std::string(account))) return true;
    items->erase(std::string(account));
    return saveStore(file, *store);
}

}  // namespace tamzil::platform
