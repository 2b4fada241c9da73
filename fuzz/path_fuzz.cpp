// The path helpers. The input is two paths separated by a NUL byte (a root and a path). Every
// cleaner is idempotent and gives its documented shape; containment answers agree with a plain
// element-by-element model, so a path that climbs out of its root is never taken as inside.
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "nakku/path.h"

using movrit_fuzz::Check;

namespace {

std::vector<std::string> Split(std::string_view p, bool windows) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : p) {
    if (c == '/' || (windows && c == '\\')) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

// The elements of an absolute path after "." and ".." are applied; ".." stops at the root.
std::vector<std::string> Resolve(std::string_view p, bool windows) {
  std::vector<std::string> out;
  for (const auto& e : Split(p, windows)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(e);
  }
  return out;
}

bool IsPrefix(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool AsciiLower(std::string_view s, std::string& out) {
  out.clear();
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    out.push_back(c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c);
  }
  return true;
}

void CheckSlashCleaner(std::string_view p) {
  auto c = nakku::BetterPathCleaner(p);
  Check(c.has_value(), "BetterPathCleaner failed on {:?}", std::string(p));
  const std::string& s = *c;
  Check(s.starts_with("/") && (s == "/" || !s.ends_with("/")), "BetterPathCleaner shape: {:?}", s);
  for (const auto& e : Split(s.substr(1), false)) {
    Check(s == "/" || (!e.empty() && e != "." && e != ".."), "BetterPathCleaner left element {:?} in {:?}", e, s);
  }
  auto again = nakku::BetterPathCleaner(s);
  Check(again && *again == s, "BetterPathCleaner not idempotent: {:?}", s);
  std::string slashed(p);
  for (char& ch : slashed)
    if (ch == '\\') ch = '/';
  Check(Resolve(s, false) == Resolve(slashed, false), "BetterPathCleaner changed where {:?} points", s);
}

void CheckLocal(std::string_view root, std::string_view path) {
  const std::string c = nakku::CleanLocalPath(path);
  Check(nakku::CleanLocalPath(c) == c, "CleanLocalPath not idempotent: {:?}", c);
  if (path.starts_with("/")) {
    Check(c.starts_with("/") && Resolve(c, false) == Resolve(path, false), "CleanLocalPath changed {:?}", c);
  }
  const bool inside = nakku::IsLocalPathInsideRoot(root, path);
  if (root.starts_with("/") && path.starts_with("/")) {
    Check(inside == IsPrefix(Resolve(root, false), Resolve(path, false)),
          "IsLocalPathInsideRoot({:?}, {:?}) answered {}", std::string(root), std::string(path), inside);
  }
  if (inside) {
    Check(!root.empty() && !path.empty(), "empty paths taken as inside");
  }
}

void CheckWindows(std::string_view root, std::string_view path) {
  const std::string c = nakku::CleanWindowsPath(path);
  Check(nakku::CleanWindowsPath(c) == c, "CleanWindowsPath not idempotent: {:?} gives {:?}", std::string(path), c);
  auto b = nakku::BetterFilepathCleaner(path);
  Check(b.has_value(), "BetterFilepathCleaner failed on {:?}", std::string(path));
  auto b2 = nakku::BetterFilepathCleaner(*b);
  Check(b2 && *b2 == *b, "BetterFilepathCleaner not idempotent: {:?}", *b);

  // Containment of drive-rooted paths ("C:\..."), ASCII letter case ignored, against the model.
  std::string lr, lp;
  auto drive_rooted = [](std::string_view s) {
    return s.size() >= 3 && s[1] == ':' && ((s[0] | 0x20) >= 'a' && (s[0] | 0x20) <= 'z') &&
           (s[2] == '\\' || s[2] == '/');
  };
  const bool inside = nakku::IsPathInsideRoot(root, path);
  if (drive_rooted(root) && drive_rooted(path) && AsciiLower(root, lr) && AsciiLower(path, lp)) {
    const bool same_drive = lr[0] == lp[0];
    const bool model = same_drive && IsPrefix(Resolve(lr.substr(2), true), Resolve(lp.substr(2), true));
    Check(inside == model, "IsPathInsideRoot({:?}, {:?}) answered {}", std::string(root), std::string(path), inside);
    // The folder of path inside base: then path itself, when its last element goes down.
    const auto elems = Split(lp.substr(2), true);
    const std::string& last = elems.back();
    if (nakku::IsSubPath(root, path) && last != "." && last != ".." && !last.empty()) {
      Check(model, "IsSubPath({:?}, {:?}) took a path outside its base", std::string(root), std::string(path));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = movrit_fuzz::Text(data, size);
  const size_t nul = in.find('\0');
  const std::string_view root = nul == std::string_view::npos ? std::string_view() : in.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? in : in.substr(nul + 1);
  CheckSlashCleaner(path);
  CheckLocal(root, path);
  CheckWindows(root, path);
  return 0;
}
