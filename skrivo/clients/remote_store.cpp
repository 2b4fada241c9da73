/*
 * Walks and globs a remote tree with no more than the store's Stat, Lstat and ReadDir, and keeps
 * no state between calls. WalkRemote visits the root itself and leaves what lies below to
 * WalkBelow, which recurses and passes a visitor's false up through every level. GlobRemote
 * resolves the folder part of a pattern first, by calling itself while that part has wildcards,
 * and GlobIn then matches the last element in each folder found.
 */
#include "skrivo/clients/remote_store.h"

#include <algorithm>

#include "nakku/glob.h"
#include "skrivo/clients/paths.h"

namespace skrivo::clients {
namespace {

// Returns false when the visitor stopped the walk.
bool WalkBelow(RemoteStore& store, const std::string& dir,
               const std::function<bool(const WalkStep&)>& visit) {
  auto entries = store.ReadDir(dir);
  // The folder has already been visited with its info, so a failed listing gives it a second
  // visit, with blank info and the error. If the visitor returns true, the walk goes on with the
  // siblings.
  if (!entries) return visit(WalkStep{dir, {}, entries.error()});
  for (const RemoteEntry& e : *entries) {
    WalkStep step{JoinSlash(dir, e.name), e, {}};
    if (!visit(step)) return false;
    if (e.is_dir && !WalkBelow(store, step.path, visit)) return false;
  }
  return true;
}

base::Result<std::vector<std::string>> GlobIn(RemoteStore& store, const std::string& dir,
                                              const std::string& pattern) {
  std::vector<std::string> out;
  // Check the pattern even when there is nothing to match it against.
  RETURN_IF_ERROR(nakku::MatchPattern(pattern, "", true));
  auto st = store.Stat(dir);
  // A missing folder or a plain file gives no matches rather than an error, and so does a failed
  // listing below.
  if (!st || !st->is_dir) return out;
  auto entries = store.ReadDir(dir);
  if (!entries) return out;
  std::vector<std::string> names;
  for (const RemoteEntry& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    ASSIGN_OR_RETURN(bool hit, nakku::MatchPattern(pattern, n, true));
    if (hit) out.push_back(JoinSlash(dir, n));
  }
  return out;
}

}  // namespace

void WalkRemote(RemoteStore& store, const std::string& root,
                const std::function<bool(const WalkStep&)>& visit) {
  auto info = store.Lstat(root);
  if (!info) {
    visit(WalkStep{root, {}, info.error()});
    return;
  }
  if (!visit(WalkStep{root, *info, {}})) return;
  if (info->is_dir) WalkBelow(store, root, visit);
}

base::Result<std::vector<std::string>> GlobRemote(RemoteStore& store, const std::string& pattern) {
  if (!nakku::HasGlobMeta(pattern)) {
    if (store.Lstat(pattern)) return std::vector<std::string>{pattern};
    return std::vector<std::string>{};
  }
  auto [dir, file] = SplitSlash(pattern);
  dir = CleanSlashDir(dir);
  if (!nakku::HasGlobMeta(dir)) return GlobIn(store, dir, file);
  // Without this check a folder part equal to the whole pattern would recurse forever.
  if (dir == pattern) return base::Fail(nakku::ErrBadPattern);
  ASSIGN_OR_RETURN(auto dirs, GlobRemote(store, dir));
  std::vector<std::string> out;
  for (const std::string& d : dirs) {
    ASSIGN_OR_RETURN(auto m, GlobIn(store, d, file));
    out.insert(out.end(), m.begin(), m.end());
  }
  return out;
}

}  // namespace skrivo::clients
