#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"

#include "Platform/Crypto/Base64Url.hpp"
#include "Platform/Crypto/ConstantTime.hpp"
#include "Platform/Crypto/Digests.hpp"
#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Crypto/SymmetricCrypto.hpp"
#include "Platform/Text/BoundedJson.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <system_error>

namespace tamzil::identity {

namespace {

using nlohmann::json;

const char* caseName(InstallArtifactToken::VerifyError error) {
    switch (error) {
        case InstallArtifactToken::VerifyError::missing: return "missing";
        case InstallArtifactToken::VerifyError::malformed: return "malformed";
        case InstallArtifactToken::VerifyError::badSignature: return "badSignature";
        case InstallArtifactToken::VerifyError::expired: return "expired";
        case InstallArtifactToken::VerifyError::scopeMismatch: return "scopeMismatch";
        case InstallArtifactToken::VerifyError::artifactChanged: return "artifactChanged";
        case InstallArtifactToken::VerifyError::revoked: return "revoked";
    }
    return "unknown";
}

[[noreturn]] void fail(InstallArtifactToken::VerifyError error) { throw InstallArtifactToken::Failure(error); }

// What a file's bytes are known by without reading them: any write changes the size, the
// modification time or, at the latest, the change time (which no caller can set back).
struct ArtifactFileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    auto operator<=>(const ArtifactFileIdentity&) const = default;
};

std::optional<ArtifactFileIdentity> artifactFileIdentity(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
    return ArtifactFileIdentity{info.st_dev, info.st_ino, info.st_size, ns(info.st_mtim), ns(info.st_ctim)};
}

// Digests of artifact files already read, so every range of a download does not read the whole file again.
class ArtifactDigestCache {
public:
    static constexpr std::size_t capacity = 64;

    std::optional<std::string> find(const ArtifactFileIdentity& identity) {
        std::lock_guard lock(mutex_);
        const auto found = digests_.find(identity);
        if (found == digests_.end()) return std::nullopt;
        return found->second;
    }
    void store(const ArtifactFileIdentity& identity, const std::string& digest) {
        std::lock_guard lock(mutex_);
        if (digests_.size() >= capacity) digests_.clear();
        digests_.insert_or_assign(identity, digest);
    }

private:
    std::mutex mutex_;
    std::map<ArtifactFileIdentity, std::string> digests_;
};

ArtifactDigestCache& artifactDigestCache() {
    static ArtifactDigestCache cache;
    return cache;
}

std::optional<std::int64_t> parseDecimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string requesterKey(const std::string& userId, const std::string& deviceId) {
    std::string key = userId;
    key.push_back('\0');
    return key + deviceId;
}

}  // namespace

InstallArtifactToken::Failure::Failure(VerifyError error)
    : std::runtime_error(std::string("install artifact token refused: ") + caseName(error)), error_(error) {}

InstallArtifactToken::InstallArtifactToken(Clock clock)
    // Without a key no token can be signed or checked: a failing random source is fatal here.
    : key_(platform::SecureRandom::bytes(32)), clock_(std::move(clock)) {}

InstallArtifactToken& InstallArtifactToken::shared() {
    static InstallArtifactToken instance;
    return instance;
}

std::int64_t InstallArtifactToken::nowSeconds() const {
    const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::string InstallArtifactToken::sign(std::string_view text) const {
    return platform::base64UrlEncode(platform::SymmetricCrypto::hmacSha256(key_, text));
}

std::string InstallArtifactToken::newTokenId() {
    try {
        return platform::base64UrlEncode(platform::SecureRandom::bytes(16));
    } catch (const std::exception&) {
        return platform::SecureRandom::uuidLowercase();
    }
}

std::string InstallArtifactToken::fileSHA256Hex(const std::filesystem::path& file,
                                                const std::function<bool()>& beforeEachPiece) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> stream(std::fopen(file.c_str(), "rbe"), &std::fclose);
    if (!stream) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    const auto before = artifactFileIdentity(fileno(stream.get()));
    if (before)
        if (auto cached = artifactDigestCache().find(*before)) return *cached;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    std::vector<unsigned char> chunk(1'048'576);
    while (true) {
        if (beforeEachPiece && !beforeEachPiece())
            throw std::system_error(ECANCELED, std::generic_category(), "digest given up: " + file.string());
        const std::size_t read = std::fread(chunk.data(), 1, chunk.size(), stream.get());
        if (read > 0) EVP_DigestUpdate(context.get(), chunk.data(), read);
        if (read < chunk.size()) {
            if (std::ferror(stream.get())) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
            break;
        }
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    std::string hex = platform::hexLower(digest, length);
    // Kept only when nothing changed the file while it was read.
    if (before && artifactFileIdentity(fileno(stream.get())) == before) artifactDigestCache().store(*before, hex);
    return hex;
}

InstallArtifactToken::Minted InstallArtifactToken::mint(const std::string& buildId, const std::string& hostId,
                                                        const std::string& userId, const std::string& requesterDeviceId,
                                                        const std::filesystem::path& artifactFile) {
    const std::string sha = fileSHA256Hex(artifactFile);
    const std::int64_t now = nowSeconds();
    const std::int64_t expiry = now + lifetimeSeconds;
    const std::string tokenId = newTokenId();
    const json claims = {{"v", 1},         {"bid", buildId}, {"hid", hostId}, {"uid", userId},  {"rid", requesterDeviceId},
                         {"exp", expiry},  {"iat", now},     {"sha", sha},    {"jti", tokenId}};
    const json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    const std::string signingInput = platform::base64UrlEncode(header.dump()) + "." + platform::base64UrlEncode(claims.dump());
    {
        std::lock_guard lock(mutex_);
        mintedByBuild_[buildId].insert(tokenId);
        mintedByRequester_[requesterKey(userId, requesterDeviceId)].insert(tokenId);
    }
    return {signingInput + "." + sign(signingInput), expiry};
}

void InstallArtifactToken::revoke(const std::string& buildId) {
    if (buildId.empty()) return;
    std::lock_guard lock(mutex_);
    const auto minted = mintedByBuild_.find(buildId);
    if (minted == mintedByBuild_.end()) return;
    revokedTokenIds_.insert(minted->second.begin(), minted->second.end());
    mintedByBuild_.erase(minted);
}

void InstallArtifactToken::revokeRequestedBy(const std::string& userId, const std::string& requesterDeviceId) {
    std::lock_guard lock(mutex_);
    const auto minted = mintedByRequester_.find(requesterKey(userId, requesterDeviceId));
    if (minted == mintedByRequester_.end()) return;
    revokedTokenIds_.insert(minted->second.begin(), minted->second.end());
    mintedByRequester_.erase(minted);
}

void InstallArtifactToken::verify(const std::optional<std::string>& token, const std::string& buildId,
                                  const std::string& userId, const std::string& hostId,
                                  const std::filesystem::path& artifactFile) const {
    if (!token || token->empty()) fail(VerifyError::missing);
    const auto first = token->find('.');
    const auto second = first == std::string::npos ? std::string::npos : token->find('.', first + 1);
    if (second == std::string::npos || token->find('.', second + 1) != std::string::npos) fail(VerifyError::malformed);
    const std::string_view text(*token);
    const auto headerPart = text.substr(0, first);
    const auto claimsPart = text.substr(first + 1, second - first - 1);
    const auto signaturePart = text.substr(second + 1);
    if (headerPart.empty() || claimsPart.empty() || signaturePart.empty()) fail(VerifyError::malformed);
    if (!platform::constantTimeEquals(sign(text.substr(0, second)), signaturePart)) fail(VerifyError::badSignature);

    const auto headerBytes = platform::base64UrlDecode(headerPart);
    const auto header = headerBytes ? platform::BoundedJson::parse(*headerBytes).value_or(json()) : json();
    if (!header.is_object() || header.value("alg", json()) != "HS256" || header.value("typ", json()) != "JWT")
        fail(VerifyError::malformed);
    const auto claimsBytes = platform::base64UrlDecode(claimsPart);
    const auto claims = claimsBytes ? platform::BoundedJson::parse(*claimsBytes).value_or(json()) : json();
    if (!claims.is_object()) fail(VerifyError::malformed);
    for (const char* key : {"bid", "hid", "uid", "rid", "sha", "jti"})
        if (!claims.contains(key) || !claims[key].is_string()) fail(VerifyError::malformed);
    for (const char* key : {"v", "exp", "iat"})
        if (!claims.contains(key) || !claims[key].is_number_integer()) fail(VerifyError::malformed);

    {
        std::lock_guard lock(mutex_);
        if (revokedTokenIds_.contains(claims["jti"].get<std::string>())) fail(VerifyError::revoked);
    }
    if (claims["v"].get<std::int64_t>() != 1 || claims["bid"] != buildId || claims["uid"] != userId || claims["hid"] != hostId)
        fail(VerifyError::scopeMismatch);
    if (claims["exp"].get<std::int64_t>() < nowSeconds()) fail(VerifyError::expired);
    if (!platform::constantTimeEquals(fileSHA256Hex(artifactFile), claims["sha"].get<std::string>()))
        fail(VerifyError::artifactChanged);
}

std::optional<std::int64_t> artifactFileSize(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    return static_cast<std::int64_t>(size);
}

std::optional<std::pair<std::int64_t, std::int64_t>> parseByteRange(std::string_view header, std::int64_t size) {
    std::string lowered(header.substr(0, 6));
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    if (header.size() < 6 || lowered != "bytes=") return std::nullopt;
    const std::string_view rest = header.substr(6);
    if (rest.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto startText = trimBlanks(rest.substr(0, dash));
    const auto endText = trimBlanks(rest.substr(dash + 1));
    if (!startText.empty()) {
        const auto start = parseDecimal(startText);
        if (!start || *start < 0 || *start >= size) return std::nullopt;
        std::int64_t end = size - 1;
        if (!endText.empty())
            if (const auto parsed = parseDecimal(endText)) end = *parsed;
        if (end < *start) return std::nullopt;
        return std::pair{*start, std::min(end, size - 1)};
    }
    const auto suffix = parseDecimal(endText);
    if (!suffix || *suffix < 1 || size == 0) return std::nullopt;
    return std::pair{std::max<std::int64_t>(0, size - *suffix), size - 1};
}

ByteRangeResponse byteRangeResponse(const std::optional<std::string>& rangeHeader, std::int64_t size,
                                    const std::string& contentType) {
    ByteRangeResponse response;
    response.headerLines = {"content-type: " + contentType, "accept-ranges: bytes", "cache-control: no-store, private"};
    const auto range = rangeHeader ? parseByteRange(*rangeHeader, size) : std::nullopt;
    if (range) {
        const auto [start, end] = *range;
        response.headerLines.push_back("content-range: bytes " + std::to_string(start) + "-" + std::to_string(end) + "/" +
                                       std::to_string(size));
        response.headerLines.push_back("content-length: " + std::to_string(end - start + 1));
        response.status = 206;
        response.offset = static_cast<std::uint64_t>(start);
        response.length = static_cast<std::uint64_t>(end - start + 1);
        return response;
    }
    response.headerLines.push_back("content-length: " + std::to_string(size));
    response.offset = 0;
    response.length = static_cast<std::uint64_t>(size);
    return response;
}

}  // namespace tamzil::identity
