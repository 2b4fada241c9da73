/*
 * Queries and visits the root itself in WalkTree, then lets WalkBelow list, sort and recurse. An
 * error at any depth passes up unchanged through each level, so the visits made before it are not
 * undone.
 */
#include "skrivo/api/files/tree_walk.h"

#include <algorithm>

#include "nakku/dir.h"
#include "skrivo/api/local/local_files.h"

namespace skrivo::api::files {
namespace {

class LocalReader final : public TreeReader {
 public:
  base::Result<struct stat> Lstat(const std::string& path) const override {
    return local::StatPath(path, false);
  }
  base::Result<std::vector<std::string>> ReadNames(const std::string& dir) const override {
    auto reader = nakku::BufferedDirReader::Open(dir);
    if (!reader) return base::Fail(reader.error());
    std::vector<std::string> names;
    while (true) {
      auto batch = (*reader)->Next(1000);
      if (!batch) {
        // The end of the listing arrives as an error value and must be told apart from a real
        // failure, which drops the names gathered so far.
        if (batch.error().Is(nakku::ErrEndOfListing)) break;
        return base::Fail(batch.error());
      }
      for (nakku::DirEntry& e : *batch) names.push_back(std::move(e.name));
    }
    return names;
  }
};

std::string Join(const std::string& dir, const std::string& name) {
  // Joining "/" and "etc" gives "/etc", not "//etc".
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

base::Status WalkBelow(const TreeReader& reader, const std::string& dir,
                       const std::function<void(const std::string&, const struct stat&)>& visit) {
  auto names = reader.ReadNames(dir);
  if (!names) return base::Fail(names.error());
  // ReadNames promises no order, so the order of visits is settled here.
  std::sort(names->begin(), names->end());
  for (const std::string& name : *names) {
    std::string path = Join(dir, name);
    auto st = reader.Lstat(path);
    if (!st) return base::Fail(st.error());
    visit(path, *st);
    // The mode comes from Lstat, so a link to a parent folder is visited but cannot make the walk
    // loop.
    if (S_ISDIR(st->st_mode)) {
      if (auto below = WalkBelow(reader, path, visit); !below) return below;
    }
  }
  return base::Ok();
}

}  // namespace

const TreeReader& LocalTreeReader() {
  static const LocalReader reader;
  return reader;
}

base::Status WalkTree(const TreeReader& reader, const std::string& root,
                      const std::function<void(const std::string&, const struct stat&)>& visit) {
  auto st = reader.Lstat(root);
  if (!st) return base::Fail(st.error());
  visit(root, *st);
  if (!S_ISDIR(st->st_mode)) return base::Ok();
  return WalkBelow(reader, root, visit);
}

}  // namespace skrivo::api::files
