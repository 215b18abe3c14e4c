// Reads OpenSSL's default trust locations whole, once, into certificates kept in memory.
#include "Platform/Http/SystemTrustRoots.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace tamzil::platform {

namespace {

// A variable that names a trust location, else the library's default.
std::string trustLocation(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value && *value ? value : fallback;
}

// "<8 hex digits>.<digits>": the names the hashed folder's look-up would open.
bool isHashedName(const std::string& name) {
    if (name.size() < 10 || name[8] != '.') return false;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return std::all_of(name.begin(), name.begin() + 8, hex) && std::all_of(name.begin() + 9, name.end(), digit);
}

// The bundle file and every certificate of the hashed folders, in a store that keeps each once.
void loadDefaultLocations(X509_STORE* store) {
    X509_LOOKUP* files = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (!files) return;
    X509_LOOKUP_load_file(files, trustLocation(X509_get_default_cert_file_env(), X509_get_default_cert_file()).c_str(),
                          X509_FILETYPE_PEM);
    std::istringstream folders(trustLocation(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
    for (std::string folder; std::getline(folders, folder, ':');) {
        std::error_code error;
        for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error))
            if (isHashedName(entry->path().filename().string()) && entry->is_regular_file(error))
                X509_LOOKUP_load_file(files, entry->path().c_str(), X509_FILETYPE_PEM);
    }
    ERR_clear_error();  // entries that are no certificates leave errors behind
}

std::string pemOf(X509* certificate) {
    const std::unique_ptr<BIO, decltype(&BIO_free)> text(BIO_new(BIO_s_mem()), &BIO_free);
    if (!text || PEM_write_bio_X509(text.get(), certificate) != 1) return {};
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(text.get(), &bytes);
    return length > 0 ? std::string(bytes, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

void SystemTrustRoots::FreeCertificate::operator()(X509* certificate) const { X509_free(certificate); }

SystemTrustRoots::SystemTrustRoots() {
    const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    if (!store) return;
    loadDefaultLocations(store.get());
    STACK_OF(X509)* certificates = X509_STORE_get1_all_certs(store.get());
    if (!certificates) return;
    for (int i = 0; i < sk_X509_num(certificates); ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        pem_ += pemOf(certificate);
        roots_.emplace_back(certificate);  // the stack's reference, now ours
    }
    sk_X509_free(certificates);
}

const SystemTrustRoots& SystemTrustRoots::shared() {
    // Never destroyed: a handshake on a thread that outlives the exit's destructors still finds them.
    static const auto* roots = new SystemTrustRoots;
    return *roots;
}

void SystemTrustRoots::addTo(X509_STORE* store) const {
    for (const auto& root : roots_) X509_STORE_add_cert(store, root.get());
    ERR_clear_error();  // a root the store already holds is no failure
}

}  // namespace tamzil::platform
