// VirtualFS: the contract between the code that works with files and every storage back-end.
//
// Paths are virtual: "/"-separated, rooted at "/" (the back-end's root), cleaned by the
// back-end; a path without a leading "/" is taken from the root. The local paths of
// ImportFile/ExportFile are host paths. Back-ends report every step through Log.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "kavel/kavel/dir_reader.h"
#include "kavel/kavel/errors.h"
#include "kavel/kavel/file.h"
#include "kavel/kavel/file_info.h"
#include "kavel/kavel/io.h"
#include "kavel/kavel/log.h"

namespace kavel {

// File-system statistics, the fields of the POSIX statvfs call (as the SFTP statvfs extension
// carries them).
struct VfsStats {
  uint64_t bsize = 0;    // block size
  uint64_t frsize = 0;   // fundamental block size
  uint64_t blocks = 0;   // total blocks
  uint64_t bfree = 0;    // free blocks
  uint64_t bavail = 0;   // blocks available to unprivileged users
  uint64_t files = 0;    // total file nodes
  uint64_t ffree = 0;    // free file nodes
  uint64_t favail = 0;   // file nodes available to unprivileged users
  uint64_t fsid = 0;
  uint64_t flag = 0;
  uint64_t namemax = 0;  // maximum name length

  friend bool operator==(const VfsStats&, const VfsStats&) = default;
};

using ContextRef = const base::ContextPtr&;

// The 36 operations. The permission codes named are those of permissions.h; "container" means
// the code is tested on the directory that holds the path. A back-end that does not offer an
// operation answers ErrNotSupportedByVFS (BaseFS does that by default).
class VirtualFS {
 public:
  virtual ~VirtualFS() = default;

  // 1. Same answer as AbsPathInTargetFS where the back-end offers it.
  virtual base::Result<std::string> AbsPath(std::string_view path) = 0;
  // 2. Where the entry lives in the target store (a local path under the root, an object URL,
  //    an sftp:// location); no permission check.
  virtual base::Result<std::string> AbsPathInTargetFS(std::string_view path) = 0;
  // 3. The cleaned absolute virtual path: "/" for the root, no trailing "/".
  virtual base::Result<std::string> AbsPathInVFS(std::string_view path) = 0;
  // 4. Container code 2 for a directory, 8 for a file.
  virtual base::Status Chmod(ContextRef ctx, std::string_view path, FileMode mode) = 0;
  // 5. As Chmod.
  virtual base::Status Chown(ContextRef ctx, std::string_view path, int uid, int gid) = 0;
  // 6. As Chmod.
  virtual base::Status Chtimes(ContextRef ctx, std::string_view path, Time atime, Time mtime) = 0;
  // 7. Open(path, 0), target.MkdirAll(parent of target_path), target.OpenFile(target_path,
  //    OpenCopyTarget), CopyContents, close both; a failed close of the target fails the copy.
  virtual base::Status CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) = 0;
  // 8. Releases connections; nothing to do succeeds.
  virtual base::Status Detach() = 0;
  // 9. Creates the local file's parents (0755) and the file, then ExportToWriter into it.
  virtual base::Status ExportFile(std::string_view vfs_path, std::string_view local_path) = 0;
  // 10. Code 5; a directory gives ErrNotAFile.
  virtual base::Status ExportToWriter(std::string_view vfs_path, Writer& w) = 0;
  // 11. Free space at the path in the back-end's unit (bytes on the local disk).
  virtual base::Result<int64_t> GetFreeSpace(ContextRef ctx, std::string_view path) = 0;
  // 12. Code 5; lower-case hex digest of bytes [start, end); start <= 0 from the beginning,
  //     end <= 0 to the end. Algorithms: md5 sha1 crc32 sha256 sha384 sha512 sha3-256 sha3-384 sha3-512.
  virtual base::Result<std::string> Hash(ContextRef ctx, std::string_view path, std::string_view algo,
                                         int64_t start, int64_t end) = 0;
  // 13. The local path must be a file (ErrNotAFile); then ImportFromReader.
  virtual base::Status ImportFile(std::string_view local_path, std::string_view vfs_path) = 0;
  // 14. Code 6; creates missing parents; replaces the file's content with the stream.
  virtual base::Status ImportFromReader(Reader& r, std::string_view vfs_path) = 0;
  // 15. Passes the arguments to the stored callback (nothing when none is stored).
  virtual void Log(scribbet::Severity severity, std::string_view svc, std::string_view op, std::string_view step,
                   const base::Error& err, Time start, int64_t bytes_read, int64_t bytes_written,
                   std::span<const LogKV> kvs) = 0;
  void Log(scribbet::Severity severity, std::string_view svc, std::string_view op, std::string_view step,
           const base::Error& err, Time start, int64_t bytes_read, int64_t bytes_written,
           std::initializer_list<LogKV> kvs = {}) {
    Log(severity, svc, op, step, err, start, bytes_read, bytes_written, std::span<const LogKV>(kvs.begin(), kvs.size()));
  }
  // 16. Code 0; does not follow a final symbolic link.
  virtual base::Result<FileInfo> Lstat(ContextRef ctx, std::string_view path) = 0;
  // 17. Container code 1; one directory.
  virtual base::Status Mkdir(ContextRef ctx, std::string_view path) = 0;
  // 18. Container code 1; the directory and every missing parent.
  virtual base::Status MkdirAll(ContextRef ctx, std::string_view path) = 0;
  // 19. CopyToVFS, then removal of the source.
  virtual base::Status MoveToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) = 0;
  // 20. Code 5; a directory gives ErrNotAFile; a handle for reading from the offset.
  virtual base::Result<FilePtr> Open(ContextRef ctx, std::string_view path, int64_t offset) = 0;
  // 21. Create or write-only asks for code 6, read-write for 5 and 6, read-only for 5.
  virtual base::Result<FilePtr> OpenFile(ContextRef ctx, std::string_view path, int flags) = 0;
  // 22. Code 0; a last element holding "*", "?" or "[" lists the parent filtered by that
  //     pattern; a non-directory gives ErrNotADirectory.
  virtual base::Result<DirReaderPtr> ReadDir(ContextRef ctx, std::string_view path) = 0;
  // 23. The virtual path as AbsPathInVFS gives it, where the back-end offers it.
  virtual base::Result<std::string> RelPath(std::string_view path) = 0;
  // 24. Container code 10; a directory gives ErrNotAFile.
  virtual base::Status Remove(ContextRef ctx, std::string_view path) = 0;
  // 25. Container code 4; removes a directory tree.
  virtual base::Status RemoveAll(ContextRef ctx, std::string_view path) = 0;
  // 26. Container code 3 for a directory, 9 for a file.
  virtual base::Status Rename(ContextRef ctx, std::string_view old_path, std::string_view new_path) = 0;
  // 27. Container code 4; an empty directory; a file gives ErrNotADirectory.
  virtual base::Status Rmdir(ContextRef ctx, std::string_view path) = 0;
  // 28. Stores the callback (called while the back-end is built, before other operations).
  virtual void SetLogCB(LogCB cb) = 0;
  // 29. Code 0.
  virtual base::Result<FileInfo> Stat(ContextRef ctx, std::string_view path) = 0;
  // 30. Statistics of the file system holding the path.
  virtual base::Result<VfsStats> StatVFS(ContextRef ctx, std::string_view path) = 0;
  // 31.
  virtual bool SupportsAppend() = 0;
  // 32. A capability flag nothing consults.
  virtual bool SupportsCombine() = 0;
  // 33. The service name of log calls.
  virtual std::string SvcName() = 0;
  // 34. Code 11 on the target; ErrSymlinkTargetMissing, ErrSymlinkNameExists.
  virtual base::Status Symlink(ContextRef ctx, std::string_view target, std::string_view link) = 0;
  // 35. Code 0; the sum of the sizes of all files below a directory.
  virtual base::Result<int64_t> TreeSize(ContextRef ctx, std::string_view path) = 0;
  // 36. Code 7; a directory gives ErrNotAFile.
  virtual base::Status Truncate(ContextRef ctx, std::string_view path, int64_t size) = 0;

  // A step of CopyToVFS and MoveToVFS into this back-end, not an operation of its own: the
  // target opened for the copy in fewer requests than MkdirAll and OpenFile take, where the
  // back-end can, with the same permission codes; null otherwise (no such way, the parent
  // missing, a check or the request failing), and the copy then makes the parent and opens the
  // target as usual, which reports the error.
  virtual FilePtr OpenCopyTargetAtOnce(ContextRef ctx, std::string_view path) {
    (void)ctx;
    (void)path;
    return nullptr;
  }
};

using VirtualFSPtr = std::shared_ptr<VirtualFS>;

}  // namespace kavel
