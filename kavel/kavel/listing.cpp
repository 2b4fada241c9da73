/*
 * Orders, filters and describes directory entries, and splits a path into its levels. Sorting
 * works in place on a vector, while filtering goes through the DirReader: it lists all entries,
 * matches their names and hands the rejected ones back for removal.
 */
#include "kavel/kavel/listing.h"

#include <algorithm>

#include "kavel/kavel/match.h"
#include "kavel/kavel/vpath.h"

namespace kavel {

void SortFileInfos(std::vector<FileInfo>& entries, DirSortBy key, bool descending) {
  auto by_name = [descending](const FileInfo& a, const FileInfo& b) {
    return descending ? a.Name() > b.Name() : a.Name() < b.Name();
  };
  switch (key) {
    case DirSortDirsFirst:
      std::sort(entries.begin(), entries.end(), [&](const FileInfo& a, const FileInfo& b) {
        // The direction is not applied here, so directories lead in descending order too; it only
        // reverses the names within each group.
        if (a.IsDir() != b.IsDir()) return a.IsDir();
        return by_name(a, b);
      });
      break;
    case DirSortName:
      std::sort(entries.begin(), entries.end(), by_name);
      break;
    case DirSortSize:
      std::sort(entries.begin(), entries.end(), [descending](const FileInfo& a, const FileInfo& b) {
        return descending ? a.Size() > b.Size() : a.Size() < b.Size();
      });
      break;
    case DirSortModTime:
      std::sort(entries.begin(), entries.end(), [descending](const FileInfo& a, const FileInfo& b) {
        return descending ? a.ModTime() > b.ModTime() : a.ModTime() < b.ModTime();
      });
      break;
    default:
      break;
  }
}

namespace {

// A name as a pattern that matches exactly that name.
std::string EscapePattern(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\' || c == '-' || c == '^') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

void FilterDirReaderByGlob(DirReader& reader, std::string_view pattern) {
  if (pattern.empty() || !HasGlobMeta(pattern)) return;
  // Names are gathered first and removed in one call after the loop, so the list is not changed
  // while it is being walked.
  std::vector<std::string> drop;
  for (const FileInfo& fi : reader.ListAll()) {
    auto m = MatchPattern(pattern, fi.Name());
    // RemoveFromList reads each name as a pattern: escape it so it removes only itself.
    if (!m || !*m) drop.push_back(EscapePattern(fi.Name()));
  }
  if (!drop.empty()) reader.RemoveFromList(drop);
}

std::vector<std::string> NestedPaths(std::string_view path) {
  std::string cleaned = CleanSlashPath(path);
  std::string_view s = cleaned;
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::vector<std::string> elems;
  size_t start = 0;
  // Runs at least once: for "/" the stripped text is empty, which yields one empty element and so
  // the single path "/".
  for (;;) {
    const size_t slash = s.find('/', start);
    elems.emplace_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::vector<std::string> out;
  std::string cur;
  for (const std::string& e : elems) {
    cur += '/';
    cur += e;
    out.push_back(cur);
  }
  // Each path is a prefix of the next, so byte order is also shortest first.
  std::sort(out.begin(), out.end());
  return out;
}

std::string InfoTypeToStr(const FileInfo* info) {
  if (info == nullptr) return "unknown";
  const FileMode m = info->Mode();
  if (m & ModeDir) return "dir";
  // Masking with ModeType ignores the setuid, setgid and sticky bits, so ModeSetuid | 0755 is
  // still "file".
  if ((m & ModeType) == 0) return "file";
  if (m & ModeSymlink) return "symlink";
  return "unknown";
}

}  // namespace kavel
