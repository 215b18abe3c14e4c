#include "Platform/Keychain/FileKeychain.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/AtomicFile.hpp"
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

FileKeychain::FileKeychain(std::filesystem::path file, std::string service)
    : file_(std::move(file)), service_(std::move(service)) {}

Keychain::ReadResult FileKeychain::read(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (!keepFolderPrivate(file_.parent_path())) return {std::nullopt, KeychainStatus::ioError};
    const auto store = loadStore(file_);
    if (!store) return {std::nullopt, KeychainStatus::ioError};
    const auto service = store->find(service_);
    if (service == store->end() || !service->is_object()) return {std::nullopt, KeychainStatus::itemNotFound};
    const auto item = service->find(std::string(account));
    if (item == service->end()) return {std::nullopt, KeychainStatus::itemNotFound};
    const auto bytes = item->is_string() ? base64Decode(item->get<std::string>()) : std::nullopt;
    if (!bytes) return {std::nullopt, KeychainStatus::ioError};
    if (!isUtf8(*bytes)) return {std::nullopt, KeychainStatus::success};
    return {*bytes, KeychainStatus::success};
}

bool FileKeychain::write(std::string_view account, std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!keepFolderPrivate(file_.parent_path())) return false;
    auto store = loadStore(file_);
    if (!store) return false;
    auto& service = (*store)[service_];
    if (!service.is_object()) service = nlohmann::json::object();
    service[std::string(account)] = base64Encode(text);
    return saveStore(file_, *store);
}

bool FileKeychain::remove(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (!keepFolderPrivate(file_.parent_path())) return false;
    auto store = loadStore(file_);
    if (!store) return false;
    const auto service = store->find(service_);
    if (service == store->end() || !service->is_object() || !service->contains(std::string(account))) return true;
    service->erase(std::string(account));
    return saveStore(file_, *store);
}

}  // namespace tamzil::platform
