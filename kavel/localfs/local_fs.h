// The local file system: a VirtualFS over one directory of the local disk (its root), which is
// presented as the virtual path "/". Every operation maps its virtual path below the root
// (lexically and through symbolic links it never leaves the root), tests the permission
// checker, does one operating-system call and reports through the log callback.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavel/kavel/base_fs.h"
#include "kavel/kavel/options.h"
#include "kavel/kavel/permissions.h"

namespace kavel::localfs {

class Digest;
class EndpointBreaker;

// The JSON payload of the "Disk" type word.
struct LocalFsPayload {
  std::string EncryptionPass;  // "encryption_pass"; non-empty: the encrypted local file system
};

// Never fails: text that is not a JSON object with a string "encryption_pass" gives an empty pass.
LocalFsPayload ValidLocalFsPayloadFromString(std::string_view text);

// What ResolvePath found. os_path is set also with a does-not-exist error, so creating
// operations can use it; info is set only on success.
struct Resolved {
  std::string os_path;
  FileInfo info;
  base::Error err;
  bool root = false;  // the request was for "/"

  bool ok() const { return err.ok(); }
};

class LocalFS : public BaseFS {
 public:
  using BaseFS::Log;

  // An unusable record; Init completes it (New does both).
  LocalFS() = default;
  // Applies the options (service name "vfs-localfs" unless WithName), cleans the root and makes
  // it absolute, consults the endpoint breaker (the process-wide one when none is given), stats
  // the root and installs the default checker (code 0 on "/") when none was given.
  base::Status Init(std::span<const Option> options, EndpointBreaker* breaker = nullptr);

  // VirtualFS.
  base::Result<std::string> AbsPath(std::string_view path) override;
  base::Result<std::string> AbsPathInTargetFS(std::string_view path) override;
  base::Result<std::string> AbsPathInVFS(std::string_view path) override;
  base::Status Chmod(ContextRef ctx, std::string_view path, FileMode mode) override;
  base::Status Chown(ContextRef ctx, std::string_view path, int uid, int gid) override;
  base::Status Chtimes(ContextRef ctx, std::string_view path, Time atime, Time mtime) override;
  base::Status CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) override;
  base::Status ExportFile(std::string_view vfs_path, std::string_view local_path) override;
  base::Status ExportToWriter(std::string_view vfs_path, Writer& w) override;
  base::Result<int64_t> GetFreeSpace(ContextRef ctx, std::string_view path) override;
  base::Result<std::string> Hash(ContextRef ctx, std::string_view path, std::string_view algo, int64_t start,
                                 int64_t end) override;
  base::Status ImportFile(std::string_view local_path, std::string_view vfs_path) override;
  base::Status ImportFromReader(Reader& r, std::string_view vfs_path) override;
  base::Result<FileInfo> Lstat(ContextRef ctx, std::string_view path) override;
  base::Status Mkdir(ContextRef ctx, std::string_view path) override;
  base::Status MkdirAll(ContextRef ctx, std::string_view path) override;
  base::Status MoveToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) override;
  base::Result<FilePtr> Open(ContextRef ctx, std::string_view path, int64_t offset) override;
  base::Result<FilePtr> OpenFile(ContextRef ctx, std::string_view path, int flags) override;
  base::Result<DirReaderPtr> ReadDir(ContextRef ctx, std::string_view path) override;
  base::Status Remove(ContextRef ctx, std::string_view path) override;
  base::Status RemoveAll(ContextRef ctx, std::string_view path) override;
  base::Status Rename(ContextRef ctx, std::string_view old_path, std::string_view new_path) override;
  base::Status Rmdir(ContextRef ctx, std::string_view path) override;
  base::Result<FileInfo> Stat(ContextRef ctx, std::string_view path) override;
  base::Result<VfsStats> StatVFS(ContextRef ctx, std::string_view path) override;
  bool SupportsAppend() override { return true; }
  bool SupportsCombine() override { return true; }
  std::string SvcName() override { return name_; }
  base::Status Symlink(ContextRef ctx, std::string_view target, std::string_view link) override;
  base::Result<int64_t> TreeSize(ContextRef ctx, std::string_view path) override;
  base::Status Truncate(ContextRef ctx, std::string_view path, int64_t size) override;

  // Stats the root and reports the outcome to the endpoint breaker; a root that is not a
  // directory gives ErrNotADirectory.
  base::Status Probe(ContextRef ctx);

  // Maps a virtual path to the operating-system path below the root: cleaning, the permission
  // test of codes on the cleaned path (none when empty), containment (lexical and through
  // links), then a stat (lstat when no_follow). acts_on_entry: the caller acts on the entry
  // itself, never through it (removal, rename), so a final link may point anywhere; only the
  // directory that holds it must lie inside the root.
  Resolved ResolvePath(std::string_view vpath, bool no_follow, const PermList& codes, bool acts_on_entry = false);
  // The checker's CheckPermsForContainer on the path as passed.
  base::Status CheckContainerPerms(std::string_view vpath, const PermList& codes);

  const std::string& Root() const { return root_; }
  const PermissionCheckerPtr& Perms() const { return perms_; }

  // What a copy or move into another file system logs, and whether a move whose source cannot
  // be removed fails: the encrypted file system differs from this one only there.
  struct CopyStyle {
    std::string_view copy_op;     // operation word of a copy
    std::string_view move_op;     // operation word of a move
    std::string_view close_step;  // step logged when the target's close fails
    bool report_removal;          // a move whose source stays behind fails
  };

 protected:
  // One log entry with this file system's service name.
  void L(scribbet::Severity sev, std::string_view op, std::string_view step, const base::Error& err,
         std::initializer_list<LogKV> kvs = {}, Time start = {}, int64_t bytes_read = 0, int64_t bytes_written = 0);

  // The OS path (folder, plus "/" and the name pattern when the last element has one) that
  // ReadDir of path lists, after resolution, the listing permission and containment checks;
  // failures are logged under "ReadDir". Shared by every local back-end's ReadDir.
  base::Result<std::string> ListingTarget(std::string_view path);

  // Copies the file at path (opened with this file system's Open) into target, then, for a
  // move, removes it with this file system's Remove.
  base::Status CopyOrMove(std::string_view path, VirtualFS& target, std::string_view target_path, bool move,
                          const CopyStyle& style);
  // The hex digest of bytes [start, end) of the stored file at os_path (start <= 0: from the
  // beginning; end <= 0: to the end; a range past the end fails with ErrEOF): the body of Hash.
  virtual base::Result<std::string> DigestFile(const std::string& os_path, int64_t start, int64_t end,
                                               Digest& digest);
  // What the body of an import or export moved: bytes as counted for the log, and the failure
  // with the step to log it under (none: not logged).
  struct BodyResult {
    int64_t bytes = 0;
    base::Error err;
    std::string_view step;
  };
  // Writes the content of r into the open new file fd that will replace os_path: the body of
  // ImportFromReader.
  virtual BodyResult WriteImport(int fd, const std::string& os_path, Reader& r);
  // Writes the content of the stored file at os_path into w: the body of ExportToWriter. The
  // result is counted as bytes read, and a failure logged under its step (none: not logged).
  virtual BodyResult ReadExport(const std::string& os_path, Writer& w);

 private:
  base::Status MkdirImpl(std::string_view path, bool all);
  // Rmdir (an empty directory) or RemoveAll (the whole tree).
  base::Status RemoveDirImpl(std::string_view path, bool all);

  std::string name_ = "vfs-localfs";
  std::string root_;       // absolute, cleaned
  std::string real_root_;  // root_ with its links resolved, for the containment test
  PermissionCheckerPtr perms_;
  EndpointBreaker* breaker_ = nullptr;
  std::string breaker_key_;
};

// A local file system over the options' root.
base::Result<VirtualFSPtr> New(std::span<const Option> options);
inline base::Result<VirtualFSPtr> New(std::initializer_list<Option> options) {
  return New(std::span<const Option>(options.begin(), options.size()));
}
// The same, typed, for back-ends built over it (the encrypted local file system).
base::Result<std::shared_ptr<LocalFS>> NewLocalFS(std::span<const Option> options);

}  // namespace kavel::localfs
