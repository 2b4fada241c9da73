// PuTTY private-key files (format versions 2 and 3).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace skrivo::localutil {

struct PuttyKeyFile {
  int version = 0;
  std::string algorithm;   // "ssh-rsa", "ssh-ed25519", ...
  std::string encryption;  // "none" or "aes256-cbc"
  std::string comment;
  std::vector<uint8_t> public_blob;
  std::vector<uint8_t> private_blob;  // encrypted unless encryption is "none"
  std::string kdf;                    // version 3: "Argon2id", "Argon2i" or "Argon2d"
  uint32_t argon2_memory = 0, argon2_passes = 0, argon2_parallelism = 0;
  std::vector<uint8_t> argon2_salt;
  std::vector<uint8_t> mac;
};

// Parses the text of a .ppk file.
base::Result<PuttyKeyFile> ParsePuttyKeyFile(std::string_view text);

// Decrypts (when encrypted) and checks the MAC; returns the plain private blob.
base::Result<std::vector<uint8_t>> DecodePuttyPrivateBlob(const PuttyKeyFile& key, std::string_view passphrase);

// PEM (PKCS#8) text of the RSA key held by the public and plain private blobs of a PuTTY key;
// refused unless the numbers of both blobs make one RSA key pair.
base::Result<std::string> PuttyRSAToPEM(const std::vector<uint8_t>& public_blob, const std::vector<uint8_t>& private_blob);

}  // namespace skrivo::localutil
