// Script functions on local folders and whole files: listings, copies, moves, removals,
// secure erasure and access grants.
#include "skrivo/api/files/fs_functions.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "kavel/localfs/os_util.h"
#include "nakku/dir.h"
#include "nakku/glob.h"
#include "nakku/path.h"
#include "skrivo/api/files/tree_walk.h"
#include "skrivo/api/local/local_files.h"
#include "skrivo/api/local/local_functions.h"
#include "skrivo/api/vfs/kavel_bridge.h"
#include "skrivo/engine/script_run.h"
#include "skrivo/host/arg_utils.h"
#include "skrivo/jsapi/dir_list_item.h"
#include "skrivo/localutil/chown.h"
#include "skrivo/localutil/random.h"

namespace skrivo::api::files {
namespace {

using SysClock = std::chrono::system_clock;

// Each script function here reads its arguments, opens a trace scope, runs its work as a chain of
// statuses and ends with one log line: debug on success, error with the reason in brackets on
// failure. The caller gets true or false, or for listings a list that is empty on failure, so the
// log alone tells a failed listing from an empty one. The system calls sit mostly in
// unnamed-namespace helpers that return a status and don't log. CopyFile and a MoveFile between
// volumes share CopyRegularFile, and both listings finish in Listing. Nothing is kept between
// calls.
constexpr size_t kCopyPiece = 32 * 1024;
constexpr int64_t kMaxErasePiece = 1 << 20;
constexpr int64_t kMinErasePiece = 4096;
// Written in place of the system's text when the object is missing.
constexpr std::string_view kPathNotFound = "The system cannot find the path specified";

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
// clock's tick allows.
SysClock::time_point ModTime(const struct stat& st) {
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// The name goes in as given, so ListDirR passes the full path. The type comes from st alone: a
// link described by its own status is not a folder.
HostValue ItemValue(const std::string& name, const struct stat& st) {
  return DirListItemValue(jsapi::FileInfoToDirListItem(name, st.st_size, ModTime(st), S_ISDIR(st.st_mode)));
}

// Whether name passes the listing's pattern ("" passes all; a malformed pattern passes none).
bool Passes(const std::string& pattern, const std::string& name) {
  if (pattern.empty()) return true;
  auto m = nakku::MatchPattern(pattern, name);
  // Two separate answers: m tells whether the pattern could be parsed, *m whether the name
  // matched.
  return m && *m;
}

// Copies the contents in pieces of 32 KiB.
base::Status CopyContents(int in, int out, const std::string& src, const std::string& dst) {
  // A read shorter than the buffer marks the end. 70000 bytes go as 32768, 32768 and 4464; exactly
  // 65536 bytes need a third read that returns 0. This relies on ReadFull coming back short only
  // at the end of the file.
  std::vector<uint8_t> buf(kCopyPiece);
  while (true) {
    auto n = local::ReadFull(in, buf, src);
    if (!n) return base::Fail(n.error());
    if (auto st = local::WriteAll(out, std::span(buf).first(*n), dst); !st) return st;
    if (*n < buf.size()) return base::Ok();
  }
}

// The copy of one regular file (or of a symbolic link, as a link): missing parents made,
// contents, permission bits and times carried over.
base::Status CopyRegularFile(const std::string& src, const std::string& dst) {
  auto parent = local::ExtractPathOf(dst);
  if (auto st = kavel::localfs::MkdirAllOS(parent, 0777); !st) return st;
  // The false asks for the status of the link itself. Following it here would turn a copied link
  // into a copy of its target.
  auto lst = local::StatPath(src, false);
  if (!lst) return base::Fail(lst.error());
  if (S_ISLNK(lst->st_mode)) {
    // The reported size is only a hint, as some file systems give 0 for links, so at least 255
    // bytes are offered. A 7-byte target gets a buffer of 256. readlink adds no terminator, so the
    // text is built from n.
    std::vector<char> target(static_cast<size_t>(std::max<off_t>(lst->st_size, 255)) + 1);
    ssize_t n = ::readlink(src.c_str(), target.data(), target.size() - 1);
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "readlink", src));
    ::unlink(dst.c_str());
    // symlink refuses an existing name, hence the unlink before it. That result is ignored because
    // a missing dst is normal, and anything still in the way fails here. The target text is copied
    // unchanged, so a relative target now resolves from the folder of dst.
    if (::symlink(std::string(target.data(), static_cast<size_t>(n)).c_str(), dst.c_str()) != 0) {
      return base::Fail(base::Error::FromErrno(errno, "symlink", dst));
    }
    return base::Ok();
  }
  auto in = local::OpenFd(src, O_RDONLY);
  if (!in) return base::Fail(in.error());
  struct stat st;
  // Taken from the open descriptor, so identity, mode and times belong to the file being read even
  // if the path is renamed meanwhile.
  if (::fstat(in->get(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", src));
  // This must come before dst is opened, since O_TRUNC would empty the source if both paths lead
  // to one file. Device and inode are compared, which also catches hard links and, as links are
  // followed here, a dst that links to src.
  auto existing = local::StatPath(dst);
  if (existing && existing->st_dev == st.st_dev && existing->st_ino == st.st_ino) {
    return base::Fail(base::Errorf("{} and {} are the same file", src, dst));
  }
  auto out = local::OpenFd(dst, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!out) return base::Fail(out.error());
  // The mode given to open is cut by the umask and ignored for an existing file, so the bits are
  // set explicitly. The mask drops the file type: 0100640 becomes 0640.
  if (::fchmod(out->get(), st.st_mode & 07777) != 0)
    return base::Fail(base::Error::FromErrno(errno, "chmod", dst));
  if (auto copied = CopyContents(in->get(), out->get(), src, dst); !copied) return copied;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Set after the contents, because writing would move the modification time again.
  if (::futimens(out->get(), times) != 0) return base::Fail(base::Error::FromErrno(errno, "chtimes", dst));
  // Close is part of the result: some file systems report a failed write only then.
  return out->Close(dst);
}

// Status query of a regular file, else "<path> is not a regular file".
base::Status CheckRegular(const std::string& src) {
  // Links are followed, so a link to a regular file passes, and CopyRegularFile then copies the
  // link itself.
  auto st = local::StatPath(src);
  if (!st) return base::Fail(st.error());
  if (!S_ISREG(st->st_mode)) return base::Fail(base::Errorf("{} is not a regular file", src));
  return base::Ok();
}

// Removes one file or empty folder.
base::Status RemoveOne(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return base::Ok();
  // Saved at once, because rmdir overwrites errno.
  int unlink_err = errno;
  if (::rmdir(path.c_str()) == 0) return base::Ok();
  int rmdir_err = errno;
  // ENOTDIR from rmdir only says that the path is no folder, so unlink's reason is the useful one.
  // For a folder with contents rmdir's ENOTEMPTY is reported instead.
  return base::Fail(base::Error::FromErrno(rmdir_err == ENOTDIR ? unlink_err : rmdir_err, "remove", path));
}

// The paths a path pattern names, in order.
base::Result<std::vector<std::string>> ExpandPattern(const std::string& pattern) {
  if (nakku::HasGlobMeta(pattern)) return nakku::Glob(pattern);
  // The link itself is looked up, so a link with a missing target can still be named. A path that
  // cannot be found gives an empty list, not an error, and DelFile then succeeds without removing
  // anything.
  if (local::StatPath(pattern, false)) return std::vector<std::string>{pattern};
  return std::vector<std::string>{};
}

// One pass of random bytes over the whole file, synced to the device.
base::Status ErasePass(const std::string& path, int64_t size, int64_t piece) {
  // Opened without O_TRUNC so that the existing contents are overwritten in place from the start.
  auto fd = local::OpenFd(path, O_RDWR);
  if (!fd) return base::Fail(fd.error());
  int64_t left = size;
  // With 2500000 bytes and a piece of 1048576 the writes are 1048576, 1048576 and 402848. An empty
  // file makes one round with n = 0 and ends.
  do {
    size_t n = static_cast<size_t>(std::min(left, piece));
    auto random = localutil::RandomBuf(n);
    if (!random) return base::Fail(random.error());
    ssize_t wrote = ::write(fd->get(), random->data(), n);
    if (wrote < 0) return base::Fail(base::Error::FromErrno(errno, "write", path));
    // A partial write fails the pass; it is not resumed.
    if (static_cast<size_t>(wrote) != n)
      return base::Fail(base::Error("number of bytes written differs from buffer size"));
    left -= static_cast<int64_t>(n);
  } while (left > 0);
  // Without the sync, a later pass could replace these bytes in the page cache before they were
  // ever written out.
  if (::fsync(fd->get()) != 0) return base::Fail(base::Error::FromErrno(errno, "sync", path));
  return fd->Close(path);
}

HostValue Listing(engine::ScriptRun& se, std::string_view fn, const std::string& dir,
                  const std::string& pattern, const base::Result<HostList>& items) {
  if (!items) {
    se.logError(fn,
                fmt::format("failed to list directory: {}/{} [{}]", dir, pattern, items.error().message()));
    return HostList{};
  }
  se.logDebug(fn, fmt::format("listed directory: {}/{} [{} items]", dir, pattern, items->size()));
  return *items;
}

}  // namespace

HostValue ListDir(engine::ScriptRun& se, Args& a) {
  std::string dir = a.Text(0);
  std::string pattern = optionalString(a, 1);
  local::TraceScope trace(se, "ListDir", fmt::format("listing directory: {}/{}", dir, pattern),
                          "directory list func [done]");
  auto entries = nakku::BufferedReadDir(dir);
  base::Result<HostList> items = HostList{};
  if (!entries) {
    items = base::Fail(entries.error());
  } else {
    for (const nakku::DirEntry& e : *entries) {
      // The pattern is tested against the bare name, never the path.
      if (!Passes(pattern, e.name)) continue;
      // Cleaning removes the doubled slash when dir already ends in one: "/t/" and "a" give
      // "/t/a".
      items->push_back(DirListItemValue(jsapi::FileInfoToDirListItem(
          nakku::CleanLocalPath(dir + "/" + e.name), e.size, e.mtime, e.is_dir)));
    }
  }
  return Listing(se, "ListDir", dir, pattern, items);
}

HostValue ListDirR(engine::ScriptRun& se, Args& a) {
  std::string dir = a.Text(0);
  std::string pattern = optionalString(a, 1);
  local::TraceScope trace(se, "ListDirR", fmt::format("recursively listing directory: {}/{}", dir, pattern),
                          "recursive directory list func [done]");
  // The walk starts from the cleaned path, so the comparison with root below holds for an argument
  // such as "t//" too.
  std::string root = nakku::CleanLocalPath(dir);
  base::Result<HostList> items = HostList{};
  // A folder that cannot be read fails the listing: a partial tree is not a listing of it.
  base::Status walked =
      WalkTree(LocalTreeReader(), root, [&](const std::string& path, const struct stat& st) {
        // The walk visits the root as well, and it is left out here. The pattern filters only what
        // is listed, not which folders are entered. A root that is a regular file therefore gives
        // an empty list without an error.
        if (path != root && Passes(pattern, local::ExtractNameOf(path)))
          items->push_back(ItemValue(path, st));
      });
  // Replaces whatever was gathered before the failure.
  if (!walked) items = base::Fail(walked.error());
  return Listing(se, "ListDirR", dir, pattern, items);
}

HostValue CopyFile(engine::ScriptRun& se, Args& a) {
  std::string src = a.Text(0), dst = a.Text(1);
  local::TraceScope trace(se, "CopyFile", fmt::format("copying file: {} -> {}", src, dst),
                          "copy file function [done]");
  // Each step runs only if the one before succeeded, so the first failure is the one logged and
  // nothing is written before both checks pass.
  base::Status st = local::CheckPathText(dst);
  if (st) st = CheckRegular(src);
  if (st) st = CopyRegularFile(src, dst);
  if (!st) {
    se.logError("CopyFile", fmt::format("failed to copy file: {} [{}]", src, st.error().message()));
    return false;
  }
  se.logDebug("CopyFile", fmt::format("file copied: {} -> {}", src, dst));
  return true;
}

HostValue MoveFile(engine::ScriptRun& se, Args& a) {
  std::string src = a.Text(0), dst = a.Text(1);
  local::TraceScope trace(se, "MoveFile", fmt::format("moving file: {} -> {}", src, dst),
                          "move file function [done]");
  auto fail = [&](std::string_view why) {
    se.logError("MoveFile", fmt::format("failed to move file: {} [{}]", src, why));
    return false;
  };
  for (const std::string* p : {&src, &dst}) {
    if (auto ok = local::CheckPathText(*p); !ok) return fail(ok.error().message());
  }
  // Within one volume rename moves files, folders and links alike without touching their contents.
  if (::rename(src.c_str(), dst.c_str()) != 0) {
    if (errno != EXDEV) return fail(base::Error::FromErrno(errno, "rename", src).message());
    // Another volume: only a regular file moves, as a copy and a removal.
    auto st = local::StatPath(src);
    if (!st) return fail(st.error().message());
    if (!S_ISREG(st->st_mode)) return fail("not a regular file");
    // The source is removed only after the copy was closed without error, so a failed copy leaves
    // it in place. If the removal fails, both files exist and the call returns false.
    if (auto copied = CopyRegularFile(src, dst); !copied) return fail(copied.error().message());
    if (::unlink(src.c_str()) != 0) return fail(base::Error::FromErrno(errno, "remove", src).message());
  }
  se.logDebug("MoveFile", fmt::format("file moved: {} -> {}", src, dst));
  return true;
}

HostValue DelFile(engine::ScriptRun& se, Args& a) {
  std::string pattern = a.Text(0);
  local::TraceScope trace(se, "DelFile", "deleting file(s): " + pattern, "delete file function [done]");
  auto matches =
      local::CheckPathText(pattern)
          ? ExpandPattern(pattern)
          : base::Result<std::vector<std::string>>(base::Fail(local::CheckPathText(pattern).error()));
  base::Status st = matches ? base::Ok() : base::Status(base::Fail(matches.error()));
  if (matches) {
    // Stops at the first failure: matches already removed stay removed and later ones are left
    // alone. No matches leaves st as success.
    for (const std::string& m : *matches) {
      st = RemoveOne(m);
      if (!st) break;
    }
  }
  if (!st) {
    se.logError("DelFile", fmt::format("failed to delete file(s): {} [{}]", pattern, st.error().message()));
    return false;
  }
  se.logDebug("DelFile", "file(s) deleted: " + pattern);
  return true;
}

HostValue MakeDir(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  local::TraceScope trace(se, "MakeDir", "creating directory: " + path, "make directory function [done]");
  base::Status st = local::CheckPathText(path);
  // An existing folder counts as success; a file in the middle of the path does not.
  if (st) st = kavel::localfs::MkdirAllOS(path, 0777);
  if (!st) {
    se.logError("MakeDir", fmt::format("failed to create directory: {} [{}]", path, st.error().message()));
    return false;
  }
  se.logDebug("MakeDir", "directory created: " + path);
  return true;
}

namespace {
// DelDir and DelTree: a missing object fails with the fixed text, else remove does the work.
HostValue DeleteDirCall(engine::ScriptRun& se, Args& a, std::string_view fn,
                        base::Status (*remove)(const std::string&)) {
  std::string path = a.Text(0);
  // Changes only the trace wording; the behaviour differs through remove.
  bool tree = fn == "DelTree";
  local::TraceScope trace(
      se, fn, fmt::format("deleting directory{}: {}", tree ? " tree" : "", path),
      tree ? "delete directory tree function [done]" : "delete directory function [done]");
  auto st = local::StatPath(path);
  // Asked before the removal, so a missing path fails whatever remove makes of it. Other status
  // errors fall through, and remove reports its own reason.
  if (!st && local::IsNotExist(st.error())) {
    se.logError(fn, fmt::format("failed to delete directory: {} [{}]", path, kPathNotFound));
    return false;
  }
  // c_str() ends at the first NUL, so a path like "keep", NUL, "/x" would otherwise remove "keep".
  base::Status removed = local::CheckPathText(path);
  if (removed) removed = remove(path);
  if (!removed) {
    se.logError(fn, fmt::format("failed to delete directory: {} [{}]", path, removed.error().message()));
    return false;
  }
  se.logDebug(fn, "directory deleted: " + path);
  return true;
}

// Only an empty folder: a file at the path is not a folder to delete.
base::Status RemoveEmptyDir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return base::Fail(base::Error::FromErrno(errno, "remove", path));
  return base::Ok();
}
}  // namespace

HostValue DelDir(engine::ScriptRun& se, Args& a) {
  return DeleteDirCall(se, a, "DelDir", RemoveEmptyDir);
}
HostValue DelTree(engine::ScriptRun& se, Args& a) {
  return DeleteDirCall(se, a, "DelTree", kavel::localfs::RemoveAllOS);
}

HostValue SecureErase(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  // Zero or a negative count still makes one pass.
  int64_t passes = std::max<int64_t>(a.Int(1), 1);
  local::TraceScope trace(se, "SecureErase", "securely erasing file: " + path,
                          "securely erase file function [done]");
  auto fail = [&](std::string_view why) {
    se.logError("SecureErase", fmt::format("failed to securely erase file: {} [{}]", path, why));
    return false;
  };
  auto st = local::StatPath(path);
  if (!st)
    return fail(local::IsNotExist(st.error()) ? kPathNotFound : std::string_view(st.error().message()));
  // A file without write permission is read-only for everyone here, the service account too.
  if ((st->st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 && S_ISREG(st->st_mode)) {
    // The error is built by hand because no call has failed: an account with root rights could
    // open the file despite its mode. A mode of 0444 has none of the three write bits.
    return fail(base::Error::FromErrno(EACCES, "open", path).message());
  }
  // The file size held between 4096 and 1048576: 100 gives 4096, 5000 stays 5000, 10 MiB gives 1
  // MiB. A piece larger than the file doesn't make it grow, as ErasePass writes no more than what
  // is left.
  int64_t piece = std::clamp<int64_t>(st->st_size, kMinErasePiece, kMaxErasePiece);
  for (int64_t pass = 0; pass < passes; ++pass) {
    // A failed pass returns before the unlink, so the file stays, perhaps partly overwritten. A
    // folder ends here too, since it cannot be opened for writing.
    if (auto done = ErasePass(path, st->st_size, piece); !done) return fail(done.error().message());
  }
  if (::unlink(path.c_str()) != 0) {
    se.logError("SecureErase", fmt::format("failed to delete (securely erase) file: {} [{}]", path,
                                           base::Error::FromErrno(errno, "remove", path).message()));
    return false;
  }
  se.logDebug("SecureErase", "file securely erased: " + path);
  return true;
}

HostValue Chown(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  std::string account = a.Text(1);
  local::TraceScope trace(se, "Chown", "changing owner on file: " + path, "change owner function [done]");
  auto st = local::StatPath(path);
  std::string why;
  // The chain stops at its first failure, so the grant is tried only on an existing path with
  // acceptable text.
  if (!st && local::IsNotExist(st.error())) {
    why = kPathNotFound;
  } else if (auto ok = local::CheckPathText(path); !ok) {
    why = ok.error().message();
  } else if (auto granted = localutil::TryChown(path, account); !granted) {
    why = granted.error().message();
  }
  // An empty why stands for success, so a branch that fails must set a text.
  if (!why.empty()) {
    se.logError("Chown", fmt::format("failed to change owner on file: {} [{}]", path, why));
    return false;
  }
  se.logDebug("Chown", "owner changed on file: " + path);
  return true;
}

}  // namespace skrivo::api::files
