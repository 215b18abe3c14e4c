#include "Tamzil_Host/Identity/DeviceKey.hpp"
#include "Tamzil_Host/Identity/DeviceToken.hpp"
#include "tests/Tamzil_Host/Identity/IdentityTestSupport.hpp"

#include <gtest/gtest.h>

namespace tamzil::identity {
namespace {

using Case = DeviceTokenError::Case;

class DeviceTokenTest : public ::testing::Test {
protected:
    testing::TestTokenIssuer issuer;
    testing::CapturedIdentityLog captured;
    testing::ManualClock clock;
    DeviceToken tokens{issuer.pem(), captured.log(), clock.function()};

    double now() const { return static_cast<double>(clock.seconds()); }

    Case failure(const std::string& token) const {
        try {
            tokens.verify(token);
        } catch (const DeviceTokenError& error) {
            return error.which();
        }
        ADD_FAILURE() << "token verified: " << token;
        return Case::wrongDevice;
    }
};

TEST_F(DeviceTokenTest, VerifiesAGoodTokenAndReadsItsClaims) {
    const std::string token = issuer.token("user-1", "mac-1", now() + 3600, now());
    const auto claims = tokens.verify(token);
    EXPECT_EQ(claims.sub, "user-1");
    EXPECT_EQ(claims.did, "mac-1");
    EXPECT_EQ(claims.iat, now());

    // A browser token with its preview scope.
    const auto browser = issuer.sign({{"alg", "EdDSA"}},
                                     {{"iss", "tamzil"}, {"aud", "tamzil-device"}, {"sub", "u"}, {"did", "b"},
                                      {"kind", "browser"}, {"scopes", {"nats:preview"}},
                                      {"preview", {{"targetDeviceId", "mac-1"}, {"ports", {3000, 5173}}}},
                                      {"exp", now() + 60}});
    const auto preview = tokens.verify(browser).preview;
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->ports, (std::vector<int>{3000, 5173}));
}

TEST_F(DeviceTokenTest, EachFailureHasItsCaseAndText) {
    const std::string good = issuer.token("u", "d", now() + 3600);
    const auto dot1 = good.find('.');
    const auto dot2 = good.rfind('.');
    const std::string header = good.substr(0, dot1);
    const std::string claims = good.substr(dot1 + 1, dot2 - dot1 - 1);
    std::string signature = good.substr(dot2 + 1);

    EXPECT_EQ(failure(header + "." + claims), Case::malformed);
    EXPECT_EQ(failure(good + ".x"), Case::malformed);
    EXPECT_EQ(failure(issuer.sign({{"alg", "ES256"}}, nlohmann::json::parse(*platform::base64UrlDecode(claims)))),
              Case::badAlgorithm);
    EXPECT_EQ(failure(issuer.sign({{"alg", "eddsa"}}, nlohmann::json::parse(*platform::base64UrlDecode(claims)))),
              Case::badAlgorithm);
    EXPECT_EQ(failure("*not-base64*." + claims + "." + signature), Case::badAlgorithm);
    EXPECT_EQ(failure(header + "." + claims + ".ab*d"), Case::malformed);
    EXPECT_EQ(failure(header + "." + platform::base64UrlEncode(R"({"iss":"tamzil"})") + "." + signature), Case::badSignature);
    EXPECT_EQ(failure(issuer.sign({{"alg", "EdDSA"}}, {{"iss", "tamzil"}, {"aud", "tamzil-device"}, {"sub", "u"}, {"exp", now() + 60}})),
              Case::malformed);  // no "did"
    EXPECT_EQ(failure(issuer.sign({{"alg", "EdDSA"}}, {{"iss", "tamzil"}, {"aud", "tamzil-devices"}, {"sub", "u"}, {"did", "d"}, {"exp", now() + 60}})),
              Case::badIssuer);
    EXPECT_EQ(failure(issuer.token("u", "d", now() - 60)), Case::expired);
    EXPECT_NO_THROW(tokens.verify(issuer.token("u", "d", now() - 59)));

    // The signature part may use the standard alphabet as well.
    for (char& c : signature) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    EXPECT_NO_THROW(tokens.verify(header + "." + claims + "." + signature));
    // The same signature bytes spelled with the last character's unused bits set: a second token text.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    signature.back() = alphabet.at(alphabet.find(signature.back()) + 1);
    EXPECT_EQ(failure(header + "." + claims + "." + signature), Case::malformed);

    EXPECT_STREQ(DeviceTokenError::of(Case::malformed).what(), "device token is malformed");
    EXPECT_STREQ(DeviceTokenError::of(Case::badAlgorithm).what(), "device token has an unexpected algorithm");
    EXPECT_STREQ(DeviceTokenError::of(Case::badSignature).what(), "device token signature is invalid");
    EXPECT_STREQ(DeviceTokenError::of(Case::verificationKeyUnavailable).what(), "device token verification key is unavailable");
    EXPECT_STREQ(DeviceTokenError::of(Case::badIssuer).what(), "device token has an unexpected issuer/audience");
    EXPECT_STREQ(DeviceTokenError::of(Case::expired).what(), "device token is expired");
    EXPECT_STREQ(DeviceTokenError::wrongDevice("mac", "other").what(), "device token is bound to other, expected mac");
    EXPECT_STREQ(DeviceTokenError::wrongUser("u1", "u2").what(), "device token belongs to uid u2, expected u1");
}

TEST_F(DeviceTokenTest, WithoutAUsableKeyEveryVerificationFailsAndLogs) {
    DeviceToken keyless{"-----BEGIN PUBLIC KEY-----\\nnot base64!\\n-----END PUBLIC KEY-----", captured.log(), clock.function()};
    EXPECT_FALSE(keyless.pinnedVerificationKey());
    const std::string token = issuer.token("u", "d", now() + 60);
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            keyless.verify(token);
            ADD_FAILURE();
        } catch (const DeviceTokenError& error) {
            EXPECT_EQ(error.which(), Case::verificationKeyUnavailable);
        }
    }
    EXPECT_EQ(captured.events().size(), 2u);
    EXPECT_TRUE(captured.hasEvent("device token rejected because pinned public key could not be parsed"));

    // The key as a one-line setting with literal "\n" sequences parses the same.
    std::string oneLine;
    for (const char c : issuer.pem()) oneLine += c == '\n' ? std::string("\\n") : std::string(1, c);
    EXPECT_EQ(DeviceToken::parseVerificationKey(oneLine), DeviceToken::parseVerificationKey(issuer.pem()));
}

TEST_F(DeviceTokenTest, ClaimsReadWithoutVerificationAndExpiry) {
    const std::string forged = issuer.token("u", "d", now() + 10);
    const std::string tampered = forged.substr(0, forged.rfind('.')) + ".AAAA";
    ASSERT_TRUE(DeviceToken::decodeClaims(tampered));
    EXPECT_EQ(DeviceToken::decodeClaims(tampered)->sub, "u");
    EXPECT_TRUE(DeviceToken::isExpired("not a token", 60, clock.now()));
    EXPECT_FALSE(tokens.isExpired(issuer.token("u", "d", now() - 59)));
    EXPECT_TRUE(tokens.isExpired(issuer.token("u", "d", now() - 60)));
}

TEST(DeviceKeyTest, AcceptsOnlyRawKeysAndSignatures) {
    const testing::TestP256SigningKey phone;
    const std::string signature = phone.signRaw("statement");
    EXPECT_TRUE(DeviceKey::verify(signature, "statement", phone.rawPublicKey()));
    EXPECT_FALSE(DeviceKey::verify(signature + "x", "statement", phone.rawPublicKey()));
    EXPECT_FALSE(DeviceKey::verify(phone.signDer("statement"), "statement", phone.rawPublicKey()));
    EXPECT_FALSE(DeviceKey::verify(signature, "statement", phone.x963PublicKey()));
}

}  // namespace
}  // namespace tamzil::identity
