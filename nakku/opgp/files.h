// OpenPGP key files, encrypted files and detached signatures on local files, all in ASCII armor.
//
// Key files are ordinary transferable keys (key, user ID, self-signatures, subkeys), so that
// other OpenPGP programs import them; messages are standard "PGP MESSAGE" blocks. Each
// operation returns no error exactly when its output is complete (for VerifyFileFrom: when the
// signature verifies). The operations share nothing and may run on several threads at once.
#pragma once

#include <string>

#include "base/error.h"

namespace nakku::opgp {

enum class KeyAlgorithm {
  kRSA,         // one RSA key of the given size that certifies, signs and encrypts
  kCurve25519,  // an Ed25519 key that certifies and signs, with a Curve25519 encryption subkey
};

struct KeyOptions {
  KeyAlgorithm algorithm = KeyAlgorithm::kRSA;
  // Protects the private key when not empty; the key is stored unprotected otherwise.
  std::string passphrase;
};

// Writes folder/key_name + ".privkey" (mode 0600) and folder/key_name + ".pubkey". The user ID
// is the key name. RSA sizes below 1024 bits are refused; bits is ignored for Curve25519. A key
// that cannot be generated touches no file.
[[nodiscard]] base::Status GenerateKeyFiles(const std::string& folder, const std::string& key_name, int bits,
                                            const KeyOptions& options = {});

// Encrypts input to the public key (AES-128, integrity-protected, uncompressed) into output,
// which is created or emptied first and stays as far as it was written on failure.
[[nodiscard]] base::Status EncryptFile(const std::string& input, const std::string& output,
                                       const std::string& public_key);

struct DecryptOptions {
  // Unlocks a protected private key.
  std::string passphrase;
  // Also opens messages without integrity protection (no modification detection code) and
  // messages that are not encrypted at all; both are refused otherwise.
  bool allow_unprotected = false;
};

// Decrypts an armored or binary message with the private key. The plaintext goes to a private
// temporary file beside output, which replaces output only once the whole message has passed
// its integrity check: on any failure output is left as it was and nothing of the plaintext
// remains. Signatures inside the message are not checked.
[[nodiscard]] base::Status DecryptFile(const std::string& input, const std::string& output,
                                       const std::string& private_key, const DecryptOptions& options = {});

// Writes an armored detached signature (binary document, SHA-256) of input with the private
// key, which must belong to the public key; passphrase unlocks a protected private key.
[[nodiscard]] base::Status SignFile(const std::string& input, const std::string& signature,
                                    const std::string& public_key, const std::string& private_key,
                                    const std::string& passphrase = {});

// Checks the first signature of the signature file (armored or binary) over input's bytes
// with the public key.
[[nodiscard]] base::Status VerifyFileFrom(const std::string& input, const std::string& signature,
                                          const std::string& public_key);

}  // namespace nakku::opgp
