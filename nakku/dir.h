// Listing a local directory, or the matches of a glob pattern, in one call.
#pragma once

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nakku {

// What the operating system reports for one entry.
struct DirEntry {
  std::string name;  // base name
  int64_t size = 0;
  uint32_t mode = 0;  // st_mode
  std::chrono::system_clock::time_point mtime;
  bool is_dir = false;
  bool is_symlink = false;
};

// The end of a listing: Next has no entries left.
extern const base::Error ErrEndOfListing;

// Reads one open directory in batches; used by one thread.
class BufferedDirReader {
 public:
  // Opens the directory for reading.
  static base::Result<std::unique_ptr<BufferedDirReader>> Open(std::string_view path);
  ~BufferedDirReader();
  BufferedDirReader(const BufferedDirReader&) = delete;
  BufferedDirReader& operator=(const BufferedDirReader&) = delete;

  // Up to n entries ("." and ".." left out, links not followed), or ErrEndOfListing when none
  // are left. Fails with "limit must be greater than 0" when n <= 0.
  base::Result<std::vector<DirEntry>> Next(int n);
  // Closes the handle; an invalid-argument error when none is held.
  base::Status Close();

 private:
  BufferedDirReader(DIR* dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  DIR* dir_;
  std::string path_;
};

// The entries of a directory, read in batches of 1000 and returned in the order the system
// gives them; or, when the input holds "*" or "?", the entries matching the glob pattern in
// sorted order per folder (links followed). The input is cleaned with CleanLocalPath first.
// A path that is not a directory fails with "not a directory: <path>"; other errors of the
// system and ErrBadPattern come back unchanged, and a failed listing returns nothing.
base::Result<std::vector<DirEntry>> BufferedReadDir(std::string_view path_or_glob);

// Describes path (links followed when follow_links) as a DirEntry named by its last element.
base::Result<DirEntry> DescribePath(const std::string& path, bool follow_links);

}  // namespace nakku
