#include "Platform/Crypto/Base64Url.hpp"
#include "Tamzil_Host/Identity/InstallArtifactToken.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"
#include "tests/support/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tamzil::identity {
namespace {

using Error = InstallArtifactToken::VerifyError;

class InstallArtifactTokenTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory folder;
    testing::ManualClock clock;
    std::filesystem::path artifact = folder.path() / "App.ipa";
    InstallArtifactToken tokens{clock.function()};

    void SetUp() override { std::ofstream(artifact, std::ios::binary) << "ipa bytes"; }

    std::optional<Error> check(const std::optional<std::string>& token, const std::string& build = "b1",
                               const std::string& user = "u1", const std::string& host = "mac-1") {
        try {
            tokens.verify(token, build, user, host, artifact);
            return std::nullopt;
        } catch (const InstallArtifactToken::Failure& failure) {
            return failure.error();
        }
    }
};

TEST_F(InstallArtifactTokenTest, AMintedTokenAuthorizesItsArtifactUntilTheEndOfItsExpirySecond) {
    const auto minted = tokens.mint("b1", "mac-1", "u1", "phone-1", artifact);
    EXPECT_EQ(minted.expiresAt, clock.seconds() + 3600);
    EXPECT_EQ(check(minted.token), std::nullopt);
    EXPECT_EQ(check(minted.token, "b1", "u1", "mac-1"), std::nullopt);
    // The requesting device is recorded, not checked: its tokens are revoked when its trust ends.
    const auto claims = nlohmann::json::parse(*platform::base64UrlDecode(minted.token.substr(
        minted.token.find('.') + 1, minted.token.rfind('.') - minted.token.find('.') - 1)));
    EXPECT_EQ(claims["rid"], "phone-1");
    EXPECT_EQ(claims["jti"].get<std::string>().size(), 22u);

    clock.advance(std::chrono::seconds(3600) + std::chrono::milliseconds(999));
    EXPECT_EQ(check(minted.token), std::nullopt);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(check(minted.token), Error::expired);
}

TEST_F(InstallArtifactTokenTest, EachRefusalComesInItsOrder) {
    const auto token = tokens.mint("b1", "mac-1", "u1", "phone-1", artifact).token;
    const auto dot = token.find('.');
    const auto last = token.rfind('.');
    auto claims = nlohmann::json::parse(*platform::base64UrlDecode(token.substr(dot + 1, last - dot - 1)));
    claims["uid"] = "u2";
    const std::string forgedClaims = token.substr(0, dot) + "." + platform::base64UrlEncode(claims.dump()) + token.substr(last);

    EXPECT_EQ(check(std::nullopt), Error::missing);
    EXPECT_EQ(check(""), Error::missing);
    EXPECT_EQ(check("a.b"), Error::malformed);
    EXPECT_EQ(check("a..c"), Error::malformed);
    EXPECT_EQ(check(token + ".x"), Error::malformed);
    EXPECT_EQ(check(forgedClaims), Error::badSignature);
    EXPECT_EQ(check(InstallArtifactToken(clock.function()).mint("b1", "mac-1", "u1", "p", artifact).token), Error::badSignature);
    EXPECT_EQ(check(token, "b2"), Error::scopeMismatch);
    EXPECT_EQ(check(token, "b1", "u2"), Error::scopeMismatch);
    EXPECT_EQ(check(token, "b1", "u1", "mac-2"), Error::scopeMismatch);
    const std::string unsignedNonsense = platform::base64UrlEncode("{}") + "." + platform::base64UrlEncode("{}");
    EXPECT_EQ(check(unsignedNonsense + "." + tokens.sign(unsignedNonsense)), Error::malformed);

    std::ofstream(artifact, std::ios::binary | std::ios::trunc) << "rebuilt";
    EXPECT_EQ(check(token), Error::artifactChanged);
    std::filesystem::remove(artifact);
    EXPECT_THROW(check(token), std::system_error);
}

TEST_F(InstallArtifactTokenTest, ARewriteThatKeepsSizeAndModificationTimeStillChangesTheArtifact) {
    const auto token = tokens.mint("b1", "mac-1", "u1", "phone-1", artifact).token;
    EXPECT_EQ(check(token), std::nullopt);
    EXPECT_EQ(check(token), std::nullopt);  // answered from the digest already read
    const auto modified = std::filesystem::last_write_time(artifact);
    std::ofstream(artifact, std::ios::binary | std::ios::trunc) << "IPA bytes";
    std::filesystem::last_write_time(artifact, modified);
    EXPECT_EQ(check(token), Error::artifactChanged);
    // A file moved into its place (another inode) is judged by its own bytes.
    const auto twin = folder.path() / "twin.ipa";
    std::ofstream(twin, std::ios::binary) << "ipa bytes";
    std::filesystem::rename(twin, artifact);
    EXPECT_EQ(check(token), std::nullopt);
}

TEST_F(InstallArtifactTokenTest, ADeeplyNestedSignedHeaderIsMalformed) {
    const auto token = tokens.mint("b1", "mac-1", "u1", "phone-1", artifact).token;
    const auto dot = token.find('.');
    const auto last = token.rfind('.');
    const std::string deep = "{\"alg\":" + std::string(3000, '[') + std::string(3000, ']') + ",\"typ\":\"JWT\"}";
    const std::string signingInput = platform::base64UrlEncode(deep) + token.substr(dot, last - dot);
    EXPECT_EQ(check(signingInput + "." + tokens.sign(signingInput)), Error::malformed);
}

TEST_F(InstallArtifactTokenTest, ARevocationOutlastsLaterMintsAndComesBeforeScopeAndExpiry) {
    const auto before = tokens.mint("b1", "mac-1", "u1", "p", artifact).token;
    tokens.revoke("b1");
    EXPECT_EQ(check(before), Error::revoked);
    EXPECT_EQ(check(before, "other-build"), Error::revoked);
    const auto after = tokens.mint("b1", "mac-1", "u1", "p", artifact).token;
    EXPECT_EQ(check(after), std::nullopt);
    EXPECT_EQ(check(before), Error::revoked);
    clock.advance(std::chrono::hours(2));
    EXPECT_EQ(check(before), Error::revoked);
    tokens.revoke("");
}

TEST_F(InstallArtifactTokenTest, TheTokensOfADeviceWhoseTrustEndedAreRefusedAndOthersStillAuthorize) {
    const auto mine = tokens.mint("b1", "mac-1", "u1", "phone-1", artifact).token;
    const auto mineOfAnotherBuild = tokens.mint("b2", "mac-1", "u1", "phone-1", artifact).token;
    const auto another = tokens.mint("b1", "mac-1", "u1", "phone-2", artifact).token;
    const auto sameDeviceOtherUser = tokens.mint("b1", "mac-1", "u2", "phone-1", artifact).token;
    tokens.revokeRequestedBy("u1", "phone-1");
    EXPECT_EQ(check(mine), Error::revoked);
    EXPECT_EQ(check(mineOfAnotherBuild, "b2"), Error::revoked);
    EXPECT_EQ(check(another), std::nullopt);
    EXPECT_EQ(check(sameDeviceOtherUser, "b1", "u2"), std::nullopt);
    // Paired again, the device is handed links that work.
    EXPECT_EQ(check(tokens.mint("b1", "mac-1", "u1", "phone-1", artifact).token), std::nullopt);
    tokens.revokeRequestedBy("u1", "unknown");
}

TEST(ByteRangeTest, RangesOfAThousandByteFile) {
    const struct {
        std::optional<std::string> header;
        int status;
        std::uint64_t offset, length;
        const char* contentRange;
    } cases[] = {
        {"bytes=0-", 206, 0, 1000, "content-range: bytes 0-999/1000"},
        {"bytes=-100", 206, 900, 100, "content-range: bytes 900-999/1000"},
        {"bytes=-5000", 206, 0, 1000, "content-range: bytes 0-999/1000"},
        {"bytes=500-9999", 206, 500, 500, "content-range: bytes 500-999/1000"},
        {"Bytes= 10 - 19", 206, 10, 10, "content-range: bytes 10-19/1000"},
        {"bytes=5-x", 206, 5, 995, "content-range: bytes 5-999/1000"},
        {"bytes=1000-", 200, 0, 1000, nullptr},
        {"bytes=9-3", 200, 0, 1000, nullptr},
        {"bytes=0-1,5-9", 200, 0, 1000, nullptr},
        {"bytes=abc", 200, 0, 1000, nullptr},
        {"items=0-9", 200, 0, 1000, nullptr},
        {"bytes=-0", 200, 0, 1000, nullptr},
        {std::nullopt, 200, 0, 1000, nullptr},
    };
    for (const auto& c : cases) {
        const auto response = byteRangeResponse(c.header, 1000, "application/octet-stream");
        const std::string name = c.header.value_or("(none)");
        EXPECT_EQ(response.status, c.status) << name;
        EXPECT_EQ(response.offset, c.offset) << name;
        EXPECT_EQ(response.length, c.length) << name;
        ASSERT_GE(response.headerLines.size(), 4u);
        EXPECT_EQ(response.headerLines[0], "content-type: application/octet-stream");
        EXPECT_EQ(response.headerLines[1], "accept-ranges: bytes");
        EXPECT_EQ(response.headerLines[2], "cache-control: no-store, private");
        if (c.contentRange) {
            EXPECT_EQ(response.headerLines[3], c.contentRange) << name;
        }
        EXPECT_EQ(response.headerLines.back(), "content-length: " + std::to_string(c.length)) << name;
    }
    const auto empty = byteRangeResponse("bytes=0-", 0, "application/vnd.android.package-archive");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.headerLines.back(), "content-length: 0");
    EXPECT_FALSE(artifactFileSize("/nonexistent/file.apk"));
}

}  // namespace
}  // namespace tamzil::identity
