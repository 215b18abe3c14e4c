#include "Platform/Crypto/CryptoError.hpp"
#include "Platform/Crypto/Digests.hpp"
#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Crypto/SymmetricCrypto.hpp"
#include "Tamzil_Host/Identity/PairSeal.hpp"
#include "Tamzil_Host/Identity/PairingProtocol.hpp"

#include <gtest/gtest.h>

namespace tamzil::identity {
namespace {

namespace P = PairingProtocol;
using platform::base64Encode;

// Seals the way a redeemer does, step by step, independently of PairSeal::seal.
PairSeal::SealedBox sealByHand(const std::string& recipient, const std::string& plaintext, const std::string& aad) {
    const platform::P256KeyAgreementKey sealer;
    const std::string key = platform::SymmetricCrypto::hkdfSha256(sealer.sharedSecret(recipient), "", "tamzil-pair-seal-v1", 32);
    const std::string nonce = platform::SecureRandom::bytes(12);
    const auto sealed = platform::SymmetricCrypto::aes256GcmSeal(key, nonce, plaintext, aad);
    return {1, base64Encode(sealer.publicKeyX963()), base64Encode(nonce), base64Encode(sealed.ciphertext), base64Encode(sealed.tag)};
}

PairSeal::SealError::Case sealFailure(const PairSeal& seal, const PairSeal::SealedBox& box) {
    try {
        seal.open(box);
    } catch (const PairSeal::SealError& error) {
        return error.which();
    }
    ADD_FAILURE() << "box opened";
    return PairSeal::SealError::Case::unsupportedVersion;
}

TEST(PairSealTest, OpensABoxSealedToItsKeyAndNothingElse) {
    const PairSeal seal;
    const std::string macKey = seal.publicKeyX963();
    ASSERT_EQ(base64Encode(macKey).size(), 88u);
    const auto box = sealByHand(macKey, "device-token", macKey);
    EXPECT_EQ(seal.open(box), "device-token");
    EXPECT_EQ(seal.open(box), "device-token");
    EXPECT_EQ(seal.open(PairSeal::SealedBox::fromJson(box.toJson())), "device-token");
    EXPECT_EQ(seal.open(sealByHand(macKey, "", macKey)), "");
    EXPECT_EQ(seal.open(PairSeal::seal(macKey, "via seal")), "via seal");

    using Case = PairSeal::SealError::Case;
    auto version = box;
    version.v = 2;
    EXPECT_EQ(sealFailure(seal, version), Case::unsupportedVersion);
    auto badTag = box;
    badTag.tag = "not base64!";
    EXPECT_EQ(sealFailure(seal, badTag), Case::malformedBox);
    EXPECT_EQ(sealFailure(PairSeal(), box), Case::openFailed);
    EXPECT_EQ(sealFailure(seal, sealByHand(macKey, "t", macKey.substr(1))), Case::openFailed);
    auto otherEpk = box;
    otherEpk.epk = base64Encode(platform::P256KeyAgreementKey().publicKeyX963());
    EXPECT_EQ(sealFailure(seal, otherEpk), Case::openFailed);
    auto shortIv = box;
    shortIv.iv = base64Encode(std::string(8, 'x'));
    EXPECT_EQ(sealFailure(seal, shortIv), Case::openFailed);
    auto rawEpk = box;
    rawEpk.epk = base64Encode(platform::base64Decode(box.epk)->substr(1));
    EXPECT_THROW(seal.open(rawEpk), platform::CryptoError);
}

TEST(PairingProtocolTest, EncodesCompactlyAndDecodesStrictly) {
    EXPECT_EQ(P::encode(P::RequestResponse{P::RequestStatus::alreadyPaired, {}, {}}), R"({"status":"already_paired"})");
    EXPECT_EQ(nlohmann::json::parse(P::encode(P::RequestResponse{P::RequestStatus::approved, "bm9uY2U=", {}})),
              nlohmann::json::parse(R"({"status":"approved","nonce":"bm9uY2U="})"));
    EXPECT_EQ(nlohmann::json::parse(P::encode(P::RequestResponse{P::RequestStatus::denied, {}, "declined on the Mac"})),
              nlohmann::json::parse(R"({"status":"denied","message":"declined on the Mac"})"));
    EXPECT_EQ(P::decode<P::RequestResponse>(R"({"status":"error","nonce":null})").status, P::RequestStatus::error);
    EXPECT_THROW(P::decode<P::RequestResponse>(R"({"status":"pending"})"), P::DecodeError);
    EXPECT_EQ(P::decode<P::Request>(R"({"deviceId":"d","publicKey":"k","label":"","extra":1})").label, "");
    EXPECT_THROW(P::decode<P::Request>(R"({"deviceId":"d","publicKey":"k"})"), P::DecodeError);
    EXPECT_THROW(P::decode<P::Request>("[]"), P::DecodeError);
    EXPECT_THROW(P::decode<P::QRPayload>(R"({"v":"2","pairingId":"p","hostDeviceId":"h","hostLabel":"l","macEphemeralPubKey":"k"})"),
                 P::DecodeError);
    EXPECT_EQ(P::decode<P::QRPayload>(P::encode(P::QRPayload{2, "p", "h", "l", "k"})).pairingId, "p");
    EXPECT_EQ(P::encode(P::ChangedEvent{"mac-1", true}), R"({"hostDeviceId":"mac-1","trusted":true})");

    EXPECT_EQ(P::unpairStatement("u", "h", "d"), "tamzil-unpair-v1|u|h|d");
    EXPECT_EQ(P::unpairStatement("", "h", "d|x"), "tamzil-unpair-v1||h|d|x");
}

}  // namespace
}  // namespace tamzil::identity
