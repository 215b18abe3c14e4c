// gitBlobHash: one running SHA-1 over the blob header and the bytes.
#include "Tamzil_Host/Files/GitBlobHash.hpp"

#include "Platform/Crypto/Digests.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>

namespace tamzil::files {

namespace {

// Fetched once: an init with EVP_sha1() looks the provider's implementation up on every call.
const EVP_MD* sha1() {
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    return fetched != nullptr ? fetched : EVP_sha1();
}

}  // namespace

std::string gitBlobHash(std::string_view data) {
    const std::string header = "blob " + std::to_string(data.size()) + std::string(1, '\0');
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    std::array<std::uint8_t, 20> digest{};
    unsigned int length = 0;
    if (!context || EVP_DigestInit_ex(context.get(), sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), header.data(), header.size()) != 1 ||
        EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-1 digest failed");
    return platform::hexLower(digest);
}

}  // namespace tamzil::files
