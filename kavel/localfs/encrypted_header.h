// The header of every file the encrypted local file system stores, the per-file key derived
// from it, and the plain size of a stored file.
//
//   offset 0, 3 bytes:  magic 0x15 0x17 0x2A
//   offset 3, 1 byte:   format version 0x10
//   offset 4, 32 bytes: salt, new for every write of the file
//   offset 36:          the content as a DARE stream
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "kavel/kavel/io.h"
#include "kavel/localfs/dare.h"

namespace kavel::localfs {

inline constexpr uint8_t kCryptMagic[3] = {0x15, 0x17, 0x2A};
inline constexpr uint8_t kCryptVersion = 0x10;
inline constexpr size_t kCryptSaltSize = 32;
inline constexpr size_t kCryptHeaderSize = 4 + kCryptSaltSize;

extern const base::Error ErrUnrecognizedFormat;  // "unrecognized file format"

using CryptSalt = std::array<uint8_t, kCryptSaltSize>;

// A new salt from the cryptographic random source.
base::Result<CryptSalt> NewCryptSalt();

// Reads and checks the header; a source that ends before it gives ErrEOF (nothing at all) or
// ErrUnexpectedEOF, a wrong magic ErrUnrecognizedFormat, another version "unsupported crypt
// version N".
base::Result<CryptSalt> ReadCryptHeader(Reader& src);

// The 36 header bytes for a salt.
std::array<uint8_t, kCryptHeaderSize> CryptHeaderBytes(const CryptSalt& salt);

// HKDF-SHA256 over the pass phrase with the salt and no info; the first 32 bytes are the key.
base::Result<DareKey> DeriveCryptKey(std::string_view pass_phrase, const CryptSalt& salt);

// The plain size of a stored file of stored_size bytes (the stored size itself where it cannot
// be a header and a valid stream).
int64_t CryptPlainSize(int64_t stored_size);

}  // namespace kavel::localfs
