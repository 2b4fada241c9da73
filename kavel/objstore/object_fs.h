// The VirtualFS over an object store: directories emulated with "/"-terminated marker objects
// and key prefixes, files streamed through the piped file, copies and renames done by the
// store. The three cloud back-ends are this file system over their own Store.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kavel/kavel/base_fs.h"
#include "kavel/kavel/permissions.h"
#include "kavel/objstore/store.h"
#include "kavel/pipedfile/transfer.h"

namespace kavel::objstore {

enum class Flavor { S3, Azure, GCS };

// A rename onto the source itself or into its own subtree.
extern const base::Error ErrRenameIntoItself;

// What tells the back-ends apart in their answers and log lines.
struct Dialect {
  Flavor flavor = Flavor::S3;
  std::string svc;       // "vfs-s3"
  std::string dir_svc;   // "vfs-s3-dir"
  std::string path_key;  // log key of the store-side path: "s3AbsPath"
};

// The kinds of lookup.
enum ResolveKind { ResolveAny = 0, ResolveAsFile = 1, ResolveAsDir = 2 };

struct Resolved {
  std::string abs;     // absolute virtual path
  std::string key;     // the key that answered (file key, or directory key "x/")
  std::string remote;  // remote path ("/" + bucket path + abs)
  FileInfo info;
};

// Directories this file system has seen within the last moments. Copies of many files into
// one folder ask for it before each file; the store is asked again once the entry is older than
// the window, and at once after this file system removed or moved anything below it. (Another
// client removing the folder meanwhile costs nothing: an object written below a prefix makes
// the folder exist again.)
class RecentDirs {
 public:
  bool Has(const std::string& dir_key);
  void Add(const std::string& dir_key);
  // Forgets the key and everything below it.
  void Forget(const std::string& dir_key);

 private:
  std::mutex mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

// Where a file being written goes: the object's key and virtual path, its content type, and
// the context of its open, which bounds the upload.
struct UploadTarget {
  base::ContextPtr ctx;
  std::string key, abs, content_type;
};

class ObjectFS : public BaseFS, public std::enable_shared_from_this<ObjectFS> {
 public:
  // bucket_path: "" or a clean absolute path ("/data").
  ObjectFS(Dialect dialect, PermissionCheckerPtr perms, std::string bucket_path,
           std::unique_ptr<Store> store);
  ~ObjectFS() override;

  base::Result<std::string> AbsPath(std::string_view path) override;
  base::Result<std::string> AbsPathInTargetFS(std::string_view path) override;
  base::Result<std::string> AbsPathInVFS(std::string_view path) override;
  base::Result<std::string> RelPath(std::string_view path) override;
  std::string SvcName() override { return d_.svc; }

  base::Result<FileInfo> Stat(ContextRef ctx, std::string_view path) override;
  base::Result<FileInfo> Lstat(ContextRef ctx, std::string_view path) override;
  base::Status Mkdir(ContextRef ctx, std::string_view path) override;
  base::Status MkdirAll(ContextRef ctx, std::string_view path) override;
  base::Status Rmdir(ContextRef ctx, std::string_view path) override;
  base::Status Remove(ContextRef ctx, std::string_view path) override;
  base::Status RemoveAll(ContextRef ctx, std::string_view path) override;

  base::Result<DirReaderPtr> ReadDir(ContextRef ctx, std::string_view path) override;
  base::Result<int64_t> TreeSize(ContextRef ctx, std::string_view path) override;

  base::Result<FilePtr> Open(ContextRef ctx, std::string_view path, int64_t offset) override;
  base::Result<FilePtr> OpenFile(ContextRef ctx, std::string_view path, int flags) override;
  base::Status ImportFile(std::string_view local_path, std::string_view vfs_path) override;
  base::Status ImportFromReader(Reader& r, std::string_view vfs_path) override;
  base::Status Rename(ContextRef ctx, std::string_view old_path, std::string_view new_path) override;
  base::Status ExportFile(std::string_view vfs_path, std::string_view local_path) override;
  base::Status ExportToWriter(std::string_view vfs_path, Writer& w) override;
  base::Status CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) override;
  base::Status MoveToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) override;

  // One listing of at most one key under the bucket path: whether the store answers.
  base::Status Probe(ContextRef ctx);

  // The remote path of an absolute virtual path.
  std::string RemotePath(std::string_view abs) const;
  // Lookup with permission codes tested first (none: no test).
  base::Result<Resolved> ResolvePath(ContextRef ctx, std::string_view path, ResolveKind kind,
                                     const PermList& codes);

  Store& store() { return *store_; }

 private:
  void L(scribbet::Severity sev, std::string_view op, std::string_view step, const base::Error& err,
         std::initializer_list<LogKV> kvs = {}, Time start = {}, int64_t br = 0, int64_t bw = 0);
  // A file to read: as ResolvePath with the download right, ErrNotAFile for a directory.
  base::Result<Resolved> ResolveReadable(ContextRef ctx, std::string_view path);
  // ExportToWriter; with at (the same sink, positioned), the parts of the download go
  // straight to their places in it.
  base::Status Export(std::string_view vfs_path, Writer& w, WriterAt* at);
  // A file that uploads to r when it is closed (see pipedfile::HeldUpload).
  base::Result<FilePtr> StartUpload(ContextRef ctx, const Resolved& r, std::string_view path);
  // The upload task of a file that outgrew what it may hold: the task reads the pipe whose
  // writer it hands back.
  base::Status StartUploadTask(const UploadTarget& target, std::unique_ptr<pipedfile::PipeWriter>& writer,
                               pipedfile::TransferPtr& transfer);
  base::Status CopyOrMove(std::string_view path, VirtualFS& target, std::string_view target_path, bool move);
  base::Status CopyObject(ContextRef ctx, const std::string& src_key, const std::string& target_abs,
                          bool rename);
  base::Status RenameDir(ContextRef ctx, const Resolved& src, const std::string& target);
  base::Result<std::vector<ListItem>> ListAll(ContextRef ctx, const std::string& prefix, bool delimited);
  FileInfo DirInfo(std::string name) const;

  const Dialect d_;
  const PermissionCheckerPtr perms_;
  const std::string bucket_path_;
  // Shared with the streaming tasks, which must not keep the file system itself alive.
  std::shared_ptr<Store> store_;
  pipedfile::TransferGroup transfers_;
  RecentDirs recent_dirs_;
};

// Key forms of a remote path.
std::string FileKeyOf(std::string_view remote);  // "/a/b" -> "a/b"
std::string DirKeyOf(std::string_view remote);   // "/a/b" -> "a/b/", "/" -> "/"
// The listing prefix of a directory key: "" for "/".
std::string ListPrefixOf(std::string_view dir_key);
// The entry name of a listed key or prefix under the listing prefix ("" for the directory's
// own marker).
std::string ExtractObjName(std::string_view key, std::string_view prefix);
// The media type registered for the extension of a path ("" when none).
std::string MediaTypeOf(std::string_view path);

}  // namespace kavel::objstore
