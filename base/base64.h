// Standard base64 (RFC 4648 alphabet with "=" padding).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

[[nodiscard]] std::string Base64StdEncode(std::span<const uint8_t> data);
inline std::string Base64StdEncode(std::string_view data) {
  return Base64StdEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// The decoded bytes. Line breaks (\r, \n) are skipped; any other character outside the
// alphabet, or missing or misplaced padding, fails with "illegal base64 data at input byte N".
Result<std::string> Base64StdDecode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding (RFC 4648 section 5, as in web tokens).
[[nodiscard]] std::string Base64URLEncode(std::string_view data);
// The decoded bytes of unpadded URL-safe text. A character outside the alphabet, a length that
// leaves a lone symbol, or unused trailing bits that are not zero (a second spelling of the
// same bytes) fail with "illegal base64 data at input byte N".
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace base
