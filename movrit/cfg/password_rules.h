// The rule every administrator password must pass when it is set (first-run setup, a new
// administrator, a change of one's own or another's password), and the form passwords are
// hashed and compared in. Stored passwords are never judged again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movrit::cfg {

inline constexpr size_t kMinPasswordLength = 8;
// bcrypt reads no further than this many bytes.
inline constexpr size_t kMaxPasswordBytes = 72;
// The least zxcvbn score a new password must reach: 3 of 0-4, at least 10^8 guesses.
inline constexpr double kMinPasswordGuessesLog10 = 8;

// The form a password is hashed and compared in: its Unicode NFKC normalisation, so that the
// same password typed on another keyboard or input method (a composed "é" or "e" and its
// accent, full-width letters, a no-break space) is the same password. Fails on bytes that are
// not valid UTF-8.
[[nodiscard]] base::Result<std::string> NormalizePassword(std::string_view password);

// Judges a new password of the administrator username (whose name it must not lean on) and
// returns its normalised form, or refuses it (InvalidRecord errors) with the reason the
// administrator is shown, in this order: "password must be valid UTF-8 text", "password cannot
// be empty" (nothing but white space), "password cannot contain control or format characters
// (such as tabs, zero-width spaces or direction marks)", "password must be at least 8
// characters" (counted as characters of the normalised form), "password must be at least 8
// characters, not counting white space and combining marks (accents)" (marks, format and
// control characters and white space left out), "password must be at most 72 bytes" (or, when
// normalisation changed its length, "password must be at most 72 bytes once normalised (NFKC):
// this one is N"), "password is too common; choose another", "password is too easy to guess: it
// uses ...; use a longer one, such as several unrelated words" (zxcvbn score below 3).
[[nodiscard]] base::Result<std::string> CheckNewPassword(std::string_view password,
                                                         std::string_view username);

}  // namespace movrit::cfg
