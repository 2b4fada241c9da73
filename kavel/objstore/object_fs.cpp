/*
 * Presents a flat object store as a tree: a directory is either a marker object or merely a prefix
 * below which some object lies. A path becomes absolute, then gets the bucket path in front, then
 * turns into a key without a leading slash. ResolvePath settles key and kind for Stat and the
 * calls that create or remove, which then act through store_; the dialect's flavor selects the
 * differences between S3, GCS and Azure. recent_dirs_ briefly remembers existing directories to
 * save requests, so removals must drop entries from it before they delete.
 */
#include "kavel/objstore/object_fs.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "kavel/kavel/listing.h"
#include "kavel/kavel/vpath.h"
#include "nakku/utf8.h"

namespace kavel::objstore {

using scribbet::SeverityDebug;
using scribbet::SeverityError;
using scribbet::SeverityTrace;

namespace {

// With bracket false, a '[' counts as an ordinary character of the name.
bool HasWildcard(std::string_view p, bool bracket) {
  return p.find_first_of(bracket ? "*?[" : "*?") != std::string_view::npos;
}

}  // namespace

// "/a/b.txt" becomes "a/b.txt" and "/" becomes "". A trailing slash is kept.
std::string FileKeyOf(std::string_view remote) {
  while (!remote.empty() && remote.front() == '/') remote.remove_prefix(1);
  return std::string(remote);
}

// "/a/b" becomes "a/b/". The closing slash separates a directory's key from a file's of the same
// name; the root is "/".
std::string DirKeyOf(std::string_view remote) {
  std::string t(nakku::TrimAscii(remote, "/"));
  return t.empty() ? "/" : t + "/";
}

// Keys carry no leading slash, so "/" as a prefix would miss them; the empty prefix covers the
// whole bucket.
std::string ListPrefixOf(std::string_view dir_key) {
  return dir_key == "/" ? "" : std::string(dir_key);
}

// The last element of a listed key: "docs/a/" under "docs/" gives "a". The directory's own marker
// equals the prefix and gives "", so callers can tell it from a child. Keys of slashes alone give
// "." for "/" and "/" for "//".
std::string ExtractObjName(std::string_view key, std::string_view prefix) {
  if (key == prefix) return "";
  if (!key.empty() && key.back() == '/') key.remove_suffix(1);
  if (key.empty()) return ".";
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  if (key.empty()) return "/";
  const size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

std::string MediaTypeOf(std::string_view path) {
  // Built once, on the first call. If the file cannot be read the table stays empty and every
  // lookup gives "".
  static const std::unordered_map<std::string, std::string> table = [] {
    std::unordered_map<std::string, std::string> t;
    std::ifstream in("/etc/mime.types");
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream words(line);
      std::string type, ext;
      // A line "image/jpeg jpeg jpg" maps both extensions to image/jpeg. emplace keeps the first
      // type when an extension is listed again.
      words >> type;
      while (words >> ext) t.emplace(ext, type);
    }
    return t;
  }();
  const std::string base = SlashBase(path);
  const size_t dot = base.rfind('.');
  // "a.tar.gz" is looked up as "gz"; "name" and "name." have no extension and give "".
  if (dot == std::string::npos || dot + 1 >= base.size()) return "";
  auto it = table.find(nakku::AsciiLower(std::string_view(base).substr(dot + 1)));
  return it == table.end() ? "" : it->second;
}

namespace {
constexpr auto kRecentDirWindow = std::chrono::seconds(2);
}  // namespace

// True only within two seconds of the last Add; an older entry is erased on the way. False means
// unknown, not absent. A removal by another client can go unnoticed for the length of the window.
bool RecentDirs::Has(const std::string& dir_key) {
  std::lock_guard lock(mu_);
  auto it = seen_.find(dir_key);
  if (it == seen_.end()) return false;
  if (std::chrono::steady_clock::now() - it->second < kRecentDirWindow) return true;
  seen_.erase(it);
  return false;
}

void RecentDirs::Add(const std::string& dir_key) {
  std::lock_guard lock(mu_);
  // Bounds the memory. Dropping everything costs only extra requests, as the entries merely save
  // lookups.
  if (seen_.size() > 4096) seen_.clear();
  seen_[dir_key] = std::chrono::steady_clock::now();
}

// Drops a directory and all those below it, since removing it can make them vanish too.
void RecentDirs::Forget(const std::string& dir_key) {
  std::lock_guard lock(mu_);
  // Other keys do not begin with "/", so the prefix loop below would miss them for the root.
  if (dir_key == "/") {
    seen_.clear();
    return;
  }
  // The map is sorted, so matching keys are neighbours: "a/" removes "a/" and "a/b/" and stops at
  // "ab/", which the closing slash keeps apart.
  for (auto it = seen_.lower_bound(dir_key); it != seen_.end() && it->first.starts_with(dir_key);)
    it = seen_.erase(it);
}

ObjectFS::ObjectFS(Dialect dialect, PermissionCheckerPtr perms, std::string bucket_path,
                   std::unique_ptr<Store> store)
    : d_(std::move(dialect)),
      perms_(std::move(perms)),
      bucket_path_(std::move(bucket_path)),
      store_(std::move(store)) {}

ObjectFS::~ObjectFS() {
  // Runs while store_ and the other members still exist; they are destroyed only after this body.
  transfers_.Shutdown();
}

void ObjectFS::L(scribbet::Severity sev, std::string_view op, std::string_view step, const base::Error& err,
                 std::initializer_list<LogKV> kvs, Time start, int64_t br, int64_t bw) {
  Log(sev, d_.svc, op, step, err, start, br, bw, kvs);
}

// Relative paths start at the root, so "a/b" and "/a/b" give the same result. The slash goes in
// front before cleaning.
base::Result<std::string> ObjectFS::AbsPathInVFS(std::string_view path) {
  std::string p =
      CleanSlashPath(!path.empty() && path.front() == '/' ? std::string(path) : "/" + std::string(path));
  if (p == "." || p == ".." || p.empty()) p = "/";
  return p;
}

// Refused on GCS; the other flavors get the absolute path.
base::Result<std::string> ObjectFS::RelPath(std::string_view path) {
  if (d_.flavor == Flavor::GCS) return base::Fail(ErrNotSupportedByVFS);
  return AbsPathInVFS(path);
}

// Puts the bucket path in front: "/base" and "/a" give "/base/a". The result begins with a slash,
// which FileKeyOf and DirKeyOf take off again.
std::string ObjectFS::RemotePath(std::string_view abs) const {
  std::string p = bucket_path_.empty() ? std::string(abs) : SlashJoin(bucket_path_, abs);
  if (p.empty() || p.front() != '/') p = "/" + p;
  return p;
}

base::Result<std::string> ObjectFS::AbsPathInTargetFS(std::string_view path) {
  ASSIGN_OR_RETURN(std::string abs, AbsPathInVFS(path));
  return store_->Url(RemotePath(abs));
}

base::Result<std::string> ObjectFS::AbsPath(std::string_view path) {
  return AbsPathInTargetFS(path);
}

FileInfo ObjectFS::DirInfo(std::string name) const {
  // S3 answers with the time of the call; the other stores have no time for a directory.
  return NewFileInfo(std::move(name), true, 0,
                     d_.flavor == Flavor::S3 ? std::chrono::system_clock::now() : Time{});
}

// Looks in order of cost and precedence: the root without a request, the recent directories, a
// Head of the key that kind asks for, for ResolveAny also a Head of the directory key, and last a
// listing for a directory without a marker. A not-exist error means that none of these matched;
// other errors leave the question open, and callers must keep the two apart.
base::Result<Resolved> ObjectFS::ResolvePath(ContextRef ctx, std::string_view path, ResolveKind kind,
                                             const PermList& codes) {
  Resolved r;
  ASSIGN_OR_RETURN(r.abs, AbsPathInVFS(path));
  // Callers that have already checked the containing directory pass no codes and skip this.
  if (!codes.empty()) {
    if (auto st = perms_->CheckPerms(r.abs, codes); !st) {
      L(SeverityError, "resolvePath", "CheckPerms", st.error(), {LKV("posixAbsPath", r.abs)});
      return base::Fail(st.error());
    }
  }
  r.remote = RemotePath(r.abs);
  // S3 reports the name as the caller wrote it, the other flavors the absolute path.
  const std::string name = d_.flavor == Flavor::S3 ? std::string(path) : r.abs;
  // The root counts as an existing directory without asking the store, even when the bucket is
  // empty.
  if (r.abs == "/") {
    if (kind == ResolveAsFile) {
      r.key = FileKeyOf(r.remote);
      L(SeverityError, "resolvePath", "ResolveAsFile", ErrNotAFile, {LKV("posixAbsPath", r.abs)});
      return base::Fail(ErrNotAFile);
    }
    r.key = DirKeyOf(r.remote);
    r.info = DirInfo(name);
    return r;
  }
  const std::string file_key = FileKeyOf(r.remote), dir_key = DirKeyOf(r.remote);
  r.key = kind == ResolveAsDir ? dir_key : file_key;
  // Only for ResolveAsDir: with ResolveAny an object of the same name comes first, and a
  // remembered directory would hide it.
  if (kind == ResolveAsDir && recent_dirs_.Has(dir_key)) {
    r.info = DirInfo(name);
    return r;
  }
  auto head = store_->Head(ctx, r.key);
  // Only a not-exist answer lets the search go on. Taking a network failure for absence would let
  // Mkdir write a marker and Rmdir report success.
  if (!head && !IsNotExist(head.error())) {
    L(SeverityError, "resolvePath", "HeadObject", head.error(), {LKV(d_.path_key, r.key)});
    return base::Fail(head.error());
  }
  // For "a/b" the object "a/b" was tried first, so it wins over a marker "a/b/".
  if (!head && kind == ResolveAny) {
    r.key = dir_key;
    head = store_->Head(ctx, r.key);
    if (!head && !IsNotExist(head.error())) {
      L(SeverityError, "resolvePath", "HeadObject", head.error(), {LKV(d_.path_key, r.key)});
      return base::Fail(head.error());
    }
  }
  if (head) {
    const bool is_dir = store_->IsDirObject(r.key, *head);
    if (kind == ResolveAsFile && is_dir) {
      L(SeverityError, "resolvePath", "ResolveAsFile", ErrNotAFile, {LKV(d_.path_key, r.key)});
      return base::Fail(ErrNotAFile);
    }
    // The other flavors go on with such an object, and its info then says it is not a directory.
    if (kind == ResolveAsDir && !is_dir && d_.flavor == Flavor::Azure) {
      L(SeverityError, "resolvePath", "ResolveAsDir", ErrNotADirectory, {LKV(d_.path_key, r.key)});
      return base::Fail(ErrNotADirectory);
    }
    r.info = NewFileInfo(name, is_dir, head->size, head->mtime);
    if (is_dir && r.key == dir_key) recent_dirs_.Add(dir_key);
    return r;
  }
  // A file cannot be implied by other objects, so its absence is final here.
  if (kind == ResolveAsFile) {
    L(SeverityTrace, "resolvePath", "HeadObject", {}, {LKV("comment", head.error().message())});
    return base::Fail(head.error());
  }
  // An implied directory: some object lies below the directory key.
  r.key = dir_key;
  // One item is enough, and without a delimiter it may lie at any depth: "a/b/c.txt" alone makes
  // "a/" exist.
  auto page = store_->List(ctx, ListPrefixOf(dir_key), false, 1, "");
  if (!page) {
    L(IsNotExist(page.error()) ? SeverityTrace : SeverityError, "resolvePath", "ListObjectsV2", page.error(),
      {LKV(d_.path_key, r.key)});
    return base::Fail(page.error());
  }
  if (page->items.empty()) {
    L(SeverityTrace, "resolvePath", "ListObjectsV2", {}, {LKV("comment", "file does not exist")});
    return base::Fail(ErrNotExist);
  }
  r.info = DirInfo(name);
  recent_dirs_.Add(dir_key);
  return r;
}

base::Result<FileInfo> ObjectFS::Stat(ContextRef ctx, std::string_view path) {
  std::string p(path);
  // A name pattern is answered with the directory that holds it.
  if (HasWildcard(SlashBase(p), false)) p = SlashDir(p);
  auto r = ResolvePath(ctx, p, ResolveAny, {PermListDir});
  if (!r) {
    L(IsNotExist(r.error()) ? SeverityDebug : SeverityError, "Stat", "resolvePath", r.error(),
      {LKV("name", p)});
    return base::Fail(r.error());
  }
  L(SeverityDebug, "Stat", "return", {}, {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)});
  return r->info;
}

// There are no symbolic links to tell apart here, so this equals Stat.
base::Result<FileInfo> ObjectFS::Lstat(ContextRef ctx, std::string_view path) {
  return Stat(ctx, path);
}

// Creates one level and does not check that the parent exists. A directory that is already there
// is logged but counts as success, which MkdirAll relies on.
base::Status ObjectFS::Mkdir(ContextRef ctx, std::string_view path) {
  if (auto st = perms_->CheckPermsForContainer(path, {PermMakeDir}); !st) {
    L(SeverityError, "Mkdir", "CheckPermsForContainer", st.error(), {LKV("name", path)});
    return st;
  }
  auto r = ResolvePath(ctx, path, ResolveAsDir, {});
  if (r) {
    L(SeverityError, "Mkdir", "resolvePath", ErrDirExists,
      {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)});
    return base::Ok();
  }
  if (!IsNotExist(r.error())) {
    L(SeverityError, "Mkdir", "resolvePath", r.error(), {LKV("name", path)});
    return base::Fail(r.error());
  }
  ASSIGN_OR_RETURN(std::string abs, AbsPathInVFS(path));
  // The failed lookup returned no key, so the one ResolvePath used is built again.
  const std::string key = DirKeyOf(RemotePath(abs));
  if (auto st = store_->PutDirMarker(ctx, key); !st) {
    L(SeverityError, "Mkdir", "emptyUpload", st.error(), {LKV(d_.path_key, key)});
    return st;
  }
  // Lets lookups of this directory in the next two seconds do without a request.
  recent_dirs_.Add(key);
  L(SeverityDebug, "Mkdir", "created", {}, {LKV("posixAbsPath", abs), LKV(d_.path_key, key)});
  return base::Ok();
}

base::Status ObjectFS::MkdirAll(ContextRef ctx, std::string_view path) {
  if (auto st = perms_->CheckPermsForContainer(path, {PermMakeDir}); !st) {
    L(SeverityError, "MkdirAll", "CheckPermsForContainer", st.error(), {LKV("name", path)});
    return st;
  }
  auto r = ResolvePath(ctx, path, ResolveAsDir, {});
  if (r) {
    L(SeverityError, "MkdirAll", "resolvePath", ErrDirExists,
      {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)});
    return base::Ok();
  }
  if (!IsNotExist(r.error())) return base::Fail(r.error());
  ASSIGN_OR_RETURN(std::string abs, AbsPathInVFS(path));
  // Mkdir checks permissions for each level and accepts those that exist. A failure midway leaves
  // the levels made so far in place.
  for (const std::string& level : NestedPaths(abs)) {
    if (auto st = Mkdir(ctx, level); !st) {
      L(SeverityError, "MkdirAll", "nestedMkdir", st.error(), {LKV("component", level)});
      return st;
    }
  }
  L(SeverityDebug, "MkdirAll", "created", {},
    {LKV("posixAbsPath", abs), LKV(d_.path_key, DirKeyOf(RemotePath(abs)))});
  return base::Ok();
}

// Removes an empty directory; one that does not exist counts as success.
base::Status ObjectFS::Rmdir(ContextRef ctx, std::string_view path) {
  if (auto st = perms_->CheckPermsForContainer(path, {PermDeleteDir}); !st) {
    L(SeverityError, "Rmdir", "CheckPermsForContainer", st.error(), {LKV("name", path)});
    return st;
  }
  auto r = ResolvePath(ctx, path, ResolveAsDir, {});
  if (!r) {
    if (IsNotExist(r.error())) return base::Ok();
    L(SeverityError, "Rmdir", "resolvePath", r.error(), {LKV("name", path)});
    return base::Fail(r.error());
  }
  // Two items decide it: the marker can take up one of them, and the second then shows whether
  // anything else is there.
  auto page = store_->List(ctx, ListPrefixOf(r->key), false, 2, "");
  if (!page) {
    L(SeverityError, "Rmdir", "listObjects", page.error(), {LKV(d_.path_key, r->key)});
    return base::Fail(page.error());
  }
  for (const auto& item : page->items) {
    if (item.name != r->key) {
      L(SeverityError, "Rmdir", "notEmpty", ErrDirNotEmpty,
        {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)});
      return base::Fail(ErrDirNotEmpty);
    }
  }
  // Comes before the delete, so that a lookup after it is not answered from memory.
  recent_dirs_.Forget(r->key);
  // The marker can be gone by now, or the directory may have been known only from recent_dirs_;
  // either way nothing is left to delete.
  if (auto st = store_->Delete(ctx, r->key); !st && !IsNotExist(st.error())) {
    L(SeverityError, "Rmdir", "deleteObject", st.error(),
      {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)});
    return st;
  }
  L(SeverityDebug, "Rmdir", "removed", {}, {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)});
  return base::Ok();
}

// Unlike Rmdir, this fails when the path does not exist. Directories are refused.
base::Status ObjectFS::Remove(ContextRef ctx, std::string_view path) {
  if (auto st = perms_->CheckPermsForContainer(path, {PermDeleteFile}); !st) {
    L(SeverityError, "Remove", "CheckPermsForContainer", st.error(), {LKV("name", path)});
    return st;
  }
  auto r = ResolvePath(ctx, path, ResolveAsFile, {});
  if (!r) {
    L(SeverityError, "Remove", "resolvePath", r.error(), {LKV("name", path)});
    return base::Fail(r.error());
  }
  if (r->info.IsDir()) {
    L(SeverityError, "Remove", "IsDir", ErrNotAFile, {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)});
    return base::Fail(ErrNotAFile);
  }
  // The folder may go with its last object.
  recent_dirs_.Forget(DirKeyOf(SlashDir(r->remote)));
  auto st = store_->Delete(ctx, r->key);
  // Gone between the lookup and the delete: GCS counts that as done, Azure reports it.
  if (!st && !(IsNotExist(st.error()) && d_.flavor != Flavor::Azure)) {
    L(SeverityError, "Remove", "deleteObject", st.error(),
      {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)});
    return st;
  }
  L(SeverityDebug, "Remove", "removed", {}, {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key)});
  return base::Ok();
}

// Gathers the whole listing in memory, in pages of up to 1000; 2500 items need at least three
// requests. If a page fails, the items read before it are dropped and the error is returned.
base::Result<std::vector<ListItem>> ObjectFS::ListAll(ContextRef ctx, const std::string& prefix,
                                                      bool delimited) {
  std::vector<ListItem> all;
  std::string token;
  do {
    ASSIGN_OR_RETURN(ListPage page, store_->List(ctx, prefix, delimited, 1000, token));
    for (auto& item : page.items) all.push_back(std::move(item));
    // The token leads to the next page; an empty one ends the loop.
    token = std::move(page.next);
  } while (!token.empty());
  return all;
}

base::Status ObjectFS::RemoveAll(ContextRef ctx, std::string_view path) {
  if (auto st = perms_->CheckPermsForContainer(path, {PermDeleteDir}); !st) {
    L(SeverityError, "RemoveAll", "CheckPermsForContainer", st.error(), {LKV("name", path)});
    return st;
  }
  auto r = ResolvePath(ctx, path, ResolveAsDir, {});
  if (!r) {
    if (IsNotExist(r.error())) return base::Ok();
    L(SeverityError, "RemoveAll", "resolvePath", r.error(), {LKV("name", path)});
    return base::Fail(r.error());
  }
  // Stat tries the plain key first: if an object "a/b" exists beside "a/b/", this reports a
  // non-directory and nothing is deleted. It also brings in the list permission.
  auto info = Stat(ctx, path);
  if (!info) {
    L(SeverityError, "RemoveAll", "Stat", info.error(), {LKV("name", path)});
    return base::Fail(info.error());
  }
  if (!info->IsDir()) {
    L(SeverityError, "RemoveAll", "info.IsDir", ErrNotADirectory, {LKV("name", path)});
    return base::Fail(ErrNotADirectory);
  }
  recent_dirs_.Forget(r->key);
  // The listing is complete before the first delete, so deleting cannot disturb the paging.
  auto items = ListAll(ctx, ListPrefixOf(r->key), false);
  if (!items) {
    L(SeverityError, "RemoveAll", "NextPage", items.error());
    return base::Fail(items.error());
  }
  std::vector<std::string> keys;
  // Keeps a key that is listed twice from being deleted and counted twice.
  std::unordered_set<std::string> seen;
  for (const auto& item : *items)
    if (!item.name.empty() && item.name != "/" && seen.insert(item.name).second) keys.push_back(item.name);
  // A directory without a marker is not in the listing; its key is added all the same, and the
  // not-exist answer is passed over below.
  if (r->key != "/" && seen.insert(r->key).second) keys.push_back(r->key);
  // Every object goes before the marker of the directory that holds it.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // A key is longer than any directory key it begins with, so "a/b/c" (5) goes before "a/b/" (4)
  // and "a/" (2). A failure stops the loop with earlier objects already gone; while the marker or
  // any object remains, the directory can still be found and the call repeated.
  for (const auto& key : keys) {
    if (auto st = store_->Delete(ctx, key); !st && !IsNotExist(st.error())) {
      L(SeverityError, "RemoveAll", "DeleteObject", st.error(), {LKV("objectKey", key)});
      return st;
    }
  }
  L(SeverityDebug, "RemoveAll", "removed", {},
    {LKV("posixAbsPath", r->abs), LKV(d_.path_key, r->key), LKV("objectCount", int64_t(keys.size()))});
  return base::Ok();
}

// Checks that the store answers a listing under the bucket path. An empty page is success too, so
// this does not show that the path exists.
base::Status ObjectFS::Probe(ContextRef ctx) {
  const std::string t(nakku::TrimAscii(bucket_path_, "/"));
  // Same form as a directory's list prefix: "/base" becomes "base/", and the bucket's root becomes
  // "".
  const std::string prefix = t.empty() ? "" : t + "/";
  auto page = store_->List(ctx, prefix, false, 1, "");
  if (!page) {
    L(SeverityError, "Probe", "ListObjectsV2", page.error(), {LKV("prefix", prefix)});
    return base::Fail(page.error());
  }
  L(SeverityDebug, "Probe", "ListObjectsV2", {}, {LKV("prefix", prefix)});
  return base::Ok();
}

}  // namespace kavel::objstore
