/*
 * Decides whether an operation on a path is allowed, from a map of paths and patterns to
 * permission codes. CheckPerms finds the one entry that governs a path and compares codes. The
 * helpers choose which path and codes to ask for when writing or opening. Changes to the map take
 * the lock exclusively, checks take it shared.
 */
#include "kavel/kavel/permissions.h"

#include <algorithm>
#include <mutex>

#include "kavel/kavel/errors.h"
#include "kavel/kavel/file.h"
#include "kavel/kavel/match.h"
#include "kavel/kavel/vpath.h"

namespace kavel {

const base::Error& PermError(int code) {
  switch (code) {
    case PermListDir: return ErrPermListDir;
    case PermMakeDir: return ErrPermMakeDir;
    case PermEditDirMeta: return ErrPermEditDirMeta;
    case PermRenameDir: return ErrPermRenameDir;
    case PermDeleteDir: return ErrPermDeleteDir;
    case PermDownload: return ErrPermDownload;
    case PermUpload: return ErrPermUpload;
    case PermOverwrite: return ErrPermOverwrite;
    case PermEditFileMeta: return ErrPermEditFileMeta;
    case PermRenameFile: return ErrPermRenameFile;
    case PermDeleteFile: return ErrPermDeleteFile;
    case PermSymlink: return ErrPermSymlink;
    default: return ErrPermUnknown;
  }
}

// Written out by value, so a new code has to be added here as well as in PermError.
PermList AllPerms() { return {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}; }

void PermChecker::AddPath(std::string_view path, PermList codes) {
  if (path.empty()) return;
  std::unique_lock lock(mu_);
  // Replaces the whole list of an existing path; codes are not merged.
  perms_.insert_or_assign(std::string(path), std::move(codes));
}

void PermChecker::RemovePath(std::string_view path) {
  // The entry for "/" stays, as it is the last one the ancestor walk in CheckPerms can fall back
  // on.
  if (path == "/") return;
  std::unique_lock lock(mu_);
  if (auto it = perms_.find(path); it != perms_.end()) perms_.erase(it);
}

base::Status PermChecker::CheckPerms(std::string_view path, const PermList& codes) {
  // Held until the return, because granted points into the map.
  std::shared_lock lock(mu_);
  const PermList* granted = nullptr;
  // Pattern keys decide first; a malformed pattern is no match.
  for (const auto& [key, list] : perms_) {
    // Only "*" and "?" make a key a pattern; a key such as "/[ab]" is looked up as a literal path.
    if (!HasWildcard(key)) continue;
    auto m = MatchPattern(key, path);
    if (m && *m) {
      // The first matching pattern in map order decides alone, even when a literal entry for the
      // same path grants more.
      granted = &list;
      break;
    }
  }
  if (granted == nullptr) {
    // The nearest entry: the path itself, then each ancestor up to "/".
    std::string cur(path);
    for (;;) {
      if (auto it = perms_.find(cur); it != perms_.end()) {
        granted = &it->second;
        break;
      }
      // Tested after the lookup, so an entry for "/" itself is still tried.
      if (cur == "/" || cur == "." || cur.empty()) break;
      cur = SlashDir(cur);
    }
  }
  // The first code not granted picks the error. Without a governing entry any code fails, while an
  // empty code list passes.
  for (int code : codes) {
    if (granted != nullptr && std::find(granted->begin(), granted->end(), code) != granted->end()) continue;
    return base::Fail(PermError(code));
  }
  return base::Ok();
}

std::string PermContainerOf(std::string_view path) {
  if (path.empty() || path == ".") return "/";
  std::string p(path);
  // Anchors relative paths at the root, so "a/b" is judged by "/a".
  if (p.front() != '/') p.insert(p.begin(), '/');
  return SlashDir(CleanSlashPath(p));
}

base::Status PermChecker::CheckPermsForContainer(std::string_view path, const PermList& codes) {
  return CheckPerms(PermContainerOf(path), codes);
}

PermissionCheckerPtr NewPermChecker(const std::map<std::string, PermList>& perms) {
  return std::make_shared<PermChecker>(perms);
}

}  // namespace kavel

namespace kavel {

base::Status CheckWriteTarget(PermissionChecker& perms, std::string_view target, bool is_dir, bool replaces_file) {
  // A new directory is judged by its container, a file by its own path.
  if (is_dir) return perms.CheckPermsForContainer(target, {PermMakeDir});
  if (replaces_file) return perms.CheckPerms(target, {PermUpload, PermOverwrite});
  return perms.CheckPerms(target, {PermUpload});
}

}  // namespace kavel

namespace kavel {

PermList OpenFilePerms(int flags) {
  PermList codes;
  auto add = [&](int c) {
    // Skips duplicates: OpenCreate with OpenWriteOnly asks for PermUpload once.
    if (std::find(codes.begin(), codes.end(), c) == codes.end()) codes.push_back(c);
  };
  if (flags & OpenCreate) add(PermUpload);
  switch (flags & OpenAccessMask) {
    case OpenReadOnly:
      add(PermDownload);
      break;
    case OpenWriteOnly:
      add(PermUpload);
      break;
    default:
      add(PermDownload);
      add(PermUpload);
  }
  return codes;
}

}  // namespace kavel
