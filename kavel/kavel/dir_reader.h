// A directory listing held whole in memory: counted, paged, filtered by name patterns, sorted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "kavel/kavel/file_info.h"

namespace kavel {

// Sort keys; other values leave a list unchanged.
enum DirSortBy : int {
  DirSortDirsFirst = 0,  // directories first, then by name
  DirSortName = 1,
  DirSortSize = 2,
  DirSortModTime = 3,
};

// 0 ascending; any other value descending.
enum DirSortDirection : int {
  DirSortAsc = 0,
  DirSortDesc = 1,
};

class DirReader {
 public:
  virtual ~DirReader() = default;

  // Appends entries.
  virtual void AddToList(std::vector<FileInfo> entries) = 0;
  virtual int64_t Count() = 0;
  // A page: an offset below 0 counts as 0, one at or past the end gives an empty page, a count
  // of 0 or less means the rest. The error is always none for the readers of this system.
  virtual base::Result<std::vector<FileInfo>> List(int64_t offset, int64_t count) = 0;
  // The reader's own list; valid until the reader is changed or destroyed.
  virtual const std::vector<FileInfo>& ListAll() = 0;
  // Drops every entry whose name matches one of the slash-path patterns.
  virtual void RemoveFromList(const std::vector<std::string>& patterns) = 0;
  virtual void Sort(DirSortBy key, DirSortDirection direction) = 0;
  virtual std::string SvcName() = 0;
};

using DirReaderPtr = std::unique_ptr<DirReader>;

}  // namespace kavel
