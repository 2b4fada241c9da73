#include "nakku/glob.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "nakku/utf8.h"

namespace nakku {

const base::Error ErrBadPattern("syntax error in pattern");

namespace {

constexpr char kSep = '/';

// One code point at the start of s, or 0xFFFD for one byte that is not valid UTF-8.
size_t DecodeRune(std::string_view s, char32_t& r) {
  const size_t n = nakku::DecodeRune(s, 0, r);
  if (n == 0) {
    r = 0xFFFD;
    return 1;
  }
  return n;
}

// Splits off the leading stars and the chunk up to the next star outside a class.
void ScanChunk(std::string_view& pattern, bool esc, bool& star, std::string_view& chunk) {
  star = false;
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inrange = false;
  size_t i = 0;
  for (; i < pattern.size(); i++) {
    const char c = pattern[i];
    if (c == '\\' && esc) {
      if (i + 1 < pattern.size()) i++;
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

// One character of a class, honouring the escape.
bool GetClassChar(std::string_view& chunk, bool esc, char32_t& r) {
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return false;
  if (chunk[0] == '\\' && esc) {
    chunk.remove_prefix(1);
    if (chunk.empty()) return false;
  }
  const size_t n = DecodeRune(chunk, r);
  if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(chunk[0]) >= 0x80) return false;
  chunk.remove_prefix(n);
  return !chunk.empty();
}

// Matches chunk at the start of s. After a mismatch the rest of the chunk is still walked so
// that a malformed pattern is reported whatever the name.
base::Result<bool> MatchChunk(std::string_view chunk, std::string_view s, bool esc, std::string_view& rest) {
  bool failed = false;
  while (!chunk.empty()) {
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) s.remove_prefix(DecodeRune(s, r));
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool match = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          char32_t lo, hi;
          if (!GetClassChar(chunk, esc, lo)) return base::Fail(ErrBadPattern);
          hi = lo;
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            if (!GetClassChar(chunk, esc, hi)) return base::Fail(ErrBadPattern);
          }
          if (lo <= r && r <= hi) match = true;
          nrange++;
        }
        if (match == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          if (s[0] == kSep) failed = true;
          char32_t r;
          s.remove_prefix(DecodeRune(s, r));
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        if (esc) {
          chunk.remove_prefix(1);
          if (chunk.empty()) return base::Fail(ErrBadPattern);
        }
        [[fallthrough]];
      default:
        if (!failed) {
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return false;
  rest = s;
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == kSep) return dir + name;
  return dir + kSep + name;
}

// Appends the sorted entries of dir that match pattern; an unreadable dir adds nothing.
base::Status GlobDir(const std::string& dir, std::string_view pattern, std::vector<std::string>& matches) {
  if (!IsDirectory(dir)) return base::Ok();
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return base::Ok();
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    ASSIGN_OR_RETURN(bool ok, MatchPattern(pattern, n));
    if (ok) matches.push_back(JoinPath(dir, n));
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> GlobDepth(std::string_view pattern, int depth) {
  // Every pattern is checked whole first, so a malformed one fails even without folders.
  RETURN_IF_ERROR(MatchPattern(pattern, ""));
  std::vector<std::string> matches;
  if (!HasGlobMeta(pattern)) {
    struct stat st;
    const std::string p(pattern);
    if (::lstat(p.c_str(), &st) == 0) matches.push_back(p);
    return matches;
  }
  const size_t slash = pattern.rfind(kSep);
  // The folder part without its trailing separator ("." when there is none, "/" stays).
  std::string dir(1, '.');
  if (slash == 0) {
    dir.assign(1, kSep);
  } else if (slash != std::string_view::npos) {
    dir.assign(pattern.data(), slash);
  }
  const std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  if (!HasGlobMeta(dir)) {
    RETURN_IF_ERROR(GlobDir(dir, file, matches));
    return matches;
  }
  // A pattern whose folder part is the pattern itself would never end.
  if (dir == pattern || depth > 10000) return base::Fail(ErrBadPattern);
  ASSIGN_OR_RETURN(auto dirs, GlobDepth(dir, depth + 1));
  for (const auto& d : dirs) RETURN_IF_ERROR(GlobDir(d, file, matches));
  return matches;
}

}  // namespace

base::Result<bool> MatchPattern(std::string_view pattern, std::string_view name, bool backslash_escapes) {
  const bool esc = backslash_escapes;
  while (!pattern.empty()) {
    bool star;
    std::string_view chunk;
    ScanChunk(pattern, esc, star, chunk);
    if (star && chunk.empty()) {
      // A trailing star takes the rest of the element.
      return name.find(kSep) == std::string_view::npos;
    }
    std::string_view rest;
    auto m = MatchChunk(chunk, name, esc, rest);
    // The last chunk must use up the name; otherwise the star may still skip ahead.
    if (m && *m && (rest.empty() || !pattern.empty())) {
      name = rest;
      continue;
    }
    if (!m) return m;
    bool advanced = false;
    if (star) {
      for (size_t i = 0; i < name.size() && name[i] != kSep; i++) {
        auto m2 = MatchChunk(chunk, name.substr(i + 1), esc, rest);
        if (!m2) return m2;
        if (*m2) {
          if (pattern.empty() && !rest.empty()) continue;
          name = rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match: the rest of the pattern must still be well formed.
    while (!pattern.empty()) {
      ScanChunk(pattern, esc, star, chunk);
      RETURN_IF_ERROR(MatchChunk(chunk, "", esc, rest));
    }
    return false;
  }
  return name.empty();
}

bool HasGlobMeta(std::string_view path) {
  return path.find_first_of("*?[") != std::string_view::npos;
}

base::Result<std::vector<std::string>> Glob(std::string_view pattern) {
  return GlobDepth(pattern, 0);
}

}  // namespace nakku
