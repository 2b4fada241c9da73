/*
 * Makes a self-signed test certificate by composing one openssl command line and running it with
 * RunCapture.
 */
#include "base/testing/certs.h"

#include "base/testing/processes.h"

namespace base::testing {

Status MakeSelfSignedCert(const std::string& cert_path, const std::string& key_path, const std::string& cn,
                          const std::string& san) {
  auto out = RunCapture("openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key_path + "' -out '" + cert_path +
                        "' -days 2 -subj '/CN=" + cn + "' -addext 'subjectAltName=" + san + "' 2>&1");
  // The failure's text goes into the new message, and the error itself is kept as the cause.
  if (!out) return Fail(Error::WithCause("make a test certificate: " + out.error().message(), out.error()));
  return Ok();
}

}  // namespace base::testing
