// OpenSSH and PEM private keys as LoadSSHKeyPEM reads them, without and with the pass phrase
// the seed keys carry. A key that loads has a type and an authorized_keys line of that type,
// and loads the same way again; a key that does not load says why in one of the known words.
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>

#include "base/base64.h"

#include "fuzz/fuzz_check.h"
#include "skrivo/localutil/ssh_keys.h"

using movrit_fuzz::Check;
namespace lu = skrivo::localutil;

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

// The bcrypt rounds an OpenSSH key asks for, from the head of its base64 body; nullopt when the
// head cannot be read.
std::optional<uint32_t> BcryptRounds(std::string_view text, size_t begin) {
  std::string body;
  for (size_t i = begin; i < text.size() && body.size() < 256; ++i)
    if (!std::isspace(static_cast<unsigned char>(text[i]))) body += text[i];
  body.resize(body.size() / 4 * 4);
  auto head = base::Base64StdDecode(body);
  if (!head) return std::nullopt;
  std::string_view rest(*head);
  constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
  if (!rest.starts_with(kMagic)) return std::nullopt;
  rest.remove_prefix(kMagic.size());
  auto u32 = [&rest]() -> std::optional<uint32_t> {
    if (rest.size() < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(4);
    return v;
  };
  auto skip = [&]() -> bool {  // one length-prefixed string
    auto n = u32();
    if (!n || *n > rest.size()) return false;
    rest.remove_prefix(*n);
    return true;
  };
  if (!skip() || !skip()) return std::nullopt;  // cipher and kdf names
  if (!u32() || !skip()) return std::nullopt;   // kdf options length, salt
  return u32();
}

// The bcrypt rounds of an OpenSSH key are its owner's choice of cost, and libssh honours any
// count as OpenSSH does: a mutated count of millions is slow by design, not a fault. Such keys
// are loaded only without a pass phrase (refused before any key derivation).
bool CheapToDecrypt(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
  const size_t at = text.find(kBegin);
  if (at == std::string_view::npos) return true;
  auto rounds = BcryptRounds(text, at + kBegin.size());
  return rounds && *rounds <= 64;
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
  if (CheapToDecrypt(std::string_view(reinterpret_cast<const char*>(data), size))) Load(key, "fuzzy");
  return 0;
}
