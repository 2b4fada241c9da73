#include "kavel/kavel/match.h"

#include <optional>
#include <string>

namespace kavel {

const base::Error ErrBadPattern("syntax error in pattern");

namespace {

// Decodes one UTF-8 code point at s[i]; invalid bytes count as one character each.
char32_t NextRune(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  int len = 1;
  char32_t cp = c;
  if (c >= 0xF0 && c < 0xF8) {
    len = 4;
    cp = c & 0x07;
  } else if (c >= 0xE0) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xC0) {
    len = 2;
    cp = c & 0x1F;
  }
  if (c >= 0x80 && (c < 0xC0 || c >= 0xF8)) len = 1;
  if (len > 1) {
    if (i + len > s.size()) {
      ++i;
      return c;
    }
    for (int k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        ++i;
        return c;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
  }
  i += len;
  return cp;
}

// Reads one class end-point (maybe escaped); nullopt when malformed.
std::optional<char32_t> GetEsc(std::string_view chunk, size_t& i) {
  if (i >= chunk.size() || chunk[i] == '-' || chunk[i] == ']') return std::nullopt;
  if (chunk[i] == '\\') {
    ++i;
    if (i >= chunk.size()) return std::nullopt;
  }
  const char32_t r = NextRune(chunk, i);
  if (i >= chunk.size()) return std::nullopt;  // the class is never closed
  return r;
}

// Matches chunk (a pattern piece without "*") against the start of s. Returns the rest of s
// on a match; sets bad for a malformed chunk.
bool MatchChunk(std::string_view chunk, std::string_view s, std::string_view& rest, bool& bad) {
  bool failed = false;  // keep scanning after a mismatch so malformed patterns are still found
  size_t i = 0;
  size_t si = 0;
  while (i < chunk.size()) {
    if (!failed && si >= s.size()) failed = true;
    switch (chunk[i]) {
      case '[': {
        char32_t r = 0;
        if (!failed) r = NextRune(s, si);
        ++i;
        bool negated = false;
        if (i < chunk.size() && chunk[i] == '^') {
          negated = true;
          ++i;
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (i < chunk.size() && chunk[i] == ']' && nrange > 0) {
            ++i;
            break;
          }
          auto lo = GetEsc(chunk, i);
          if (!lo) {
            bad = true;
            return false;
          }
          char32_t hi = *lo;
          if (i < chunk.size() && chunk[i] == '-') {
            ++i;
            auto h = GetEsc(chunk, i);
            if (!h) {
              bad = true;
              return false;
            }
            hi = *h;
          }
          if (*lo <= r && r <= hi) match = true;
          ++nrange;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[si] == '/') failed = true;
          NextRune(s, si);
        }
        ++i;
        break;
      case '\\':
        ++i;
        if (i >= chunk.size()) {
          bad = true;
          return false;
        }
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[i] != s[si]) failed = true;
          ++si;
        }
        ++i;
        break;
    }
  }
  if (failed) return false;
  rest = s.substr(si);
  return true;
}

// Splits off the leading stars and the chunk up to the next unescaped "*" outside a class.
void ScanChunk(std::string_view& pattern, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inrange = true;
    } else if (c == ']') {
      inrange = false;
    } else if (c == '*' && !inrange) {
      break;
    }
  }
  chunk = pattern.substr(0, i);
  pattern.remove_prefix(i);
}

}  // namespace

base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name) {
Pattern:
  while (!pattern.empty()) {
    bool star = false;
    std::string_view chunk;
    ScanChunk(pattern, star, chunk);
    if (star && chunk.empty()) {
      // A trailing star matches the rest unless it holds a separator.
      return name.find('/') == std::string_view::npos;
    }
    std::string_view rest;
    bool bad = false;
    const bool ok = MatchChunk(chunk, name, rest, bad);
    if (bad) return base::Fail(ErrBadPattern);
    // With no star the chunk must match here; a star needs the whole remaining name matched by
    // the last chunk, or a later match to continue from.
    if (ok && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        std::string_view rest2;
        bool bad2 = false;
        const bool ok2 = MatchChunk(chunk, name.substr(i + 1), rest2, bad2);
        if (bad2) return base::Fail(ErrBadPattern);
        if (ok2) {
          if (pattern.empty() && !rest2.empty()) continue;
          name = rest2;
          goto Pattern;
        }
      }
    }
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      ScanChunk(pattern, star, chunk);
      std::string_view ignored;
      bool bad3 = false;
      MatchChunk(chunk, "", ignored, bad3);
      if (bad3) return base::Fail(ErrBadPattern);
    }
    return false;
  }
  return name.empty();
}

bool HasGlobMeta(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }
bool HasWildcard(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

}  // namespace kavel
