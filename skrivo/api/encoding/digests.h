// Digests and HMAC signatures by algorithm word, for the script functions that take one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace skrivo::api::encoding {

// The lower-case hex digest of data under an algorithm word (md5, sha1, sha256, sha384,
// sha512, sha3256, sha3384, sha3512; any letter case). nullopt for any other word: an
// unknown word is never replaced by another digest.
[[nodiscard]] std::optional<std::string> HashHex(std::string_view word, std::string_view data);

// The lower-case hex HMAC of message under key (words sha256 and sha512, any letter case);
// nullopt for any other word.
[[nodiscard]] std::optional<std::string> HmacHex(std::string_view word, std::string_view key,
                                                 std::string_view message);

// True when expected_hex (either letter case) is the HMAC of message under key. The bytes are
// compared in constant time; a malformed or odd-length text, or an unknown word, is false.
[[nodiscard]] bool HmacMatches(std::string_view word, std::string_view key, std::string_view message,
                               std::string_view expected_hex);

}  // namespace skrivo::api::encoding
