// UsedUnpairStatements: the digests of the unpair statements carried out, their file read and written on the trusted list's lane.
#include "Tamzil_Host/Identity/UsedUnpairStatements.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Files/AtomicFile.hpp"
#include "Platform/Files/DamagedFile.hpp"
#include "Platform/Files/WorkspaceFileReader.hpp"
#include "Tamzil_Host/Identity/TrustedDevices.hpp"

#include <cerrno>
#include <sstream>
#include <system_error>

namespace tamzil::identity {

namespace {

constexpr const char* usedCategory = "trusted-devices";
constexpr std::size_t digestLength = 64;
constexpr std::size_t signatureHalf = 32;

bool isDigest(std::string_view line) {
    return line.size() == digestLength && line.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

UsedUnpairStatements::UsedUnpairStatements(std::filesystem::path file, IdentityLog log)
    : file_(std::move(file)), log_(std::move(log)) {}

std::string UsedUnpairStatements::digestOf(std::string_view statement, std::string_view rawSignature) {
    const std::string signed_ = std::string(statement) + "|" + std::string(rawSignature.substr(0, signatureHalf));
    return platform::hexLower(platform::sha256(signed_));
}

bool UsedUnpairStatements::contains(const std::string& digest) {
    ensureRead();
    return known_.contains(digest);
}

void UsedUnpairStatements::record(const std::string& digest) {
    ensureRead();
    if (!known_.insert(digest).second) return;
    order_.push_back(digest);
    while (order_.size() > maxKept) {
        known_.erase(order_.front());
        order_.pop_front();
    }
    std::string bytes;
    for (const auto& each : order_) bytes += each + "\n";
    try {
        platform::AtomicFile::createDirectories(file_.parent_path(), 0700);
        platform::AtomicFile::write(file_, bytes, 0600);
    } catch (const std::exception& failure) {
        log_.system(usedCategory, IdentityLog::Type::error,
                    std::string(fileName) + " could not be written: " + failure.what() +
                        "; its new digest is known until the host stops, and written with the next one");
    }
}

void UsedUnpairStatements::ensureRead() {
    if (read_) return;
    auto digests = readFile();
    order_ = digests ? std::move(*digests) : std::deque<std::string>();
    known_ = std::set<std::string, std::less<>>(order_.begin(), order_.end());
    read_ = true;
}

// None for a file that is absent or was set aside as damaged.
std::optional<std::deque<std::string>> UsedUnpairStatements::readFile() {
    platform::WorkspaceFileReader::Contents contents;
    try {
        contents = platform::WorkspaceFileReader::read(file_.string(), maxFileBytes);
    } catch (const platform::WorkspaceFileReader::NotRegularFile&) {
        setAside("is not a regular file");
        return std::nullopt;
    } catch (const platform::WorkspaceFileReader::TooLarge&) {
        setAside("is larger than " + std::to_string(maxFileBytes) + " bytes");
        return std::nullopt;
    } catch (const std::system_error& failure) {
        if (failure.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        refuse("could not be read", failure.what());
    }
    std::deque<std::string> digests;
    std::istringstream lines(contents.bytes);
    for (std::string line; std::getline(lines, line);) {
        if (!isDigest(line)) {
            setAside("holds a line that is no digest");
            return std::nullopt;
        }
        digests.push_back(std::move(line));
    }
    while (digests.size() > maxKept) digests.pop_front();
    return digests;
}

// Logged with the host's paths; the caller is told without them.
void UsedUnpairStatements::refuse(const std::string& what, const std::string& detail) const {
    const std::string text = std::string(fileName) + " " + what + ": ";
    log_.system(usedCategory, IdentityLog::Type::error, text + detail);
    throw StoreError(text + TrustedDevices::withoutHostPaths(detail, file_) + "; nothing was changed");
}

void UsedUnpairStatements::setAside(const std::string& reason) {
    std::string where;
    try {
        where = "; kept as " + platform::DamagedFile::moveAside(file_).filename().string();
    } catch (const std::system_error& error) {
        where = "; could not be moved aside (" + error.code().message() + ")";
    }
    log_.system(usedCategory, IdentityLog::Type::error,
                std::string(fileName) + " " + reason + where +
                    "; unpair statements used before are no longer known, and a copy of one could unpair its phone once more");
}

}  // namespace tamzil::identity
