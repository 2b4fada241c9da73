// A depth-first walk of a local folder tree: names in byte order within each folder, a
// folder's own entry before its contents, links neither followed nor entered. The reading
// sits behind a small interface so tests can make a folder fail.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace skrivo::api::files {

class TreeReader {
 public:
  virtual ~TreeReader() = default;
  virtual base::Result<struct stat> Lstat(const std::string& path) const = 0;
  // The names in a folder, without "." and "..", in any order.
  virtual base::Result<std::vector<std::string>> ReadNames(const std::string& dir) const = 0;
};

// The local file system.
const TreeReader& LocalTreeReader();

// Visits root and everything below it. The first failure (root or an entry that cannot be
// queried, a folder that cannot be read) stops the walk and is returned.
base::Status WalkTree(const TreeReader& reader, const std::string& root,
                      const std::function<void(const std::string& path, const struct stat& st)>& visit);

}  // namespace skrivo::api::files
