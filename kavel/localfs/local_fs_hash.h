// Digests by name, shared by the plain and the encrypted local file systems.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::localfs {

// One digest behind a small interface: OpenSSL's for the cryptographic ones, zlib's CRC-32
// (four bytes, big-endian).
class Digest {
 public:
  virtual ~Digest() = default;
  virtual void Update(const uint8_t* data, size_t n) = 0;
  virtual std::vector<uint8_t> Final() = 0;
};

// md5, sha1, sha256, sha384, sha512, sha3-256, sha3-384, sha3-512 or crc32; nullptr for any
// other name.
std::unique_ptr<Digest> DigestByName(std::string_view name);

// Finishes the digest and returns it as lower-case hex.
std::string HexFinal(Digest& digest);

}  // namespace kavel::localfs
