// The system's trust roots, read whole once per process, so that no TLS handshake looks a certificate up on disk.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tamzil::platform {

class SystemTrustRoots {
public:
    // The roots of OpenSSL's default locations (the bundle file and the certificates of the
    // hashed folder, or SSL_CERT_FILE and SSL_CERT_DIR), read at the first call and kept for
    // the process. That first call reads the disk: the program makes it before its loop
    // threads start, and every later one is answered from memory.
    static const SystemTrustRoots& shared();

    // Each root added to the store, from memory. The store needs no look-up of its own
    // after this, so verifying a peer reads nothing.
    void addTo(X509_STORE* store) const;
    // All roots as PEM text, for TLS libraries that take roots as text (gRPC's credentials).
    const std::string& pem() const { return pem_; }
    std::size_t count() const { return roots_.size(); }

private:
    SystemTrustRoots();

    struct FreeCertificate {
        void operator()(X509* certificate) const;
    };

    std::vector<std::unique_ptr<X509, FreeCertificate>> roots_;
    std::string pem_;
};

}  // namespace tamzil::platform
