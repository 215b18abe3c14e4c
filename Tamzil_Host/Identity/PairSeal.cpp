#include "Tamzil_Host/Identity/PairSeal.hpp"

#include "Platform/Crypto/Digests.hpp"
#include "Platform/Crypto/SecureRandom.hpp"
#include "Platform/Crypto/SymmetricCrypto.hpp"

namespace tamzil::identity {

namespace {

const char* caseText(PairSeal::SealError::Case which) {
    switch (which) {
        case PairSeal::SealError::Case::unsupportedVersion: return "sealed box version is not supported";
        case PairSeal::SealError::Case::malformedBox: return "sealed box is malformed";
        case PairSeal::SealError::Case::openFailed: return "sealed box could not be opened";
    }
    return "sealed box could not be opened";
}

std::string derivedKey(const std::string& sharedSecret) {
    return platform::SymmetricCrypto::hkdfSha256(sharedSecret, "", PairSeal::keyDerivationInfo, 32);
}

}  // namespace

PairSeal::SealError::SealError(Case which) : std::runtime_error(caseText(which)), case_(which) {}

PairSeal::SealedBox PairSeal::SealedBox::fromJson(const nlohmann::json& object) {
    if (!object.is_object()) throw std::invalid_argument("sealed box is not an object");
    const auto text = [&](const char* key) {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_string()) throw std::invalid_argument(std::string("sealed box lacks ") + key);
        return it->get<std::string>();
    };
    const auto v = object.find("v");
    if (v == object.end() || !v->is_number_integer()) throw std::invalid_argument("sealed box lacks v");
    return {v->get<std::int64_t>(), text("epk"), text("iv"), text("ct"), text("tag")};
}

nlohmann::json PairSeal::SealedBox::toJson() const {
    return {{"v", v}, {"epk", epk}, {"iv", iv}, {"ct", ct}, {"tag", tag}};
}

std::string PairSeal::open(const SealedBox& box) const {
    if (box.v != 1) throw SealError(SealError::Case::unsupportedVersion);
    const auto epk = platform::base64Decode(box.epk);
    const auto iv = platform::base64Decode(box.iv);
    const auto ct = platform::base64Decode(box.ct);
    const auto tag = platform::base64Decode(box.tag);
    if (!epk || !iv || !ct || !tag) throw SealError(SealError::Case::malformedBox);
    const std::string key = derivedKey(privateKey_.sharedSecret(*epk));
    auto plaintext = platform::SymmetricCrypto::aes256GcmOpen(key, *iv, *ct, *tag, publicKeyX963());
    if (!plaintext) throw SealError(SealError::Case::openFailed);
    return std::move(*plaintext);
}

PairSeal::SealedBox PairSeal::seal(const std::string& recipientX963, const std::string& plaintext) {
    const platform::P256KeyAgreementKey ephemeral;
    const std::string key = derivedKey(ephemeral.sharedSecret(recipientX963));
    const std::string nonce = platform::SecureRandom::bytes(12);
    const auto sealed = platform::SymmetricCrypto::aes256GcmSeal(key, nonce, plaintext, recipientX963);
    return {1, platform::base64Encode(ephemeral.publicKeyX963()), platform::base64Encode(nonce),
            platform::base64Encode(sealed.ciphertext), platform::base64Encode(sealed.tag)};
}

}  // namespace tamzil::identity
