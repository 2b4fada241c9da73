/*
 * Normalises text and classifies single characters through ICU. Normalising goes from checked
 * UTF-8 to ICU's UTF-16 string and back, while the category tests are plain lookups without state.
 */
#include "nakku/unicode.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "nakku/utf8.h"

namespace nakku {

namespace {

bool ValidUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const size_t n = DecodeRune(text, i, cp);
    // A length of 0 marks bytes that do not decode; returning here also keeps the loop from
    // standing still.
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

base::Result<std::string> NormalizeNFKC(std::string_view text) {
  // ICU's conversion replaces malformed bytes with U+FFFD, so without this check bad input would
  // come back as different text instead of an error.
  if (!ValidUTF8(text)) return base::Fail(base::Error("text is not valid UTF-8"));
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance; it must not be deleted.
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status) || nfkc == nullptr) {
    return base::Fail(base::Error(std::string("unicode normalisation unavailable: ") + u_errorName(status)));
  }
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  const icu::UnicodeString out = nfkc->normalize(in, status);
  if (U_FAILURE(status)) {
    return base::Fail(base::Error(std::string("unicode normalisation failed: ") + u_errorName(status)));
  }
  std::string result;
  out.toUTF8String(result);
  return result;
}

bool IsControlOrFormat(char32_t cp) {
  const int8_t type = u_charType(static_cast<UChar32>(cp));
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool IsMark(char32_t cp) {
  const int8_t type = u_charType(static_cast<UChar32>(cp));
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

}  // namespace nakku
