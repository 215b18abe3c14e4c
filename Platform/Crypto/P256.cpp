#include "Platform/Crypto/P256.hpp"

#include "Platform/Crypto/CryptoError.hpp"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <utility>

namespace tamzil::platform {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Imports an uncompressed point; the library refuses points off the curve.
PkeyPtr importPublicKey(std::string_view x963) {
    if (x963.size() != P256::x963PublicKeySize || static_cast<unsigned char>(x963[0]) != 0x04) return nullptr;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(x963.data()), x963.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1) return nullptr;
    PkeyPtr owned(key);
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
    return owned;
}

// DER form of a raw r||s signature, as the library's verifier wants it.
std::string derSignature(std::string_view raw) {
    ECDSA_SIG* signature = ECDSA_SIG_new();
    if (signature == nullptr) return {};
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
    if (r == nullptr || s == nullptr || ECDSA_SIG_set0(signature, r, s) != 1) {
        BN_free(r);
        BN_free(s);
        ECDSA_SIG_free(signature);
        return {};
    }
    unsigned char* der = nullptr;
    const int length = i2d_ECDSA_SIG(signature, &der);
    ECDSA_SIG_free(signature);
    if (length <= 0) return {};
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return out;
}

}  // namespace

bool P256::verifyRaw(std::string_view signature, std::string_view message, std::string_view rawPublicKey) {
    if (signature.size() != rawSignatureSize || rawPublicKey.size() != rawPublicKeySize) return false;
    const PkeyPtr key = importPublicKey(std::string("\x04", 1) + std::string(rawPublicKey));
    if (!key) return false;
    const std::string der = derSignature(signature);
    if (der.empty()) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

void P256KeyAgreementKey::KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

P256KeyAgreementKey::P256KeyAgreementKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    if (!key_) throw CryptoError("could not make a P-256 key");
}

P256KeyAgreementKey::~P256KeyAgreementKey() = default;

P256KeyAgreementKey::P256KeyAgreementKey(const P256KeyAgreementKey& other) : key_(other.key_.get()) {
    EVP_PKEY_up_ref(key_.get());
}

P256KeyAgreementKey& P256KeyAgreementKey::operator=(const P256KeyAgreementKey& other) {
    if (this != &other) {
        EVP_PKEY_up_ref(other.key_.get());
        key_.reset(other.key_.get());
    }
    return *this;
}

P256KeyAgreementKey::P256KeyAgreementKey(P256KeyAgreementKey&&) noexcept = default;
P256KeyAgreementKey& P256KeyAgreementKey::operator=(P256KeyAgreementKey&&) noexcept = default;

std::string P256KeyAgreementKey::publicKeyX963() const {
    std::string out(P256::x963PublicKeySize, '\0');
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                        reinterpret_cast<unsigned char*>(out.data()), out.size(), &length) != 1 ||
        length != P256::x963PublicKeySize)
        throw CryptoError("could not export the P-256 public key");
    return out;
}

std::string P256KeyAgreementKey::sharedSecret(std::string_view peerPublicKeyX963) const {
    const PkeyPtr peer = importPublicKey(peerPublicKeyX963);
    if (!peer) throw CryptoError("the peer key is not a valid P-256 point in X9.63 form");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> context(EVP_PKEY_CTX_new(key_.get(), nullptr));
    std::size_t length = 0;
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(context.get(), nullptr, &length) != 1)
        throw CryptoError("P-256 key agreement refused");
    std::string secret(length, '\0');
    if (EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(secret.data()), &length) != 1)
        throw CryptoError("P-256 key agreement refused");
    secret.resize(length);
    return secret;
}

}  // namespace tamzil::platform
