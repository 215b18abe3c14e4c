// BuildFolders: ids from the platform's random source, folder look-ups that never throw.
#include "Tamzil_Host/AppBuilds/BuildFolders.hpp"

#include "Tamzil_Host/AppBuilds/BuildRecordFile.hpp"

#include "Platform/Crypto/SecureRandom.hpp"

#include <cctype>
#include <chrono>

namespace tamzil::host {

std::string BuildFolders::newBuildId() {
    return platform::SecureRandom::uuidLowercase();
}

bool BuildFolders::isBuildId(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

std::filesystem::path BuildFolders::keyFolder(const std::filesystem::path& buildsRoot, const std::string& key) {
    const auto folder = buildsRoot / key;
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

std::optional<std::filesystem::path> BuildFolders::findRecordFolder(const std::filesystem::path& buildsRoot,
                                                                    const std::string& buildId, bool includeStaging) {
    std::error_code error;
    std::filesystem::directory_iterator entries(buildsRoot, error);
    if (error) return std::nullopt;
    for (const auto& entry : entries) {
        const auto promoted = entry.path() / buildId;
        if (BuildRecordFile::exists(promoted)) return promoted;
        const auto staged = entry.path() / staging / buildId;
        if (includeStaging && BuildRecordFile::exists(staged)) return staged;
    }
    return std::nullopt;
}

void BuildFolders::moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    removeQuietly(to);
    std::filesystem::rename(from, to);
}

void BuildFolders::removeQuietly(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

bool BuildFolders::existsQuietly(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error)) && !error;
}

std::int64_t BuildFolders::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string BuildFolders::valueOr(const std::string& value, const char* fallback) {
    return value.empty() ? std::string(fallback) : value;
}

std::string BuildFolders::lowerCamelCase(std::string_view enumName, std::string_view prefix) {
    if (enumName.substr(0, prefix.size()) == prefix) enumName.remove_prefix(prefix.size());
    std::string out;
    bool upper = false;
    for (const char c : enumName) {
        if (c == '_') {
            upper = true;
            continue;
        }
        const auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : lower;
        upper = false;
    }
    return out;
}

}  // namespace tamzil::host
