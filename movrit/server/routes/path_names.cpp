/*
 * Reads a proposed id or name one code point at a time and words the first reason it cannot stand
 * in a URL path, which the handlers that store records then answer as a 400.
 */
#include "movrit/server/routes/path_names.h"

#include <fmt/format.h>

#include "movrit/server/routes/envelope.h"
#include "nakku/utf8.h"

namespace movrit::server {

namespace {

bool IsControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

}  // namespace

std::string PathNameFault(std::string_view what, std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    char32_t cp = 0;
    size_t n = nakku::DecodeRune(value, i, cp);
    if (n == 0) {
      // Not UTF-8 (JSON bodies cannot carry such bytes); judged as the byte alone.
      cp = static_cast<unsigned char>(value[i]);
      // Keeps the loop moving: a stray byte 0x85 is judged as U+0085 and refused.
      n = 1;
    }
    if (cp == '/' || cp == '\\') return fmt::format("{} cannot hold \"{}\"", what, static_cast<char>(cp));
    // The form of the stores' own check of names.
    if (cp == 0) return fmt::format("{} cannot hold a NUL character", what);
    if (IsControl(cp))
      return fmt::format("{} cannot hold the control character U+{:04X}", what, uint32_t{cp});
    i += n;
  }
  // Trimmed for this test alone, so " .. " is refused while "..a" passes; an empty value has no
  // fault.
  std::string_view trimmed = nakku::TrimSpace(value);
  if (trimmed == "." || trimmed == "..") return fmt::format("{} cannot be \"{}\"", what, trimmed);
  return {};
}

bool PathNameOr400(web::Ctx& c, std::string_view what, std::string_view value) {
  std::string fault = PathNameFault(what, value);
  if (fault.empty()) return true;
  Reply(c, 400, ErrorMsg(std::move(fault)));
  return false;
}

}  // namespace movrit::server
