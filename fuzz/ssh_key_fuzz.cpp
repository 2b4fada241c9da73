// OpenSSH and PEM private keys as LoadSSHKeyPEM reads them, without and with the pass phrase
// the seed keys carry. A key that loads has a type and an authorized_keys line of that type,
// and loads the same way again; a key that does not load says why in one of the known words.
#include <string>

#include "fuzz/fuzz_check.h"
#include "skrivo/internal/localutil/ssh_keys.h"

using movrit_fuzz::Check;
namespace lu = skrivo::internal::localutil;

namespace {

bool KnownRefusal(const std::string& m) {
  return m == "ssh: this private key is passphrase protected" || m == "ssh: no key found" ||
         m == "ssh: cannot parse the private key" || m == "ssh: cannot decode the private key (wrong pass phrase?)";
}

void Load(std::span<const uint8_t> key, std::string_view pass) {
  auto m = lu::LoadSSHKeyPEM(key, pass);
  if (!m) {
    Check(KnownRefusal(m.error().message()), "unexpected refusal: {}", m.error().message());
    return;
  }
  Check(m->signers.size() == 1 && m->signers[0] != nullptr, "a loaded key has no signer");
  const std::string type = m->signers[0]->Type();
  const std::string line = m->signers[0]->PublicKey();
  Check(!type.empty() && line.starts_with(type + " ") && line.size() > type.size() + 1,
        "public key line {} does not match type {}", line, type);
  auto again = lu::LoadSSHKeyPEM(key, pass);
  Check(again && again->signers[0]->PublicKey() == line, "the same key loaded differently");
}

}  // namespace

// libssh 0.10.6 (uninstrumented, built without frame pointers, so a leak's stack ends at its
// first frame inside the library) leaks a few bytes inside ssh_pki_import_privkey_base64 on some
// damaged OpenSSH keys; nothing of ours is allocated on that path (the key comes back null).
// Only this target skips leaks allocated inside libssh; the test suite's sanitizer run keeps
// the full leak check of key loading.
extern "C" const char* __lsan_default_suppressions() { return "leak:libssh.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> key(data, size);
  Load(key, "");
  Load(key, "fuzzy");
  return 0;
}
