// Certificates for TLS servers started by tests.
#pragma once

#include <string>

#include "base/error.h"

namespace base::testing {

// Writes a new self-signed certificate (PEM, valid two days, RSA 2048) and its unencrypted key
// to cert_path and key_path, for subject common name cn and the subjectAltName list san
// ("IP:127.0.0.1,DNS:localhost"). Made with the openssl command; fails when it is missing.
[[nodiscard]] Status MakeSelfSignedCert(const std::string& cert_path, const std::string& key_path,
                                        const std::string& cn = "127.0.0.1",
                                        const std::string& san = "IP:127.0.0.1,DNS:localhost");

}  // namespace base::testing
