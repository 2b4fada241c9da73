#include "nakku/path.h"

#include <sys/stat.h>

#include <string>

#include "nakku/utf8.h"

namespace nakku {
namespace {

// The cleaners guard against a rule set that never settles; the rules settle in one pass.
constexpr int kMaxCleanPasses = 101;

bool IsSlash(char c) {
  return c == '/';
}
bool IsWinSep(char c) {
  return c == '\\' || c == '/';
}

// The lexical cleaning shared by both forms, applied to the part after the volume.
// is_sep tells separators apart; sep is written between elements.
template <typename IsSep>
std::string CleanElements(std::string_view path, IsSep is_sep, char sep) {
  const bool rooted = !path.empty() && is_sep(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n + 1);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back(sep);
    r = dotdot = 1;
  }
  while (r < n) {
    if (is_sep(path[r])) {
      r++;
    } else if (path[r] == '.' && (r + 1 == n || is_sep(path[r + 1]))) {
      r++;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || is_sep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        // Drop the last element written.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) w--;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps the climbs it cannot resolve.
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !is_sep(path[r]); r++) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return out;
}

std::string ToBackslashes(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

bool IsWindowsAbs(std::string_view path) {
  const size_t vol = WindowsVolumeNameLen(path);
  if (vol == 0) return false;
  // A share is absolute by itself; a drive needs its root separator.
  if (path[1] != ':') return true;
  return path.size() > vol && IsWinSep(path[vol]);
}

// True when the first element of a path (up to its first separator) holds a ':', so that it
// would read as a volume.
bool FirstElementHasColon(std::string_view path) {
  for (char c : path) {
    if (IsWinSep(c)) return false;
    if (c == ':') return true;
  }
  return false;
}

bool FoldEqual(std::string_view a, std::string_view b) {
  return a == b || ToLower(a) == ToLower(b);
}

// The folder part of a Windows path, lexically (the path without its last element).
std::string WindowsDir(std::string_view path) {
  const size_t vol = WindowsVolumeNameLen(path);
  size_t i = path.size();
  while (i > vol && !IsWinSep(path[i - 1])) i--;
  // Cleaned as the part after the volume: a rest such as "//host/share/../x" must not read as
  // a volume of its own, which ".." could not climb out of.
  const std::string_view rest = path.substr(vol, i - vol);
  std::string dir = vol == 0 || rest.empty() ? CleanWindowsPath(rest) : CleanElements(rest, IsWinSep, '\\');
  if (dir == "." && vol > 2) return ToBackslashes(path.substr(0, vol));
  return ToBackslashes(path.substr(0, vol)) + dir;
}

// The relative path from base to target, lexically by Windows rules, with volumes and
// elements compared without regard to case; false when none exists.
bool WindowsRel(std::string_view basepath, std::string_view targpath, std::string& rel) {
  const std::string base_vol = ToBackslashes(basepath.substr(0, WindowsVolumeNameLen(basepath)));
  const std::string targ_vol = ToBackslashes(targpath.substr(0, WindowsVolumeNameLen(targpath)));
  std::string base = CleanWindowsPath(basepath);
  std::string targ = CleanWindowsPath(targpath);
  if (FoldEqual(targ, base)) {
    rel = ".";
    return true;
  }
  base = base.substr(base_vol.size());
  targ = targ.substr(targ_vol.size());
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '\\';
  const bool targ_slashed = !targ.empty() && targ[0] == '\\';
  if (base_slashed != targ_slashed || !FoldEqual(base_vol, targ_vol)) return false;
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '\\') bi++;
    while (ti < tl && targ[ti] != '\\') ti++;
    if (!FoldEqual(std::string_view(targ).substr(t0, ti - t0), std::string_view(base).substr(b0, bi - b0)))
      break;
    if (bi < bl) bi++;
    if (ti < tl) ti++;
    b0 = bi;
    t0 = ti;
  }
  if (base.compare(b0, bi - b0, "..") == 0) return false;
  if (b0 != bl) {
    // Base elements are left: climb out of them before going down.
    rel = "..";
    for (size_t i = b0; i < bl; i++)
      if (base[i] == '\\') rel += "\\..";
    if (t0 != tl) rel += "\\" + targ.substr(t0);
    return true;
  }
  rel = targ.substr(t0);
  return true;
}

bool StatPath(std::string_view path, struct stat& st) {
  const std::string p(path);
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

size_t WindowsVolumeNameLen(std::string_view path) {
  const size_t l = path.size();
  if (l < 2) return 0;
  const char c = path[0];
  if (path[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  // A share: two separators, a host name, one separator, a share name.
  if (l >= 5 && IsWinSep(path[0]) && IsWinSep(path[1]) && !IsWinSep(path[2]) && path[2] != '.') {
    for (size_t n = 3; n < l - 1; n++) {
      if (IsWinSep(path[n])) {
        n++;
        if (!IsWinSep(path[n])) {
          if (path[n] == '.') break;
          for (; n < l; n++)
            if (IsWinSep(path[n])) break;
          return n;
        }
        break;
      }
    }
  }
  return 0;
}

std::string CleanWindowsPath(std::string_view path) {
  const size_t vol = WindowsVolumeNameLen(path);
  const std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    // A bare share stays as written; a bare drive means its current folder.
    if (vol > 1 && path[1] != ':') return ToBackslashes(path);
    return std::string(path) + ".";
  }
  std::string cleaned = CleanElements(rest, IsWinSep, '\\');
  if (vol == 0 && FirstElementHasColon(cleaned)) {
    // "a\..\C:\x" must not become the drive path "C:\x".
    cleaned.insert(0, ".\\");
  }
  return ToBackslashes(path.substr(0, vol)) + cleaned;
}

std::string CleanLocalPath(std::string_view path) {
  return CleanElements(path, IsSlash, '/');
}

bool FileExists(std::string_view path) {
  struct stat st;
  return StatPath(path, st) && !S_ISDIR(st.st_mode);
}

bool DirExists(std::string_view path) {
  struct stat st;
  return StatPath(path, st) && S_ISDIR(st.st_mode);
}

base::Result<std::string> BetterPathCleaner(std::string_view path) {
  std::string p(path);
  for (char& c : p)
    if (c == '\\') c = '/';
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  for (int pass = 0; pass < kMaxCleanPasses; pass++) {
    std::string next = CleanLocalPath(p);
    if (next == p) return p;
    p = std::move(next);
  }
  return base::Fail(base::Errorf("path \"{}\" did not settle after {} cleaning passes", std::string(path),
                                 kMaxCleanPasses));
}

base::Result<std::string> BetterFilepathCleaner(std::string_view path) {
  std::string p(path);
  // A path without a volume is put under "\"; one that has its root already keeps it, so a
  // volume-less "\host\share" does not become the share "\\host\share".
  if (!IsWindowsAbs(p) && (p.empty() || !IsWinSep(p[0]))) p.insert(p.begin(), '\\');
  for (int pass = 0; pass < kMaxCleanPasses; pass++) {
    std::string next = CleanWindowsPath(p);
    if (next == p) return p;
    p = std::move(next);
  }
  return base::Fail(base::Errorf("path \"{}\" did not settle after {} cleaning passes", std::string(path),
                                 kMaxCleanPasses));
}

bool IsPathInsideRoot(std::string_view root, std::string_view path) {
  // Without a volume and its root, where either one lies is not known: never "inside".
  if (!IsWindowsAbs(root) || !IsWindowsAbs(path)) return false;
  std::string r = ToLower(CleanWindowsPath(root));
  const std::string p = ToLower(CleanWindowsPath(path));
  if (r == p) return true;
  if (!r.empty() && r.back() == '\\') r.pop_back();
  r.push_back('\\');
  return p.starts_with(r);
}

// True when a character no Windows file name may hold (NUL, or ':' past the volume, which
// could read as a volume again once ".." elements are cleaned away) stands in path.
bool HoldsNameForbiddenChar(std::string_view path) {
  const size_t vol = WindowsVolumeNameLen(path);
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\0' || (i >= vol && path[i] == ':')) return true;
  }
  return false;
}

bool IsSubPath(std::string_view base, std::string_view path) {
  if (!IsWindowsAbs(base) || !IsWindowsAbs(path)) return false;
  // Such a path names no file: never inside.
  if (HoldsNameForbiddenChar(base) || HoldsNameForbiddenChar(path)) return false;
  std::string rel;
  if (!WindowsRel(base, WindowsDir(path), rel)) return false;
  if (rel == ".") return true;
  return !rel.starts_with("..");
}

bool IsLocalPathInsideRoot(std::string_view root, std::string_view path) {
  if (root.empty() || path.empty()) return false;
  std::string r = CleanLocalPath(root);
  const std::string p = CleanLocalPath(path);
  if (r == p) return true;
  if (r.back() == '/') r.pop_back();
  r.push_back('/');
  return p.starts_with(r);
}

}  // namespace nakku
