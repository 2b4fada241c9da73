// ReadDir and TreeSize of the object-store file system.
#include <chrono>
#include <unordered_set>

#include "kavel/kavel/cached_dir_reader.h"
#include "kavel/kavel/listing.h"
#include "kavel/kavel/vpath.h"
#include "kavel/objstore/object_fs.h"

namespace kavel::objstore {

using scribbet::SeverityDebug;
using scribbet::SeverityError;
using scribbet::SeverityInfo;

namespace {

// The directory to list and the name pattern of the last element, when the path holds one.
std::pair<std::string, std::string> SplitPattern(std::string_view path) {
  // A path without any of the three pattern characters names a plain directory and goes back
  // unchanged, with an empty pattern.
  if (path.find_first_of("*?[") == std::string_view::npos) return {std::string(path), ""};
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::string pattern = SlashBase(p);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", pattern};
  return {CleanSlashPath(path.substr(0, slash + 1)), pattern};
}

}  // namespace

// The whole listing is held in memory before the reader is handed out, so a failed listing fails
// ReadDir itself and does not surface halfway through reading the entries.
base::Result<DirReaderPtr> ObjectFS::ReadDir(ContextRef ctx, std::string_view path) {
  const Time start = std::chrono::system_clock::now();
  auto [dir, pattern] = SplitPattern(path);
  auto r = ResolvePath(ctx, dir, ResolveAsDir, {PermListDir});
  if (!r) {
    L(SeverityError, "ReadDir", "resolvePath", r.error(), {LKV("name", dir)}, start);
    return base::Fail(r.error());
  }
  const std::string prefix = ListPrefixOf(r->key);
  // Taken before the request goes out, so all prefixes of one S3 listing share a single time that
  // is not later than the answer.
  const Time listed_at = std::chrono::system_clock::now();
  auto items = ListAll(ctx, prefix, true);
  if (!items) {
    Log(SeverityError, d_.dir_svc, "Refresh", "NextPage", items.error(), start, 0, 0, {});
    L(SeverityError, "ReadDir", "ReadDir", items.error(),
      {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)}, start);
    return base::Fail(items.error());
  }
  std::vector<FileInfo> entries;
  std::unordered_set<std::string> dirs;
  for (const auto& item : *items) {
    const std::string name = ExtractObjName(item.name, prefix);
    if (name.empty() || name == "." || name == ".." || name == "/") continue;
    bool is_dir = item.prefix || store_->IsDirObject(item.name, item.info);
    // A directory can turn up twice, as the common prefix "a/" and as a marker object; the first
    // one seen wins. Only directories enter the set, so a file "a" is still listed beside a
    // directory "a".
    if (is_dir && !dirs.insert(name).second) continue;
    if (item.prefix) {
      // S3 gives a prefix the time of the listing; the other stores none.
      entries.push_back(NewFileInfo(name, true, 0, d_.flavor == Flavor::S3 ? listed_at : Time{}));
    } else {
      const int64_t size = is_dir && d_.flavor == Flavor::GCS ? 0 : item.info.size;
      entries.push_back(NewFileInfo(name, is_dir, size, item.info.mtime));
    }
  }
  Log(d_.flavor == Flavor::S3 ? SeverityInfo : SeverityDebug, d_.dir_svc, "Refresh", "done", {}, start, 0, 0,
      {LKV("count", int64_t(entries.size()))});
  auto reader = std::make_unique<CachedDirReader>(d_.dir_svc, LogCallback(), std::move(entries));
  FilterDirReaderByGlob(*reader, pattern);
  // Counted after the pattern was applied, so it can be smaller than the count logged for the
  // refresh.
  const int64_t count = reader->Count();
  L(SeverityDebug, "ReadDir", "return", {},
    {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key), LKV("count", count)}, start, 0, count);
  return DirReaderPtr(std::move(reader));
}

base::Result<int64_t> ObjectFS::TreeSize(ContextRef ctx, std::string_view path) {
  auto r = ResolvePath(ctx, path, ResolveAsDir, {PermListDir});
  if (!r) {
    L(SeverityError, "TreeSize", "resolvePath", r.error(), {LKV("name", path)});
    return base::Fail(r.error());
  }
  if (r->abs != "/") {
    // A file of the same name hides the directory, as Stat reports it.
    auto info = Stat(ctx, path);
    if (!info) {
      L(SeverityError, "TreeSize", "Stat", info.error(), {LKV("name", path)});
      return base::Fail(info.error());
    }
    if (!info->IsDir()) {
      L(SeverityError, "TreeSize", "info.IsDir", ErrNotADirectory, {LKV("name", path)});
      return base::Fail(ErrNotADirectory);
    }
  }
  int64_t total = 0;
  std::string token;
  const std::string prefix = ListPrefixOf(r->key);
  do {
    // Without the delimiter the page holds keys of every depth below the prefix, so no recursion
    // is needed: objects of 10, 0 and 5 bytes in different subdirectories add up to 15. An error
    // on a later page discards the partial sum.
    auto page = store_->List(ctx, prefix, false, 1000, token);
    if (!page) {
      L(SeverityError, "TreeSize", "NextPage", page.error(), {LKV("prefix", prefix)});
      return base::Fail(page.error());
    }
    for (const auto& item : page->items)
      if (item.info.size > 0) total += item.info.size;
    // The empty token both asks for the first page and marks the last one, hence the test at the
    // end of the loop.
    token = std::move(page->next);
  } while (!token.empty());
  L(SeverityDebug, "TreeSize", "sizeCalculated", {},
    {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key), LKV("size", total)}, {}, total);
  return total;
}

}  // namespace kavel::objstore
