// BaseFS: the base every back-end extends. It holds the log callback and answers the
// operations a back-end does not override with ErrNotSupportedByVFS; ReadDir, RemoveAll and
// TreeSize stay abstract, every back-end implements them itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kavel/kavel/vfs.h"

namespace kavel {

class BaseFS : public VirtualFS {
 public:
  using VirtualFS::Log;

  base::Result<std::string> AbsPath(std::string_view path) override;
  base::Result<std::string> AbsPathInTargetFS(std::string_view path) override;
  base::Result<std::string> AbsPathInVFS(std::string_view path) override;
  base::Status Chmod(ContextRef ctx, std::string_view path, FileMode mode) override;
  base::Status Chown(ContextRef ctx, std::string_view path, int uid, int gid) override;
  base::Status Chtimes(ContextRef ctx, std::string_view path, Time atime, Time mtime) override;
  base::Status CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) override;
  // Succeeds and does nothing.
  base::Status Detach() override;
  base::Status ExportFile(std::string_view vfs_path, std::string_view local_path) override;
  base::Status ExportToWriter(std::string_view vfs_path, Writer& w) override;
  base::Result<int64_t> GetFreeSpace(ContextRef ctx, std::string_view path) override;
  base::Result<std::string> Hash(ContextRef ctx, std::string_view path, std::string_view algo, int64_t start,
                                 int64_t end) override;
  base::Status ImportFile(std::string_view local_path, std::string_view vfs_path) override;
  base::Status ImportFromReader(Reader& r, std::string_view vfs_path) override;
  // Calls the stored callback with all arguments unchanged, or does nothing.
  void Log(scribbet::Severity severity, std::string_view svc, std::string_view op, std::string_view step,
           const base::Error& err, Time start, int64_t bytes_read, int64_t bytes_written,
           std::span<const LogKV> kvs) override;
  base::Result<FileInfo> Lstat(ContextRef ctx, std::string_view path) override;
  base::Status Mkdir(ContextRef ctx, std::string_view path) override;
  base::Status MkdirAll(ContextRef ctx, std::string_view path) override;
  base::Status MoveToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) override;
  base::Result<FilePtr> Open(ContextRef ctx, std::string_view path, int64_t offset) override;
  base::Result<FilePtr> OpenFile(ContextRef ctx, std::string_view path, int flags) override;
  base::Result<std::string> RelPath(std::string_view path) override;
  base::Status Remove(ContextRef ctx, std::string_view path) override;
  base::Status Rename(ContextRef ctx, std::string_view old_path, std::string_view new_path) override;
  base::Status Rmdir(ContextRef ctx, std::string_view path) override;
  void SetLogCB(LogCB cb) override;
  base::Result<FileInfo> Stat(ContextRef ctx, std::string_view path) override;
  base::Result<VfsStats> StatVFS(ContextRef ctx, std::string_view path) override;
  // false.
  bool SupportsAppend() override;
  // false.
  bool SupportsCombine() override;
  // "vfs-base".
  std::string SvcName() override;
  base::Status Symlink(ContextRef ctx, std::string_view target, std::string_view link) override;
  base::Status Truncate(ContextRef ctx, std::string_view path, int64_t size) override;

  // A sorted listing of the base's own; always ErrNotSupportedByVFS (it is not ReadDir).
  base::Result<std::vector<FileInfo>> ReadDirSorted(ContextRef ctx, std::string_view path, DirSortBy key,
                                                    DirSortDirection direction);

  // The stored callback (empty when none), for handles and readers that log on their own.
  const LogCB& LogCallback() const { return log_cb_; }

 protected:
  BaseFS() = default;

 private:
  LogCB log_cb_;
};

}  // namespace kavel
