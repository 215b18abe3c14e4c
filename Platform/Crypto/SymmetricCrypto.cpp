#include "Platform/Crypto/SymmetricCrypto.hpp"

#include "Platform/Crypto/CryptoError.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>

#include <climits>
#include <memory>

namespace tamzil::platform {

namespace {

constexpr std::size_t gcmNonceSize = 12;
constexpr std::size_t gcmTagSize = 16;
constexpr std::size_t aes256KeySize = 32;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* bytes(std::string_view view) { return reinterpret_cast<const unsigned char*>(view.data()); }

bool fitsInt(std::string_view view) { return view.size() <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

std::string SymmetricCrypto::hmacSha256(std::string_view key, std::string_view data) {
    std::string out(EVP_MAX_MD_SIZE, '\0');
    unsigned int length = 0;
    if (!fitsInt(key) ||
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(),
             reinterpret_cast<unsigned char*>(out.data()), &length) == nullptr)
        throw CryptoError("HMAC-SHA256 failed");
    out.resize(length);
    return out;
}

std::string SymmetricCrypto::hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info,
                                        std::size_t length) {
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), &EVP_KDF_free);
    if (!kdf) throw CryptoError("HKDF is not available");
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> context(EVP_KDF_CTX_new(kdf.get()), &EVP_KDF_CTX_free);
    if (!context) throw CryptoError("HKDF is not available");
    char digest[] = "SHA256";
    OSSL_PARAM params[5];
    std::size_t index = 0;
    params[index++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[index++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(secret.data()), secret.size());
    // Without a salt parameter the derivation uses the zero-length salt.
    if (!salt.empty())
        params[index++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
    params[index++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
    params[index] = OSSL_PARAM_construct_end();
    std::string out(length, '\0');
    if (EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) != 1)
        throw CryptoError("HKDF-SHA256 failed");
    return out;
}

SymmetricCrypto::Sealed SymmetricCrypto::aes256GcmSeal(std::string_view key, std::string_view nonce,
                                                       std::string_view plaintext, std::string_view additionalData) {
    if (key.size() != aes256KeySize || nonce.size() != gcmNonceSize || !fitsInt(plaintext) || !fitsInt(additionalData))
        throw CryptoError("AES-256-GCM refuses this key or nonce");
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    Sealed sealed;
    sealed.ciphertext.assign(plaintext.size(), '\0');
    sealed.tag.assign(gcmTagSize, '\0');
    int length = 0;
    const bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(additionalData), static_cast<int>(additionalData.size())) == 1 &&
        EVP_EncryptUpdate(context.get(), reinterpret_cast<unsigned char*>(sealed.ciphertext.data()), &length,
                          bytes(plaintext), static_cast<int>(plaintext.size())) == 1 &&
        EVP_EncryptFinal_ex(context.get(), nullptr, &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcmTagSize), sealed.tag.data()) == 1;
    if (!ok) throw CryptoError("AES-256-GCM encryption failed");
    return sealed;
}

std::optional<std::string> SymmetricCrypto::aes256GcmOpen(std::string_view key, std::string_view nonce,
                                                          std::string_view ciphertext, std::string_view tag,
                                                          std::string_view additionalData) {
    if (key.size() != aes256KeySize || nonce.size() != gcmNonceSize || tag.size() != gcmTagSize ||
        !fitsInt(ciphertext) || !fitsInt(additionalData))
        return std::nullopt;
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::string plaintext(ciphertext.size(), '\0');
    std::string tagCopy(tag);
    int length = 0;
    const bool ok =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(additionalData), static_cast<int>(additionalData.size())) == 1 &&
        EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plaintext.data()), &length,
                          bytes(ciphertext), static_cast<int>(ciphertext.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcmTagSize), tagCopy.data()) == 1 &&
        EVP_DecryptFinal_ex(context.get(), nullptr, &length) == 1;
    if (!ok) return std::nullopt;
    return plaintext;
}

}  // namespace tamzil::platform
