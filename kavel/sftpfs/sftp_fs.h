// The SFTP file system: a VirtualFS over a directory tree of an SFTP server reached over SSH
// (libssh), with password or key login and a pinned host key. Every file operation first
// resolves its path: normalised, permission-checked, mapped below the remote base path and
// stat'ed on the server; a lost connection is dialled again there (at most max_retries times,
// with growing waits) and only that Stat is repeated, never the operation's own request, so a
// half-done write is never sent twice. Files stay bound to the connection that opened them.
// Every step is logged under "vfs-sftp"; no log line carries a password, key or pass phrase.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kavel/kavel/base_fs.h"
#include "kavel/kavel/permissions.h"
#include "kavel/sftpconn/connection.h"

namespace kavel::sftpfs {

// The JSON payload of the "SFTP" type word.
struct SftpPayload {
  std::string Username;        // "username"
  std::string Password;        // "password"
  std::string PrivateKey;      // "private_key"
  std::string PrivateKeyPass;  // "private_key_pass"
  int64_t MaxRetries = 0;      // "max_retries"; 0 keeps the default
  std::string RetryInterval;   // "retry_interval", a duration text such as "1s" or "1m30s"

  // The parsed RetryInterval, or 1 s when it does not parse (also when empty).
  std::chrono::nanoseconds RetryIntervalDuration() const;
};

// Never fails: a text that does not decode gives empty credentials, 3 retries and "1s".
SftpPayload ValidSftpPayloadFromString(std::string_view text);

struct Settings {
  PermissionCheckerPtr perms;
  LogCB log_cb;
  std::string host;  // an IPv6 address without brackets
  int port = 0;      // 0 becomes 22
  std::string path;  // remote base path: absolute and cleaned, or empty for the server's root
  std::string user;
  std::string password;
  std::string private_key;  // OpenSSH or PEM text
  std::string private_key_pass;
  std::string host_key_fingerprint;  // "SHA256:..." or MD5 hex with colons
  int max_retries = 3;
  std::chrono::nanoseconds retry_interval = std::chrono::seconds(1);
  // What secret the target URL carried, if any: such a URL is refused by New, because targets
  // are stored and shown in clear while the payload is kept encrypted.
  std::string url_secret;
};

using Option = std::function<void(Settings&)>;

Option WithPermissionChecker(PermissionCheckerPtr checker);
Option WithLogCallback(LogCB cb);
Option WithSftpUser(std::string user);
Option WithPassword(std::string password);
Option WithPrivateKey(std::string key);
Option WithPrivateKeyPassphrase(std::string pass);
Option WithMaxRetries(int retries);
Option WithRetryInterval(std::chrono::nanoseconds interval);
// "sftp://user@host:port/base/path?hostKeyFingerprint=SHA256:...&maxRetries=3&retryInterval=2":
// sets what it carries. Another scheme, or a text that does not parse, changes nothing.
Option WithURL(std::string_view target);

// Validates (ErrNilPermChecker, ErrSftpHostNotSet, ErrSftpUserNotSet, ErrNoSftpCredentials),
// parses the key and connects within 10 seconds; the host key must match the pinned
// fingerprint (ErrHostKeyMismatch; none pinned refuses the server and names its fingerprint).
base::Result<VirtualFSPtr> New(std::span<const Option> options);
inline base::Result<VirtualFSPtr> New(std::initializer_list<Option> options) {
  return New(std::span<const Option>(options.begin(), options.size()));
}

// Whether a server key's fingerprints match a configured one: its SHA-256 fingerprint (base64,
// "SHA256:" and the padding optional) or its MD5 one (hex in either case, colons and "MD5:"
// optional); ErrBadHostKeyFingerprint for a value that is neither.
base::Result<bool> HostKeyFingerprintMatches(std::string_view configured, const sftpconn::HostKeyPrints& server);

class SftpFS : public BaseFS {
 public:
  using BaseFS::Log;
  SftpFS(Settings s, sftpconn::DialSettings dial, std::unique_ptr<sftpconn::PrivateKey> key,
         std::shared_ptr<sftpconn::Connection> conn);
  ~SftpFS() override;

  base::Result<std::string> AbsPath(std::string_view path) override;
  base::Result<std::string> AbsPathInTargetFS(std::string_view path) override;
  base::Result<std::string> AbsPathInVFS(std::string_view path) override;
  base::Status Chmod(ContextRef ctx, std::string_view path, FileMode mode) override;
  base::Status Chown(ContextRef ctx, std::string_view path, int uid, int gid) override;
  base::Status Chtimes(ContextRef ctx, std::string_view path, Time atime, Time mtime) override;
  base::Status CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) override;
  base::Status Detach() override;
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
  // One open request, sent without the Stat of the target and of its parent that MkdirAll and
  // OpenFile begin with: those are only needed when the open fails.
  FilePtr OpenCopyTargetAtOnce(ContextRef ctx, std::string_view path) override;
  base::Result<DirReaderPtr> ReadDir(ContextRef ctx, std::string_view path) override;
  base::Result<std::string> RelPath(std::string_view path) override;
  base::Status Remove(ContextRef ctx, std::string_view path) override;
  base::Status RemoveAll(ContextRef ctx, std::string_view path) override;
  base::Status Rename(ContextRef ctx, std::string_view old_path, std::string_view new_path) override;
  base::Status Rmdir(ContextRef ctx, std::string_view path) override;
  base::Result<FileInfo> Stat(ContextRef ctx, std::string_view path) override;
  base::Result<VfsStats> StatVFS(ContextRef ctx, std::string_view path) override;
  bool SupportsAppend() override { return true; }
  bool SupportsCombine() override { return true; }
  std::string SvcName() override { return "vfs-sftp"; }
  base::Status Symlink(ContextRef ctx, std::string_view target, std::string_view link) override;
  base::Result<int64_t> TreeSize(ContextRef ctx, std::string_view path) override;
  base::Status Truncate(ContextRef ctx, std::string_view path, int64_t size) override;

  // Whether the remote base path answers as a directory, within the context's time; one
  // reconnect when the connection was lost.
  base::Status Probe(ContextRef ctx);

  // The remote path of a virtual path.
  std::string RemotePath(std::string_view path) const;

 private:
  struct Resolved {
    std::string remote;
    std::optional<FileInfo> info;
    base::Error err;
    bool ok() const { return err.ok(); }
  };
  // The first step of every file operation (see the header comment).
  Resolved ResolvePath(std::string_view path, const PermList& codes);
  [[nodiscard]] base::Status Reconnect();
  // The current connection, with any file's stream on it brought to rest.
  std::shared_ptr<sftpconn::Connection> Cli();
  base::Result<FileInfo> RemoteStat(const std::string& remote, bool follow);
  base::Status RemoveTree(sftpconn::Connection& c, const std::string& remote);
  base::Result<int64_t> WalkSize(sftpconn::Connection& c, const std::string& remote);
  base::Result<FilePtr> OpenRemote(const std::string& remote, int flags, int64_t offset);
  void L(scribbet::Severity sev, std::string_view op, std::string_view step, const base::Error& err,
         std::initializer_list<LogKV> kvs, Time start = {}, int64_t br = 0, int64_t bw = 0);

  Settings s_;
  sftpconn::DialSettings dial_;
  std::unique_ptr<sftpconn::PrivateKey> key_;
  std::mutex reconn_mu_;
  mutable std::mutex cli_mu_;
  std::shared_ptr<sftpconn::Connection> cli_;
  std::atomic<bool> detached_{false};
};

}  // namespace kavel::sftpfs
