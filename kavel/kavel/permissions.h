// Per-path permission test: virtual paths (and path patterns) map to lists of granted codes; a
// path without an entry inherits the list of its nearest ancestor that has one.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavel {

// Permission codes.
enum Perm : int {
  PermListDir = 0,       // list a directory (also stat an entry)
  PermMakeDir = 1,
  PermEditDirMeta = 2,   // mode, owner, times of a directory
  PermRenameDir = 3,
  PermDeleteDir = 4,
  PermDownload = 5,      // get / read a file
  PermUpload = 6,        // put / create / write a file
  PermOverwrite = 7,     // overwrite or append to a file
  PermEditFileMeta = 8,
  PermRenameFile = 9,
  PermDeleteFile = 10,
  PermSymlink = 11,
};

using PermList = std::vector<int>;

// The "permission denied" error of a code (ErrPermUnknown outside 0..11).
const base::Error& PermError(int code);

// All twelve codes, 0 to 11.
PermList AllPerms();

class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  // Sets the list of a path, replacing any earlier one; an empty path is ignored.
  virtual void AddPath(std::string_view path, PermList codes) = 0;
  // Success, or the error of the first requested code that is not granted.
  virtual base::Status CheckPerms(std::string_view path, const PermList& codes) = 0;
  // CheckPerms on the directory that holds the path ("" and "." give "/").
  virtual base::Status CheckPermsForContainer(std::string_view path, const PermList& codes) = 0;
  // Deletes the path's entry; "/" is never removed.
  virtual void RemovePath(std::string_view path) = 0;
};

using PermissionCheckerPtr = std::shared_ptr<PermissionChecker>;

// The checker every back-end uses. Keys are cleaned absolute virtual paths, or patterns holding
// "*" or "?" matched against the whole path (a matching pattern beats an exact entry).
class PermChecker : public PermissionChecker {
 public:
  PermChecker() = default;
  explicit PermChecker(const std::map<std::string, PermList>& perms) : perms_(perms.begin(), perms.end()) {}

  void AddPath(std::string_view path, PermList codes) override;
  base::Status CheckPerms(std::string_view path, const PermList& codes) override;
  base::Status CheckPermsForContainer(std::string_view path, const PermList& codes) override;
  void RemovePath(std::string_view path) override;

 private:
  std::shared_mutex mu_;
  // Ordered, so several matching pattern keys are tried in a fixed (byte-wise) order.
  std::map<std::string, PermList, std::less<>> perms_;
};

// A checker with this table, e.g. NewPermChecker({{"/", AllPerms()}}).
PermissionCheckerPtr NewPermChecker(const std::map<std::string, PermList>& perms);

// The container of a path as CheckPermsForContainer sees it: "" and "." give "/"; otherwise a
// leading "/" is added, the path cleaned and its parent taken.
std::string PermContainerOf(std::string_view path);

}  // namespace kavel

namespace kavel {

// The check a rename, move or import makes on where it writes: the target is written like any
// other new entry. A directory needs code 1 on the target's container; a file needs code 6 on
// the target, and code 7 too when it replaces an existing file.
base::Status CheckWriteTarget(PermissionChecker& perms, std::string_view target, bool is_dir, bool replaces_file);

}  // namespace kavel

namespace kavel {

// The codes an open with these flags asks for: create 6, read-only 5, write-only 6, read-write
// 5 and 6, in that order without repeats (other flag bits add none).
PermList OpenFilePerms(int flags);

}  // namespace kavel
