#include "Platform/Crypto/Base64Url.hpp"
#include "Platform/Crypto/ConstantTime.hpp"
#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/Digests.hpp"
#include "Platform/Crypto/Ed25519.hpp"
#include "Platform/Crypto/P256.hpp"
#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Crypto/SymmetricCrypto.hpp"
#include "tests/Platform/CryptoTestKeys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamzil::platform {
namespace {

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string hex(std::string_view bytes) { return hexLower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()); }

TEST(P256Test, VerifiesRawSignaturesAndRefusesEveryOtherForm) {
    const testing::TestP256SigningKey phone;
    const std::string message = "tamzil-req-v1|u|h|d|fs.read|x|1|n";
    const std::string signature = phone.signRaw(message);
    EXPECT_TRUE(P256::verifyRaw(signature, message, phone.rawPublicKey()));

    EXPECT_FALSE(P256::verifyRaw(signature, message + "x", phone.rawPublicKey()));
    EXPECT_FALSE(P256::verifyRaw(signature + "\x01", message, phone.rawPublicKey()));
    EXPECT_FALSE(P256::verifyRaw(phone.signDer(message), message, phone.rawPublicKey()));
    EXPECT_FALSE(P256::verifyRaw(signature, message, phone.x963PublicKey()));
    EXPECT_FALSE(P256::verifyRaw(signature, message, testing::TestP256SigningKey().rawPublicKey()));
    EXPECT_FALSE(P256::verifyRaw(signature, message, std::string(64, '\x01')));  // not on the curve
    EXPECT_FALSE(P256::verifyRaw(std::string(64, '\0'), message, phone.rawPublicKey()));
}

TEST(P256Test, KeyAgreementGivesBothSidesTheSameSecretAndRefusesBadPoints) {
    const P256KeyAgreementKey mac;
    const P256KeyAgreementKey sealer;
    const std::string macPublic = mac.publicKeyX963();
    ASSERT_EQ(macPublic.size(), 65u);
    EXPECT_EQ(static_cast<unsigned char>(macPublic[0]), 0x04);
    const std::string secret = mac.sharedSecret(sealer.publicKeyX963());
    EXPECT_EQ(secret.size(), 32u);
    EXPECT_EQ(secret, sealer.sharedSecret(macPublic));

    EXPECT_THROW(mac.sharedSecret(macPublic.substr(1)), CryptoError);
    std::string offCurve = macPublic;
    offCurve[40] = static_cast<char>(offCurve[40] ^ 0x01);
    EXPECT_THROW(mac.sharedSecret(offCurve), CryptoError);
}

TEST(SymmetricCryptoTest, KnownAnswers) {
    // RFC 4231 case 2 and RFC 5869 cases 1 and 3 (the last with the empty salt).
    EXPECT_EQ(hex(SymmetricCrypto::hmacSha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    EXPECT_EQ(hex(SymmetricCrypto::hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                                              unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(hex(SymmetricCrypto::hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", "", 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(SymmetricCryptoTest, AesGcmOpensOnlyWhatWasSealedWithTheSameKeyNonceAndData) {
    const std::string key = SecureRandom::bytes(32);
    const std::string nonce = SecureRandom::bytes(12);
    const auto sealed = SymmetricCrypto::aes256GcmSeal(key, nonce, "device token", "aad");
    EXPECT_EQ(sealed.tag.size(), 16u);
    EXPECT_EQ(SymmetricCrypto::aes256GcmOpen(key, nonce, sealed.ciphertext, sealed.tag, "aad"), "device token");

    std::string altered = sealed.ciphertext;
    altered[0] = static_cast<char>(altered[0] ^ 1);
    EXPECT_FALSE(SymmetricCrypto::aes256GcmOpen(key, nonce, altered, sealed.tag, "aad"));
    EXPECT_FALSE(SymmetricCrypto::aes256GcmOpen(key, nonce, sealed.ciphertext, sealed.tag, "other"));
    EXPECT_FALSE(SymmetricCrypto::aes256GcmOpen(SecureRandom::bytes(32), nonce, sealed.ciphertext, sealed.tag, "aad"));
    EXPECT_FALSE(SymmetricCrypto::aes256GcmOpen(key, nonce.substr(1), sealed.ciphertext, sealed.tag, "aad"));
    EXPECT_FALSE(SymmetricCrypto::aes256GcmOpen(key, nonce, sealed.ciphertext, sealed.tag.substr(1), "aad"));

    const auto empty = SymmetricCrypto::aes256GcmSeal(key, nonce, "", "aad");
    EXPECT_EQ(SymmetricCrypto::aes256GcmOpen(key, nonce, empty.ciphertext, empty.tag, "aad"), "");
}

TEST(Ed25519Test, VerifiesTheReferenceVectorAndRefusesChanges) {
    // RFC 8032, test 1 (the empty message).
    const std::string publicKey = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const std::string signature = unhex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(Ed25519::verify(publicKey, "", signature));
    EXPECT_FALSE(Ed25519::verify(publicKey, "x", signature));
    EXPECT_FALSE(Ed25519::verify(publicKey, "", signature.substr(1)));
    EXPECT_FALSE(Ed25519::verify(publicKey.substr(1), "", signature));

    const testing::TestEd25519Key issuer;
    EXPECT_TRUE(Ed25519::verify(issuer.rawPublicKey(), "header.claims", issuer.sign("header.claims")));
}

TEST(EncodingTest, UrlSafeBase64AndConstantTimeEquality) {
    const std::string bytes = "\xfb\xff\xfe" "abc";
    EXPECT_EQ(base64Encode(bytes), "+//+YWJj");
    EXPECT_EQ(base64UrlEncode(bytes), "-__-YWJj");
    EXPECT_EQ(base64UrlEncode("a"), "YQ");
    EXPECT_EQ(base64UrlDecode("-__-YWJj"), bytes);
    EXPECT_EQ(base64UrlDecode("+//+YWJj"), bytes);
    EXPECT_EQ(base64UrlDecode("YQ"), "a");
    EXPECT_FALSE(base64UrlDecode("YQ*a"));
    EXPECT_FALSE(base64UrlDecode("Y Q"));
    // One spelling per byte string: the bits the last character holds beyond the final byte are zero.
    const std::vector<std::pair<std::string, std::optional<std::string>>> spellings{
        {"YQ", "a"},   {"YR", std::nullopt},  {"YQ==", "a"}, {"YR==", std::nullopt}, {"YQ=", "a"},
        {"YWI", "ab"}, {"YWJ", std::nullopt}, {"YWI=", "ab"}, {"YWL=", std::nullopt}, {"YWJj", "abc"},
        {"_w", "\xff"}, {"_x", std::nullopt},  {"", ""},      {"Y", std::nullopt},    {"YQ===", std::nullopt}};
    for (const auto& [text, decoded] : spellings) EXPECT_EQ(base64UrlDecode(text), decoded) << text;

    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_TRUE(constantTimeEquals("", ""));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));

    EXPECT_EQ(SecureRandom::bytes(32).size(), 32u);
    EXPECT_NE(SecureRandom::bytes(16), SecureRandom::bytes(16));
    const std::string uuid = SecureRandom::uuidLowercase();
    ASSERT_EQ(uuid.size(), 36u);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(uuid[i], '-');
        else EXPECT_NE(std::string("0123456789abcdef").find(uuid[i]), std::string::npos) << uuid;
    }
    EXPECT_EQ(uuid[14], '4');
}

}  // namespace
}  // namespace tamzil::platform
