// PuTTY private-key files (.ppk, versions 2 and 3) as LoadSSHKeyFile reads them: parse, check
// the MAC with the seed keys' pass phrase "fuzzy" (or none), convert an RSA key to PEM. The key
// that comes out of the conversion is the key the file's public lines name; the conversion is
// also driven with unchecked blobs, and whatever it accepts must keep the public numbers.
#include <openssl/bn.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "base/base64.h"
#include "skrivo/localutil/ppk.h"
#include "skrivo/localutil/ssh_keys.h"

using movrit_fuzz::Check;
namespace lu = skrivo::localutil;

namespace {

// Argon2 costs a file may ask for that one run can afford; the reader itself sets no bound.
bool AffordableKdf(const lu::PuttyKeyFile& k) {
  return k.argon2_memory <= 1024 && k.argon2_passes <= 4 && k.argon2_parallelism <= 4;
}

// Reads SSH wire strings (uint32 length + bytes).
bool NextString(const std::vector<uint8_t>& b, size_t& pos, std::vector<uint8_t>& out) {
  if (b.size() - pos < 4) return false;
  const uint32_t n = uint32_t(b[pos]) << 24 | uint32_t(b[pos + 1]) << 16 | uint32_t(b[pos + 2]) << 8 | b[pos + 3];
  pos += 4;
  if (n > b.size() - pos) return false;
  out.assign(b.begin() + long(pos), b.begin() + long(pos + n));
  pos += n;
  return true;
}

// The canonical ssh-rsa public blob of the numbers in blob ("ssh-rsa", e, n as the wire's
// unsigned numbers), as an authorized_keys line.
std::string CanonicalRSALine(const std::vector<uint8_t>& blob) {
  size_t pos = 0;
  std::vector<uint8_t> type, e, n;
  if (!NextString(blob, pos, type) || !NextString(blob, pos, e) || !NextString(blob, pos, n)) return "";
  std::vector<uint8_t> out = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'};
  for (const auto* num : {&e, &n}) {
    BIGNUM* bn = BN_bin2bn(num->data(), int(num->size()), nullptr);
    std::vector<uint8_t> mpi(size_t(BN_bn2mpi(bn, nullptr)));
    BN_bn2mpi(bn, mpi.data());
    BN_free(bn);
    out.insert(out.end(), mpi.begin(), mpi.end());
  }
  return "ssh-rsa " + base::Base64StdEncode(std::span<const uint8_t>(out));
}

// A PEM the conversion made loads as the RSA key of the public blob, when it loads at all.
void CheckConversion(const std::vector<uint8_t>& public_blob, const std::vector<uint8_t>& private_blob,
                     bool must_load) {
  auto pem = lu::PuttyRSAToPEM(public_blob, private_blob);
  if (!pem) {
    Check(!must_load, "a checked RSA key did not convert: {}", pem.error().message());
    return;
  }
  auto loaded = lu::LoadSSHKeyPEM(std::span(reinterpret_cast<const uint8_t*>(pem->data()), pem->size()), "");
  if (!loaded) {
    Check(!must_load, "the PEM of a checked RSA key does not load: {}", loaded.error().message());
    return;
  }
  const std::string line = loaded->signers[0]->PublicKey();
  Check(line == CanonicalRSALine(public_blob), "conversion changed the public key: {}", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto key = lu::ParsePuttyKeyFile(movrit_fuzz::Text(data, size));
  if (!key) return 0;
  Check(key->version == 2 || key->version == 3, "parsed version {}", key->version);
  Check(key->encryption == "none" || key->encryption == "aes256-cbc", "parsed encryption {}", key->encryption);
  const bool encrypted = key->encryption != "none";
  if (key->algorithm == "ssh-rsa" && !encrypted) CheckConversion(key->public_blob, key->private_blob, false);
  if (encrypted && key->version == 3 && !AffordableKdf(*key)) return 0;
  auto plain = lu::DecodePuttyPrivateBlob(*key, encrypted ? "fuzzy" : "");
  if (!plain) return 0;
  if (key->algorithm == "ssh-rsa") CheckConversion(key->public_blob, *plain, true);
  return 0;
}
