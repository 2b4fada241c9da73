/*
 * Parses lenient version texts, orders them, and uses both to decide whether a stored data layout
 * can be read. The parser moves one position from left to right through small readers, each of
 * which leaves it at the first character it did not take. A text counts as a version only when
 * that position ends at the end of the text. Comparison goes from the major number down to the
 * pre-release identifiers and stops at the first difference.
 */
#include "ostrel/version.h"

#include <charconv>
#include <vector>

namespace ostrel {

namespace {

bool IsIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a run of digits at pos into out.
bool ReadNumber(std::string_view s, std::size_t& pos, uint64_t& out) {
  std::size_t start = pos;
  while (pos < s.size() && IsDigit(s[pos])) ++pos;
  // No digit at all is a failure, which is how "6." and "six" are refused.
  if (pos == start) return false;
  auto [ptr, ec] = std::from_chars(s.data() + start, s.data() + pos, out);
  // A number above the uint64_t range sets ec, so it fails instead of wrapping.
  return ec == std::errc() && ptr == s.data() + pos;
}

// Dot-separated non-empty identifiers up to the end or stop.
bool ReadIdentifiers(std::string_view s, std::size_t& pos, char stop, std::string& out) {
  std::size_t start = pos;
  // True at the start and after each dot, so a leading, doubled or trailing dot fails, as does an
  // empty text.
  bool need_char = true;
  while (pos < s.size() && s[pos] != stop) {
    char c = s[pos];
    if (c == '.') {
      if (need_char) return false;
      need_char = true;
    } else if (IsIdentChar(c)) {
      need_char = false;
    } else {
      return false;
    }
    ++pos;
  }
  if (need_char) return false;
  // The stop character stays unread for the caller, and out changes only on success.
  out.assign(s.substr(start, pos - start));
  return true;
}

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the last character so that the final part is pushed too. The parts are
  // views into s and must not outlive it.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '.') {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return !s.empty();
}

int ComparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = Split(a), pb = Split(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = AllDigits(pa[i]), nb = AllDigits(pb[i]);
    if (na && nb) {
      // Numeric identifiers compare as numbers: by length once leading zeros are gone.
      std::string_view x = pa[i].substr(std::min(pa[i].find_first_not_of('0'), pa[i].size()));
      // For all zeros find_first_not_of returns npos; the cap at size() makes the rest empty
      // rather than letting substr throw.
      std::string_view y = pb[i].substr(std::min(pb[i].find_first_not_of('0'), pb[i].size()));
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      // With equal lengths, text order is numeric order; "2" against "11" was already settled by
      // length.
      if (x != y) return x < y ? -1 : 1;
    } else if (na != nb) {
      // A numeric identifier ranks below an alphanumeric one.
      return na ? -1 : 1;
    } else if (pa[i] != pb[i]) {
      return pa[i] < pb[i] ? -1 : 1;
    }
  }
  // All shared identifiers are equal, so the longer list wins: "alpha" is below "alpha.1".
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

std::optional<SemVer> ParseSemVer(std::string_view s) {
  SemVer v;
  std::size_t pos = 0;
  if (pos < s.size() && s[pos] == 'v') ++pos;
  if (!ReadNumber(s, pos, v.major)) return std::nullopt;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    if (!ReadNumber(s, pos, v.minor)) return std::nullopt;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      if (!ReadNumber(s, pos, v.patch)) return std::nullopt;
    }
  }
  if (pos < s.size() && s[pos] == '-') {
    ++pos;
    if (!ReadIdentifiers(s, pos, '+', v.prerelease)) return std::nullopt;
  }
  if (pos < s.size() && s[pos] == '+') {
    ++pos;
    if (!ReadIdentifiers(s, pos, '\0', v.build)) return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  return ComparePrerelease(a.prerelease, b.prerelease);
}

bool IsDataLayoutVersionCompatible(std::string_view text) {
  if (text.empty()) return false;
  auto v = ParseSemVer(text);
  if (!v) return false;
  // The bounds are parsed once and dereferenced unchecked, so both constants must remain
  // parseable.
  static const SemVer lo = *ParseSemVer(kDataLayoutVersionMin);
  static const SemVer hi = *ParseSemVer(kDataLayoutVersionMax);
  return CompareSemVer(*v, lo) >= 0 && CompareSemVer(*v, hi) <= 0;
}

}  // namespace ostrel
