// Rename within one store: server-side copies, then deletes of the sources.
#include <algorithm>
#include <set>

#include "kavel/kavel/listing.h"
#include "kavel/kavel/vpath.h"
#include "kavel/objstore/object_fs.h"

namespace kavel::objstore {

using scribbet::SeverityDebug;
using scribbet::SeverityError;
using scribbet::SeverityTrace;

// "the target lies inside the source: a directory cannot be moved into itself"
const base::Error ErrRenameIntoItself(
    "the target lies inside the source: a directory cannot be moved into itself");

// Every check comes before the first change to the store: both paths are resolved, both rights are
// tested, and a target inside the source is refused. Only then does a file go through CopyObject
// or a directory through RenameDir.
base::Status ObjectFS::Rename(ContextRef ctx, std::string_view old_path, std::string_view new_path) {
  auto src = ResolvePath(ctx, old_path, ResolveAny, {});
  if (!src) {
    L(SeverityError, "Rename", "resolvePath", src.error(), {LKV("source", old_path)});
    return base::Fail(src.error());
  }
  ASSIGN_OR_RETURN(const std::string target, AbsPathInVFS(new_path));
  const bool is_dir = src->info.IsDir();
  L(SeverityDebug, "Rename", "resolved", {},
    {LKV("srcPosixAbsPath", src->abs),
     LKV("src" + std::string(1, char(std::toupper(d_.path_key[0]))) + d_.path_key.substr(1), src->key),
     LKV("srcType", InfoTypeToStr(&src->info))});
  // The move needs its right where the entry leaves, and where it arrives the right of what it
  // becomes there: a new file (put) or a new directory (make directory).
  if (auto st = perms_->CheckPermsForContainer(src->abs, {is_dir ? PermRenameDir : PermRenameFile}); !st) {
    L(SeverityError, "Rename", "CheckPermsForContainer", st.error(),
      {LKV("srcPosixAbsPath", src->abs), LKV("cleanTarget", target)});
    return st;
  }
  auto arrive = is_dir ? perms_->CheckPermsForContainer(target, {PermMakeDir})
                       : perms_->CheckPerms(target, {PermUpload});
  if (!arrive) {
    L(SeverityError, "Rename", "CheckPerms", arrive.error(),
      {LKV("srcPosixAbsPath", src->abs), LKV("cleanTarget", target)});
    return arrive;
  }
  // Moving onto itself or into its own subtree would copy a tree while listing it and then
  // delete the copies with the source.
  if (target == src->abs || (is_dir && (src->abs == "/" || target.rfind(src->abs + "/", 0) == 0))) {
    // The slash added to the source keeps siblings apart: for the source "/a" the target "/a/b" is
    // refused, while "/ab" is allowed. A file is refused only when the target is its own path.
    L(SeverityError, "Rename", "cleanTarget", ErrRenameIntoItself,
      {LKV("srcPosixAbsPath", src->abs), LKV("cleanTarget", target)});
    return base::Fail(ErrRenameIntoItself);
  }
  if (!is_dir) {
    if (auto st = CopyObject(ctx, src->key, target, true); !st) {
      L(SeverityError, "Rename", "doCopyOrRenameObject", st.error(),
        {LKV(d_.path_key, src->key), LKV("cleanTarget", target)});
      return st;
    }
  } else {
    RETURN_IF_ERROR(RenameDir(ctx, *src, target));
  }
  L(SeverityDebug, "Rename", "renamed", {}, {LKV("srcPosixAbsPath", src->abs), LKV("cleanTarget", target)});
  return base::Ok();
}

// Moves the tree object by object, and each file's source is deleted as soon as its copy is made.
// A failure stops the loop and undoes nothing, so files moved earlier are then at the target and
// the rest still at the source.
base::Status ObjectFS::RenameDir(ContextRef ctx, const Resolved& src, const std::string& target) {
  // The root key "/" becomes the empty prefix, which matches every key.
  const std::string prefix = src.key == "/" ? "" : src.key;
  recent_dirs_.Forget(src.key);
  // Starts with the source's own key so that its marker is deleted even if the listing does not
  // return it as an object. The descending order is what the deletion below relies on.
  std::set<std::string, std::greater<>> markers{src.key};
  std::string token;
  do {
    auto page = store_->List(ctx, prefix, false, 1000, token);
    if (!page) {
      L(SeverityError, "Rename", "NextPage", page.error());
      return base::Fail(page.error());
    }
    for (const auto& item : page->items) {
      if (item.name.empty() || item.name == "/") continue;
      // Every key listed starts with the prefix, so cutting it off leaves the path below the
      // source: with the prefix "a/" and the target "/x", the key "a/b/c" becomes "b/c" and lands
      // at "/x/b/c".
      const std::string rel = item.name.substr(prefix.size());
      const std::string dst = SlashJoin(target, rel);
      if (item.name.back() == '/' || store_->IsDirObject(item.name, item.info)) {
        // Markers are not copied: the directory is made anew at the target, and the old marker is
        // only noted here, to be deleted after the files of this page have moved.
        markers.insert(item.name);
        if (auto st = MkdirAll(ctx, dst); !st) {
          L(SeverityError, "Rename", "MkdirAll", st.error(), {LKV("newPath", dst)});
          return st;
        }
        continue;
      }
      if (auto st = CopyObject(ctx, item.name, dst, true); !st) {
        L(SeverityError, "Rename", "doCopyOrRenameObject", st.error(),
          {LKV("key", item.name), LKV("cleanTargetObj", dst)});
        return st;
      }
    }
    // Nested markers sort before their parents' in descending order.
    for (const auto& key : markers) {
      if (key == "/") continue;
      // A missing key counts as deleted. The source directory may have no marker object of its
      // own, and the set still holds the keys of earlier pages, which are then deleted a second
      // time.
      if (auto st = store_->Delete(ctx, key); !st && !IsNotExist(st.error())) {
        L(SeverityError, "Rename", "deleteObject", st.error(), {LKV("dir", key)});
        return st;
      }
    }
    token = std::move(page->next);
  } while (!token.empty());
  return base::Ok();
}

// Copies one object, and with rename set also removes the source. The delete comes last, so a
// failure in any earlier step leaves the source in place; if the delete itself fails, both objects
// exist and the error is returned.
base::Status ObjectFS::CopyObject(ContextRef ctx, const std::string& src_key, const std::string& target_abs,
                                  bool rename) {
  const std::string dst_key = FileKeyOf(RemotePath(target_abs));
  // Builds the log field from the store's own word for a key by raising its first letter: a
  // path_key of "key" gives "srcKey" and "dstKey".
  const std::string src_field =
      "src" + std::string(1, char(std::toupper(d_.path_key[0]))) + d_.path_key.substr(1);
  const std::string dst_field =
      "dst" + std::string(1, char(std::toupper(d_.path_key[0]))) + d_.path_key.substr(1);
  if (auto st = MkdirAll(ctx, SlashDir(target_abs)); !st) {
    L(SeverityError, "doCopyOrRenameFile", "MkdirAll", st.error(),
      {LKV("dstPosixAbsPath", RemotePath(target_abs))});
    return st;
  }
  // The store's Copy needs the size and type of the source, and a source that is missing fails
  // here before anything is written at the target key.
  auto info = store_->Head(ctx, src_key);
  if (!info) {
    L(SeverityError, "doCopyOrRenameFile", "HeadObject", info.error(), {LKV(src_field, src_key)});
    return base::Fail(info.error());
  }
  if (auto st = store_->Copy(ctx, src_key, dst_key, *info); !st) {
    L(SeverityError, "doCopyOrRenameFile", "CopyObject", st.error(),
      {LKV(src_field, src_key), LKV(dst_field, dst_key)});
    return st;
  }
  if (rename) {
    if (auto st = store_->Delete(ctx, src_key); !st && !IsNotExist(st.error())) {
      L(SeverityError, "doCopyOrRenameFile", "DeleteObject", st.error(), {LKV(src_field, src_key)});
      return st;
    }
  }
  L(SeverityTrace, "doCopyOrRenameFile", "CopyObject", {},
    {LKV(src_field, src_key), LKV(dst_field, dst_key)});
  return base::Ok();
}

}  // namespace kavel::objstore
