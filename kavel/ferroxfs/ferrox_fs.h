// The Ferrox file system: a VirtualFS over a remote virtual file system reached through a
// Ferrox client (client.h). Every operation maps its path below an optional remote
// base path, checks the permission checker, hands the call to the client with the session, user
// and remote VFS name, and logs the outcome under "vfs-ferrox". The back-end never dials,
// retries or closes anything: connection handling is the client's, and the client stays its
// supplier's. This system supplies no client; one is handed in through the script engine's hook.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kavel/ferroxfs/client.h"
#include "kavel/kavel/base_fs.h"
#include "kavel/kavel/permissions.h"

namespace kavel::ferroxfs {

struct Settings {
  PermissionCheckerPtr perms;
  IClientPtr client;
  std::string session;
  std::string user;
  std::string vfs;
  std::string rem_path;  // absolute and cleaned, or empty for the remote root
  bool auto_create_remote_path = false;
  LogCB log_cb;
};

using Option = std::function<void(Settings&)>;

Option WithFerroxClient(IClientPtr client);
Option WithSession(std::string session);
Option WithUser(std::string user);
Option WithPermissionChecker(PermissionCheckerPtr checker);
Option WithLogCallback(LogCB cb);
// "ferrox://<vfs>/<base path>": the host names the remote VFS; a base path other than the root
// is created by New. Another scheme, or a text that does not parse, changes nothing.
Option WithURL(std::string_view target);

// Fails with ErrNilFerroxClient, ErrEmptyVFSName or ErrNilPermChecker (in that order), or with
// the client's error when the base path cannot be made.
base::Result<VirtualFSPtr> New(std::span<const Option> options);
inline base::Result<VirtualFSPtr> New(std::initializer_list<Option> options) {
  return New(std::span<const Option>(options.begin(), options.size()));
}

class FerroxFS : public BaseFS {
 public:
  using BaseFS::Log;
  explicit FerroxFS(Settings s) : s_(std::move(s)) { SetLogCB(s_.log_cb); }

  // Replaces the session sent with every later client call.
  void SetSession(std::string session);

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
  bool SupportsAppend() override { return true; }
  bool SupportsCombine() override { return false; }
  std::string SvcName() override { return "vfs-ferrox"; }
  base::Status Symlink(ContextRef ctx, std::string_view target, std::string_view link) override;
  base::Result<int64_t> TreeSize(ContextRef ctx, std::string_view path) override;

  // The remote path of a request path: the normalised virtual path below the base path.
  std::string RemotePath(std::string_view path) const;

 private:
  std::string Session() const;
  void Fail(std::string_view op, std::string_view step, const base::Error& err, std::initializer_list<LogKV> kvs,
            Time start = {});
  void Done(std::string_view op, std::string_view step, std::initializer_list<LogKV> kvs, Time start = {},
            int64_t bw = 0);
  // The container check of a directory operation followed by its client call.
  base::Status DirOp(std::string_view op, std::string_view path, int code,
                     base::Status (IClient::*call)(const std::string&, const std::string&,
                                                                          const std::string&, const std::string&));
  // Code 2 for a directory, 8 otherwise (also when the path cannot be stat'ed).
  int EditMetadataPerm(ContextRef ctx, std::string_view path);

  Settings s_;
  mutable std::shared_mutex ss_mu_;
};

}  // namespace kavel::ferroxfs
