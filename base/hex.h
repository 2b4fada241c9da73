// Hexadecimal text of bytes, the one form every package writes and reads.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Appends two digits per byte, high half first; lower-case unless upper.
void AppendHex(std::string& out, std::span<const uint8_t> data, bool upper = false);
inline void AppendHex(std::string& out, std::string_view data, bool upper = false) {
  AppendHex(out, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), upper);
}

// Two lower-case digits per byte.
[[nodiscard]] std::string HexEncode(std::span<const uint8_t> data);
[[nodiscard]] inline std::string HexEncode(std::string_view data) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The bytes of a hex text (either letter case). Fails with "encoding/hex: odd length hex
// string" or "encoding/hex: invalid byte: U+0067 'g'".
[[nodiscard]] Result<std::vector<uint8_t>> HexDecode(std::string_view text);

// The value of one hex digit (either case), or -1.
[[nodiscard]] int HexDigit(char c);

}  // namespace base
