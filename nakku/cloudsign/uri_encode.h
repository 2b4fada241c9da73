// Percent-encoding as the object stores sign and parse it: every byte outside the unreserved
// set (A-Z a-z 0-9 - . _ ~) becomes %XX in upper-case hex.
#pragma once

#include <string>
#include <string_view>

namespace nakku::cloudsign {

// With keep_slash, "/" stays as it is (object keys in request paths).
[[nodiscard]] std::string UriEncode(std::string_view s, bool keep_slash = false);
// The decoded text; "+" stays "+". A "%" not followed by two hex digits is kept as it is.
[[nodiscard]] std::string UriDecode(std::string_view s);

}  // namespace nakku::cloudsign
