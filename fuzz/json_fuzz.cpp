// The system's JSON reader and writer (nakku): whatever decodes encodes in the shared text form,
// and that text reads back to the same value and writes the same text again.
#include <string>

#include "fuzz/fuzz_check.h"
#include "nakku/json.h"
#include "nakku/utf8.h"

using movrit_fuzz::Check;

namespace {

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = nakku::DecodeRune(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void CheckTextForm(const std::string& text) {
  Check(text.find_first_of("<>&") == std::string::npos, "writer left <, > or & unescaped: {}", text);
  Check(ValidUtf8(text), "writer produced invalid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto decoded = nakku::DecodeJSON(movrit_fuzz::Text(data, size));
  if (!decoded) return 0;
  auto text = nakku::EncodeJSON(*decoded);
  if (!text) {
    // The only values the reader takes that have no text are the non-finite numbers.
    Check(text.error().message().starts_with("json: unsupported value"), "encoding failed: {}",
          text.error().message());
    return 0;
  }
  CheckTextForm(*text);
  auto again = nakku::DecodeJSON(*text);
  Check(again.has_value(), "own text does not decode: {}", *text);
  Check(*again == *decoded, "value changed on the way through its text: {}", *text);
  // The text settles by the second trip: a negative zero ("-0") reads back as the integer 0.
  auto text2 = nakku::EncodeJSON(*again);
  Check(text2.has_value(), "a decoded text does not encode again");
  auto again2 = nakku::DecodeJSON(*text2);
  Check(again2.has_value(), "own text does not decode: {}", *text2);
  auto text3 = nakku::EncodeJSON(*again2);
  Check(text3 && *text3 == *text2, "text is not a fixed point: {} then {}", *text2, text3 ? *text3 : "");

  // Sorting keys keeps every member (the text keeps its length) and settles in one step.
  const nakku::Json sorted = nakku::SortedKeys(*decoded);
  auto sorted_text = nakku::EncodeJSON(sorted);
  auto sorted_twice = nakku::EncodeJSON(nakku::SortedKeys(sorted));
  Check(sorted_text && sorted_twice && *sorted_text == *sorted_twice, "SortedKeys is not idempotent");
  Check(sorted_text->size() == text->size(), "sorting keys changed the text's length");
  return 0;
}
