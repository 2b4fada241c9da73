// Small listing helpers every back-end shares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kavel/kavel/dir_reader.h"
#include "kavel/kavel/file_info.h"

namespace kavel {

// In-place, not stable. Key 0: directories before non-directories in both directions, names
// decide within each group; 1 name (byte-wise), 2 size, 3 modification time; any other key
// leaves the list unchanged.
void SortFileInfos(std::vector<FileInfo>& entries, DirSortBy key, bool descending);

// Removes every entry whose name does not match the pattern; nothing happens for an empty
// pattern or one without "*", "?" and "[". A malformed pattern removes every entry.
void FilterDirReaderByGlob(DirReader& reader, std::string_view pattern);

// The absolute paths of every level of a slash path, shortest first ("/a/b" -> "/a", "/a/b";
// "/" -> "/").
std::vector<std::string> NestedPaths(std::string_view path);

// "dir", "file", "symlink" or "unknown" (also for no entry).
std::string InfoTypeToStr(const FileInfo* info);
inline std::string InfoTypeToStr(const std::optional<FileInfo>& info) {
  return InfoTypeToStr(info ? &*info : nullptr);
}

}  // namespace kavel
