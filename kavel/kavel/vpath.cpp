/*
 * Cleans, splits and joins slash paths purely as text. CleanSlashPath does the real work in one
 * pass over the input, and the directory, join and normalise helpers prepare a string and hand it
 * over.
 */
#include "kavel/kavel/vpath.h"

namespace kavel {

std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out index where ".." may no longer backtrack
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The "." branch has already taken a dot at the very end, so the test above can read path[r
      // + 1].
      r += 2;
      if (out.size() > dotdot) {
        // Cuts back to the slash before the last element: with "/a/b" in out, w goes from 3 to 2
        // and "/a" remains.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A kept ".." moves the limit, so a later ".." is appended and cannot erase it: "../.."
        // stays whole.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  // Elements may cancel out entirely, as in "a/..".
  if (out.empty()) return ".";
  return out;
}

std::string SlashDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  // The slash is kept so that "/a" yields "/" and not an empty string, which would clean to ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return CleanSlashPath(dir);
}

std::string SlashBase(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

std::string SlashJoin(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanSlashPath(b);
  if (b.empty()) return CleanSlashPath(a);
  std::string s(a);
  s.push_back('/');
  s.append(b);
  return CleanSlashPath(s);
}

}  // namespace kavel

namespace kavel {

std::string NormaliseVirtualPath(std::string_view path) {
  std::string p(path);
  // Rooting before cleaning stops ".." from climbing: "../x" becomes "/../x" and then "/x".
  if (p.empty() || p[0] != '/') p = "/" + p;
  std::string out = CleanSlashPath(p);
  if (out == "." || out == ".." || out.empty()) return "/";
  return out;
}

}  // namespace kavel
