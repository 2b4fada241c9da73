// Identifiers: 27 base-62 characters of a 4-byte big-endian time stamp (seconds since
// 2014-05-13 16:53:20 UTC) and 16 random bytes. Identifiers sort as text in the order of their
// bytes, so a later second sorts after an earlier one.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace ostrel {

// The generator type of document ids; the default is UID.
using UIDGenerator = std::function<std::string()>;

inline constexpr int64_t kUIDEpoch = 1400000000;  // Unix seconds of the time stamp's zero
inline constexpr std::size_t kUIDLength = 27;

// A new identifier. Safe to call from any number of threads.
std::string UID();

// The text form of 20 identifier bytes.
std::string FormatUID(const std::array<uint8_t, 20>& bytes);

// The 20 bytes of an identifier made at unix_seconds with the given random payload.
std::array<uint8_t, 20> UIDBytes(int64_t unix_seconds, const std::array<uint8_t, 16>& payload);

}  // namespace ostrel
