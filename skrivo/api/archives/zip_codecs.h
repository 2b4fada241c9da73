// Zip entries compressed ahead of libzip: Zstandard (93) and xz (95), which libzip cannot
// handle here, through libzstd and liblzma, and deflate on several threads. An entry is
// compressed into an anonymous temporary file and handed to libzip as already-compressed data
// (libzip still encrypts it); on reading, libzip gives the (decrypted) compressed bytes of a
// 93 or 95 entry and the data is decompressed and checked here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

struct zip;
struct zip_source;

namespace skrivo::api::archives {

inline constexpr uint16_t kZipMethodZstd = 93;
inline constexpr uint16_t kZipMethodXz = 95;

// Zstandard or xz: methods libzip neither writes nor reads here.
bool IsOwnZipMethod(int32_t method);
// The methods Zip compresses ahead: the own ones and deflate.
bool IsPrecompressedZipMethod(int32_t method);

// A zip source of the file at path compressed with method (8, 93 or 95), with the given
// modification time; the temporary data lives in temp_dir. The source belongs to za until
// added (zip_source_free otherwise).
base::Result<zip_source*> PrecompressedZipSource(zip* za, const std::string& path, uint16_t method,
                                                 const std::string& temp_dir, time_t mtime);

// Reads compressed bytes (0 at the end) and writes the plain data; returns the CRC-32 of it.
using ReadFn = std::function<base::Result<size_t>(std::span<uint8_t>)>;
using WriteFn = std::function<base::Status(std::span<const uint8_t>)>;
base::Result<uint32_t> DecompressOwnMethod(int32_t method, const ReadFn& read, const WriteFn& write);

// Sets the DOS time and date of every entry of a finished archive to 0, in its local headers
// and its central directory (libzip can write no time earlier than 1980).
[[nodiscard]] base::Status ClearZipEntryTimes(const std::string& path);

}  // namespace skrivo::api::archives
