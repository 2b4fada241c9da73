/*
 * Builds a FerroxFS from a list of options and carries its file operations to the remote client.
 * New applies the options to one Settings value, validates it, creates the base path if asked and
 * moves the settings into the object; from then on only the session changes, guarded by ss_mu_. An
 * operation checks a permission code, copies the session, maps the path with RemotePath, calls the
 * client and logs through Fail or Done. The streaming transfers reuse Open, OpenFile and MkdirAll,
 * so the checks made there apply to them too, while copies between file systems go to shared
 * helpers that receive this object.
 */
#include "kavel/ferroxfs/ferrox_fs.h"

#include <algorithm>
#include <mutex>

#include "kavel/kavel/cached_dir_reader.h"
#include "kavel/kavel/copy.h"
#include "kavel/kavel/listing.h"
#include "kavel/kavel/match.h"
#include "kavel/kavel/vfs_copy.h"
#include "kavel/kavel/vpath.h"
#include "kavel/localfs/local_transfer.h"
#include "nakku/url.h"

namespace kavel::ferroxfs {
namespace {

constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kError = scribbet::SeverityError;
constexpr std::string_view kSvc = "vfs-ferrox";

// Floors rather than truncating toward zero, so a time before the epoch falls to the earlier
// second: -500 ms becomes -1, and 5,999 ms becomes 5.
int64_t UnixSeconds(Time t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// The setters capture by value and assign by copy, so an Option does not depend on the caller's
// arguments staying alive and can be applied more than once. The client is a shared_ptr, so the
// file system shares its ownership with the supplier.
Option WithFerroxClient(IClientPtr client) {
  return [c = std::move(client)](Settings& s) { s.client = c; };
}
Option WithSession(std::string session) {
  return [v = std::move(session)](Settings& s) { s.session = v; };
}
Option WithUser(std::string user) {
  return [v = std::move(user)](Settings& s) { s.user = v; };
}
Option WithPermissionChecker(PermissionCheckerPtr checker) {
  return [c = std::move(checker)](Settings& s) { s.perms = c; };
}
Option WithLogCallback(LogCB cb) {
  return [c = std::move(cb)](Settings& s) { s.log_cb = c; };
}

Option WithURL(std::string_view target) {
  return [t = std::string(target)](Settings& s) {
    auto u = nakku::ParseUrl(t);
    if (!u || u->scheme != "ferrox") return;
    if (!u->host.empty()) s.vfs = u->host;
    // An empty path leaves rem_path as an earlier option set it, whereas a path that cleans to the
    // root clears it below.
    if (u->path.empty()) return;
    std::string cleaned = CleanSlashPath(u->path);
    if (cleaned == "/" || cleaned == "." || cleaned == "..") {
      s.rem_path.clear();
      return;
    }
    // Keeps rem_path absolute: a path cleaned to "a" is stored as "/a". The flag asks New to
    // create that directory.
    s.rem_path = cleaned[0] == '/' ? cleaned : "/" + cleaned;
    s.auto_create_remote_path = true;
  };
}

base::Result<VirtualFSPtr> New(std::span<const Option> options) {
  Settings s;
  // Options run in the order given, so a later one overwrites what an earlier one set.
  for (const auto& opt : options) opt(s);
  // Stays ok unless a check below fills it. The chain stops at the first failure, so one error is
  // reported even when several settings are missing.
  base::Error invalid;
  if (!s.client)
    invalid = ErrNilFerroxClient;
  else if (s.vfs.empty())
    invalid = ErrEmptyVFSName;
  else if (!s.perms)
    invalid = ErrNilPermChecker;
  if (!invalid.ok()) {
    // There is no object to log through yet, so the callback comes straight from the settings.
    CallLog(s.log_cb, kError, kSvc, "ferroxfs.New", "validateOptions", invalid, {}, 0, 0);
    return base::Fail(invalid);
  }
  // Done before the object is built, so a caller gets no file system when its requested base path
  // could not be made. For the remote root rem_path is empty and no call is sent.
  if (s.auto_create_remote_path && !s.rem_path.empty()) {
    if (auto made = s.client->MkdirAll(s.session, s.user, s.vfs, s.rem_path); !made) {
      CallLog(s.log_cb, kError, kSvc, "ferroxfs.New", "ferroxCli.MkdirAll", made.error(), {}, 0, 0,
              {LKV("remPath", s.rem_path)});
      return base::Fail(made.error());
    }
  }
  return VirtualFSPtr(std::make_shared<FerroxFS>(std::move(s)));
}

// ---- helpers ----

std::string FerroxFS::Session() const {
  // Returns a copy, so the lock is released before the client call starts and a slow remote
  // operation does not hold up SetSession.
  std::shared_lock lock(ss_mu_);
  return s_.session;
}

// Waits for readers that are copying the session, not for client calls under way; those go on with
// the copy they took.
void FerroxFS::SetSession(std::string session) {
  std::unique_lock lock(ss_mu_);
  s_.session = std::move(session);
}

// Logs and does nothing else: the caller must still return base::Fail(err), which is a different
// function despite the name. Operations that do not time themselves leave start at its zero
// default.
void FerroxFS::Fail(std::string_view op, std::string_view step, const base::Error& err,
                    std::initializer_list<LogKV> kvs, Time start) {
  Log(kError, kSvc, op, step, err, start, 0, 0, kvs);
}

// Logs success as debug with an empty error. bw fills the second of Log's two counts, the one
// imports use for their copied bytes; exports fill the first.
void FerroxFS::Done(std::string_view op, std::string_view step, std::initializer_list<LogKV> kvs, Time start,
                    int64_t bw) {
  Log(kDebug, kSvc, op, step, {}, start, 0, bw, kvs);
}

// Normalises before joining, so a leading ".." is resolved against the virtual root and cannot
// climb out of the base path: with base "/a", "../x/" first becomes "/x" and then "/a/x". The last
// step guarantees a leading slash when there is no base path.
std::string FerroxFS::RemotePath(std::string_view path) const {
  std::string v = NormaliseVirtualPath(path);
  if (!s_.rem_path.empty()) v = SlashJoin(s_.rem_path, v);
  if (v.empty() || v[0] != '/') v = "/" + v;
  return v;
}

base::Result<std::string> FerroxFS::AbsPathInVFS(std::string_view path) { return NormaliseVirtualPath(path); }

base::Result<std::string> FerroxFS::AbsPathInTargetFS(std::string_view path) {
  return "ferrox://" + s_.vfs + RemotePath(path);
}

// ---- entries ----

base::Result<FileInfo> FerroxFS::Stat(ContextRef, std::string_view path) {
  std::string p(path);
  if (HasWildcard(p)) p = SlashDir(p);  // a pattern stands for the directory it lists
  const std::string v = NormaliseVirtualPath(p);
  // Permission rules are matched against the virtual path, without the base path; only the client
  // sees the RemotePath form. Mixing the two would apply rules to the wrong directories.
  if (auto ok = s_.perms->CheckPerms(v, {PermListDir}); !ok) {
    Fail("Stat", "CheckPerms", ok.error(), {LKV("name", p)});
    return base::Fail(ok.error());
  }
  auto info = s_.client->Stat(Session(), s_.user, s_.vfs, RemotePath(p));
  if (!info) {
    // A missing entry is an ordinary answer for callers that probe for existence, so it is logged
    // as debug; other failures are logged as errors.
    Log(IsNotExist(info.error()) ? kDebug : kError, kSvc, "Stat", "ferroxCli.Stat", info.error(), {}, 0, 0,
        {LKV("name", p)});
    return info;
  }
  Done("Stat", "ferroxCli.Stat", {LKV("name", p), LKV("info", info->Name())});
  return info;
}

// Symlinks are not supported here, so there is no link to report separately and both calls give
// the same answer.
base::Result<FileInfo> FerroxFS::Lstat(ContextRef ctx, std::string_view path) { return Stat(ctx, path); }

// Shared body of the operations that take one path and return a status. The caller supplies the
// permission code and the client method; op also forms the logged step name, so "Mkdir" logs
// "ferroxCli.Mkdir" and should match the method passed in call.
base::Status FerroxFS::DirOp(std::string_view op, std::string_view path, int code,
                             base::Status (IClient::*call)(const std::string&, const std::string&,
                                                          const std::string&, const std::string&)) {
  const std::string step = "ferroxCli." + std::string(op);
  if (auto ok = s_.perms->CheckPermsForContainer(path, {code}); !ok) {
    Fail(op, "CheckPermsForContainer", ok.error(), {LKV("name", path)});
    return ok;
  }
  // Calling through a pointer to a virtual member still dispatches to the concrete client's
  // override. All four arguments are strings, so the compiler would not catch a wrong order:
  // session, user, VFS, path.
  auto done = ((*s_.client).*call)(Session(), s_.user, s_.vfs, RemotePath(path));
  if (!done) {
    Fail(op, step, done.error(), {LKV("name", path)});
    return done;
  }
  Done(op, step, {LKV("name", path)});
  return base::Ok();
}

base::Status FerroxFS::Mkdir(ContextRef, std::string_view path) {
  return DirOp("Mkdir", path, PermMakeDir, &IClient::Mkdir);
}
base::Status FerroxFS::MkdirAll(ContextRef, std::string_view path) {
  return DirOp("MkdirAll", path, PermMakeDir, &IClient::MkdirAll);
}
base::Status FerroxFS::Rmdir(ContextRef, std::string_view path) {
  return DirOp("Rmdir", path, PermDeleteDir, &IClient::Rmdir);
}
base::Status FerroxFS::RemoveAll(ContextRef, std::string_view path) {
  return DirOp("RemoveAll", path, PermDeleteDir, &IClient::RemoveAll);
}
// Uses the same helper as the directory operations, but with the file deletion code.
base::Status FerroxFS::Remove(ContextRef, std::string_view path) {
  return DirOp("Remove", path, PermDeleteFile, &IClient::Remove);
}

base::Status FerroxFS::Rename(ContextRef, std::string_view old_path, std::string_view new_path) {
  auto fail = [&](std::string_view step, const base::Error& err) {
    Fail("Rename", step, err, {LKV("oldName", old_path), LKV("newName", new_path)});
    return base::Fail(err);
  };
  // A file's rename is checked with the file code, a directory's with the directory code; the
  // target is written like any new entry, so it is checked as one.
  const std::string sess = Session();
  // The source is looked up first because its type selects the permission code. One copy of the
  // session serves all three client calls, so a concurrent SetSession cannot split a rename across
  // two sessions.
  auto src = s_.client->Stat(sess, s_.user, s_.vfs, RemotePath(old_path));
  if (!src) return fail("ferroxCli.Stat", src.error());
  if (auto ok = s_.perms->CheckPermsForContainer(old_path, {src->IsDir() ? PermRenameDir : PermRenameFile}); !ok)
    return fail("CheckPermsForContainer", ok.error());
  auto dst = s_.client->Stat(sess, s_.user, s_.vfs, RemotePath(new_path));
  // A missing target is the normal case and goes on. Any other error stops the rename, since it
  // would be unknown whether a file is about to be replaced.
  if (!dst && !IsNotExist(dst.error())) return fail("ferroxCli.Stat", dst.error());
  // The last argument is true only when the target exists and is not a directory, which is when a
  // file would be replaced and the overwrite right matters.
  if (auto ok = CheckWriteTarget(*s_.perms, NormaliseVirtualPath(new_path), src->IsDir(), dst && !dst->IsDir()); !ok)
    return fail("CheckPermsForTarget", ok.error());
  if (auto done = s_.client->Rename(sess, s_.user, s_.vfs, RemotePath(old_path), RemotePath(new_path)); !done)
    return fail("ferroxCli.Rename", done.error());
  Done("Rename", "ferroxCli.Rename", {LKV("oldName", old_path), LKV("newName", new_path)});
  return base::Ok();
}

// Goes through this class's own Stat, which itself requires PermListDir, so a refused lookup ends
// in the file code just as a missing path does.
int FerroxFS::EditMetadataPerm(ContextRef ctx, std::string_view path) {
  auto info = Stat(ctx, path);
  return info && info->IsDir() ? PermEditDirMeta : PermEditFileMeta;
}

base::Status FerroxFS::Chmod(ContextRef ctx, std::string_view path, FileMode mode) {
  if (auto ok = s_.perms->CheckPermsForContainer(path, {EditMetadataPerm(ctx, path)}); !ok) {
    Fail("Chmod", "CheckPermsForContainer", ok.error(), {LKV("name", path)});
    return ok;
  }
  if (auto done = s_.client->Chmod(Session(), s_.user, s_.vfs, RemotePath(path), mode); !done) {
    Fail("Chmod", "ferroxCli.Chmod", done.error(), {LKV("name", path)});
    return done;
  }
  Done("Chmod", "ferroxCli.Chmod", {LKV("name", path), LKV("mode", mode)});
  return base::Ok();
}

base::Status FerroxFS::Chtimes(ContextRef ctx, std::string_view path, Time atime, Time mtime) {
  if (auto ok = s_.perms->CheckPermsForContainer(path, {EditMetadataPerm(ctx, path)}); !ok) {
    Fail("Chtimes", "CheckPermsForContainer", ok.error(), {LKV("name", path)});
    return ok;
  }
  // The client takes whole seconds, so the fractions are dropped here; the log shows the values
  // actually sent.
  const int64_t a = UnixSeconds(atime), m = UnixSeconds(mtime);
  if (auto done = s_.client->Chtimes(Session(), s_.user, s_.vfs, RemotePath(path), a, m); !done) {
    Fail("Chtimes", "ferroxCli.Chtimes", done.error(), {LKV("name", path)});
    return done;
  }
  Done("Chtimes", "ferroxCli.Chtimes", {LKV("name", path), LKV("atime", a), LKV("mtime", m)});
  return base::Ok();
}

// Refused without contacting the client, whose interface has no such call. Chown and GetFreeSpace
// below work the same way.
base::Status FerroxFS::Symlink(ContextRef, std::string_view target, std::string_view link) {
  Fail("Symlink", "unsupported", ErrNotSupportedByVFS, {LKV("oldName", target), LKV("newName", link)});
  return base::Fail(ErrNotSupportedByVFS);
}

base::Status FerroxFS::Chown(ContextRef, std::string_view path, int uid, int gid) {
  Fail("Chown", "unsupported", ErrNotSupportedByVFS, {LKV("name", path), LKV("uid", uid), LKV("gid", gid)});
  return base::Fail(ErrNotSupportedByVFS);
}

base::Result<int64_t> FerroxFS::GetFreeSpace(ContextRef, std::string_view path) {
  Fail("GetFreeSpace", "unsupported", ErrNotSupportedByVFS, {LKV("dirName", path)});
  return base::Fail(ErrNotSupportedByVFS);
}

// ---- contents ----

base::Result<FilePtr> FerroxFS::Open(ContextRef, std::string_view path, int64_t offset) {
  if (auto ok = s_.perms->CheckPerms(NormaliseVirtualPath(path), {PermDownload}); !ok) {
    Fail("Open", "CheckPerms", ok.error(), {LKV("name", path)});
    return base::Fail(ok.error());
  }
  auto f = s_.client->Open(Session(), s_.user, s_.vfs, RemotePath(path), static_cast<uint64_t>(offset));
  if (!f) {
    Fail("Open", "ferroxCli.Open", f.error(), {LKV("name", path)});
    return base::Fail(f.error());
  }
  Done("Open", "ferroxCli.Open", {LKV("name", path)});
  // Ownership of the client's file passes to the caller, who must close it. It is not wrapped, so
  // this class makes no further permission checks on its reads and writes.
  return FilePtr(std::move(*f));
}

base::Result<FilePtr> FerroxFS::OpenFile(ContextRef, std::string_view path, int flags) {
  // The codes depend on the flags: opening a new file with OpenReadWrite | OpenCreate, for
  // instance, fails with ErrPermUpload where uploads are not granted.
  if (auto ok = s_.perms->CheckPerms(NormaliseVirtualPath(path), OpenFilePerms(flags)); !ok) {
    Fail("OpenFile", "CheckPerms", ok.error(), {LKV("name", path)});
    return base::Fail(ok.error());
  }
  auto f = s_.client->OpenFile(Session(), s_.user, s_.vfs, RemotePath(path), flags);
  if (!f) {
    Fail("OpenFile", "ferroxCli.OpenFile", f.error(), {LKV("name", path)});
    return base::Fail(f.error());
  }
  Done("OpenFile", "ferroxCli.OpenFile", {LKV("name", path)});
  return FilePtr(std::move(*f));
}

base::Result<DirReaderPtr> FerroxFS::ReadDir(ContextRef, std::string_view path) {
  const Time start = std::chrono::system_clock::now();
  std::string dir(path), pattern;
  if (HasGlobMeta(dir)) {
    pattern = SlashBase(dir);
    dir = SlashDir(dir);
  }
  if (auto ok = s_.perms->CheckPerms(NormaliseVirtualPath(dir), {PermListDir}); !ok) {
    Fail("ReadDir", "CheckPerms", ok.error(), {LKV("name", path)}, start);
    return base::Fail(ok.error());
  }
  const std::string sess = Session();
  auto entries = s_.client->ReadDir(sess, s_.user, s_.vfs, RemotePath(dir));
  if (!entries) {
    Fail("ReadDir", "ferroxCli.ReadDir", entries.error(), {LKV("name", path)}, start);
    return base::Fail(entries.error());
  }
  // The client returns the complete listing at once, so the reader takes it over and filtering
  // happens locally. The logged count is therefore the number of entries left after the filter.
  auto reader = std::make_unique<CachedDirReader>("vfs-ferrox-dir", LogCallback(), std::move(*entries));
  FilterDirReaderByGlob(*reader, pattern);
  Done("ReadDir", "ferroxCli.ReadDir", {LKV("name", path), LKV("count", reader->Count())}, start);
  return DirReaderPtr(std::move(reader));
}

base::Result<int64_t> FerroxFS::TreeSize(ContextRef, std::string_view path) {
  if (auto ok = s_.perms->CheckPerms(NormaliseVirtualPath(path), {PermListDir}); !ok) {
    Fail("TreeSize", "CheckPerms", ok.error(), {LKV("name", path)});
    return base::Fail(ok.error());
  }
  auto total = s_.client->TreeSize(Session(), s_.user, s_.vfs, RemotePath(path));
  if (!total) {
    Fail("TreeSize", "ferroxCli.TreeSize", total.error(), {LKV("name", path)});
    return total;
  }
  Done("TreeSize", "ferroxCli.TreeSize", {LKV("name", path)}, {}, *total);
  return total;
}

// Returns the digest computed on the remote side; no file content is read here. Range and client
// support are tested before permissions, so an unsupported request gets ErrNotSupportedByVFS
// whatever the caller's rights.
base::Result<std::string> FerroxFS::Hash(ContextRef ctx, std::string_view path, std::string_view algo,
                                         int64_t start, int64_t end) {
  const Time began = std::chrono::system_clock::now();
  // Only 0, 0 is accepted, meaning the whole file, because HashFile has no range arguments.
  if (start != 0 || end != 0) {
    Fail("Hash", "partialRangeUnsupported", ErrNotSupportedByVFS,
         {LKV("name", path), LKV("startOffset", start), LKV("endOffset", end)}, began);
    return base::Fail(ErrNotSupportedByVFS);
  }
  // A borrowed pointer that belongs to the client; it must not be deleted or kept beyond the
  // client's life.
  IFileHasher* hasher = s_.client->Hasher();
  if (hasher == nullptr) {
    Fail("Hash", "clientPredatesHashing", ErrNotSupportedByVFS, {LKV("name", path)}, began);
    return base::Fail(ErrNotSupportedByVFS);
  }
  if (auto ok = s_.perms->CheckPerms(NormaliseVirtualPath(path), {PermDownload}); !ok) {
    Fail("Hash", "CheckPerms", ok.error(), {LKV("name", path)}, began);
    return base::Fail(ok.error());
  }
  // HashFile takes the VFS name before the session and user, unlike the client's other calls. All
  // are strings, so a swap would compile.
  auto h = hasher->HashFile(ctx, s_.vfs, Session(), s_.user, RemotePath(path), std::string(algo));
  if (!h) {
    // Is() also matches a wrapped error. Both cases become the one error callers know for a
    // missing feature, while other failures are returned unchanged.
    if (h.error().Is(ErrHashNotSupportedByConnector) ||
        h.error().Is(ErrHashNotSupportedByBackend)) {
      Log(kDebug, kSvc, "Hash", "peerCannotHash", h.error(), began, 0, 0, {LKV("name", path)});
      return base::Fail(ErrNotSupportedByVFS);
    }
    Fail("Hash", "HashFile", h.error(), {LKV("name", path)}, began);
    return base::Fail(h.error());
  }
  Done("Hash", "hashed", {LKV("name", path), LKV("hashType", algo)}, began);
  return h->digest;
}

// ---- transfers ----

base::Status FerroxFS::ImportFile(std::string_view local_path, std::string_view vfs_path) {
  return localfs::ImportLocalFile(*this, local_path, vfs_path);
}

base::Status FerroxFS::ImportFromReader(Reader& r, std::string_view vfs_path) {
  const Time start = std::chrono::system_clock::now();
  // Replacing an existing file also needs the overwrite code.
  auto existing = s_.client->Stat(Session(), s_.user, s_.vfs, RemotePath(vfs_path));
  // This lookup asks the client directly, so importing does not require PermListDir as this
  // class's Stat would.
  if (existing && !existing->IsDir()) {
    if (auto ok = s_.perms->CheckPerms(NormaliseVirtualPath(vfs_path), {PermUpload, PermOverwrite}); !ok) {
      Fail("ImportFromReader", "CheckPerms", ok.error(), {LKV("targetVfsFilePath", vfs_path)}, start);
      return ok;
    }
  }
  if (existing && existing->IsDir()) {
    Fail("ImportFromReader", "OpenFile", ErrNotAFile, {LKV("targetVfsFilePath", vfs_path)}, start);
    return base::Fail(ErrNotAFile);
  }
  // Missing parents are made first, as every back-end's import does.
  if (std::string parent = SlashDir(NormaliseVirtualPath(vfs_path)); parent != "/") {
    // For "/up/new.txt" the parent is "/up". MkdirAll makes its own permission check and logs its
    // own failure, so its error is returned as it is.
    if (!s_.client->Stat(Session(), s_.user, s_.vfs, RemotePath(parent))) {
      if (auto made = MkdirAll(base::Background(), parent); !made) return made;
    }
  }
  // Checks the permissions for OpenCopyTarget itself, which covers the case of a new file.
  auto f = OpenFile(base::Background(), vfs_path, OpenCopyTarget);
  if (!f) {
    Fail("ImportFromReader", "OpenFile", f.error(), {LKV("targetVfsFilePath", vfs_path)}, start);
    return base::Fail(f.error());
  }
  // The file is closed whether or not the copy worked. A write may be reported as failed only at
  // close, so a close error fails the import, but it does not replace an earlier copy error.
  CopyResult copied = CopyContents(**f, r);
  auto closed = (*f)->Close();
  if (copied.err.ok() && !closed) copied.err = closed.error();
  if (!copied.err.ok()) {
    Log(kError, kSvc, "ImportFromReader", "io.Copy", copied.err, start, 0, copied.n,
        {LKV("targetVfsFilePath", vfs_path)});
    return base::Fail(copied.err);
  }
  Log(kDebug, kSvc, "ImportFromReader", "io.Copy", {}, start, 0, copied.n, {LKV("targetVfsFilePath", vfs_path)});
  return base::Ok();
}

base::Status FerroxFS::ExportFile(std::string_view vfs_path, std::string_view local_path) {
  return localfs::ExportLocalFile(*this, vfs_path, local_path);
}

base::Status FerroxFS::ExportToWriter(std::string_view vfs_path, Writer& w) {
  const Time start = std::chrono::system_clock::now();
  auto info = s_.client->Stat(Session(), s_.user, s_.vfs, RemotePath(vfs_path));
  // The lookup serves just to reject directories. If it fails, the export goes on and Open reports
  // the error.
  if (info && info->IsDir()) {
    Fail("ExportToWriter", "Open", ErrNotAFile, {LKV("vfsFilePath", vfs_path)}, start);
    return base::Fail(ErrNotAFile);
  }
  auto f = Open(base::Background(), vfs_path, 0);
  if (!f) {
    Fail("ExportToWriter", "Open", f.error(), {LKV("vfsFilePath", vfs_path)}, start);
    return base::Fail(f.error());
  }
  // The destination comes first. The close result is dropped because the file was only read, so no
  // written data depends on it.
  CopyResult copied = CopyContents(w, **f);
  (void)(*f)->Close();
  if (!copied.err.ok()) {
    Log(kError, kSvc, "ExportToWriter", "io.Copy", copied.err, start, copied.n, 0, {LKV("vfsFilePath", vfs_path)});
    return base::Fail(copied.err);
  }
  Log(kDebug, kSvc, "ExportToWriter", "io.Copy", {}, start, copied.n, 0, {LKV("vfsFilePath", vfs_path)});
  return base::Ok();
}

base::Status FerroxFS::CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  // The last argument selects copy (false) or move (true); the helper works through the VirtualFS
  // interface on both sides.
  return CopyOrMoveToVFS(*this, path, target, target_path, false);
}

base::Status FerroxFS::MoveToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) {
  return CopyOrMoveToVFS(*this, path, target, target_path, true);
}

}  // namespace kavel::ferroxfs
