#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tamzil::identity {

// Signed, expiring tokens (HS256, JWT layout) that authorize the downloads of
// one build artifact: scoped to a build, this host and a user, bound to the
// artifact's exact bytes, valid for 3600 s, signed with a key that exists only
// in this process.
class InstallArtifactToken {
public:
    enum class VerifyError { missing, malformed, badSignature, expired, scopeMismatch, artifactChanged, revoked };

    class Failure : public std::runtime_error {
    public:
        explicit Failure(VerifyError error);
        VerifyError error() const { return error_; }

    private:
        VerifyError error_;
    };

    struct Minted {
        std::string token;
        std::int64_t expiresAt;  // Unix seconds
    };

    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::int64_t lifetimeSeconds = 3600;

    // A signing key made from the secure random source; a new instance stands
    // for a restarted host.
    explicit InstallArtifactToken(Clock clock = {});
    static InstallArtifactToken& shared();

    // Throws the file's read error (std::system_error).
    Minted mint(const std::string& buildId, const std::string& hostId, const std::string& userId,
                const std::string& requesterDeviceId, const std::filesystem::path& artifactFile);
    // Returns when the token authorizes a download of the artifact; throws
    // Failure, or the file's read error.
    void verify(const std::optional<std::string>& token, const std::string& buildId, const std::string& userId,
                const std::string& hostId, const std::filesystem::path& artifactFile) const;
    // Every token minted for the build so far stays refused, also after a later mint.
    void revoke(const std::string& buildId);
    // A device's trust ended: every token minted at its request under the user so far stays
    // refused, so a link it was handed downloads nothing more.
    void revokeRequestedBy(const std::string& userId, const std::string& requesterDeviceId);

    std::string sign(std::string_view text) const;

    // `beforeEachPiece`, when given, is asked before each megabyte is read; false stops the digest
    // (its caller has given up on it) with ECANCELED.
    static std::string fileSHA256Hex(const std::filesystem::path& file,
                                     const std::function<bool()>& beforeEachPiece = {});
    static std::string newTokenId();

private:
    std::int64_t nowSeconds() const;

    std::string key_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::string>> mintedByBuild_;
    // By user and requesting device, joined by a zero byte.
    std::map<std::string, std::set<std::string>> mintedByRequester_;
    std::set<std::string> revokedTokenIds_;
};

// The byte-range side of artifact downloads.
struct ByteRangeResponse {
    int status = 200;
    std::vector<std::string> headerLines;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

std::optional<std::int64_t> artifactFileSize(const std::filesystem::path& file);
// First and last byte of one satisfiable "bytes=" range.
std::optional<std::pair<std::int64_t, std::int64_t>> parseByteRange(std::string_view header, std::int64_t size);
ByteRangeResponse byteRangeResponse(const std::optional<std::string>& rangeHeader, std::int64_t size,
                                    const std::string& contentType);

}  // namespace tamzil::identity
