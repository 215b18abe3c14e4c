// A self-signed certificate for 127.0.0.1 that is its own authority, for loopback TLS servers in tests.
#pragma once

#include <string>

namespace tamzil::testing {

struct TestCertificate {
    std::string certificatePem;
    std::string privateKeyPem;

    // A fresh P-256 key and certificate, valid for an hour, naming the given subject
    // alternative name ("IP:127.0.0.1", "DNS:app.localhost").
    static TestCertificate make(const std::string& subjectAltName = "IP:127.0.0.1");
};

}  // namespace tamzil::testing
