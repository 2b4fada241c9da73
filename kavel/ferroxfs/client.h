// The Ferrox client interfaces. A Ferrox client speaks the Ferrox protocol to a remote virtual
// file system; this system contains none and reaches one only through these interfaces (the
// Ferrox file system of kavel/ferroxfs). Every file operation names a session, a user and the
// remote VFS before its path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavel/kavel/file.h"
#include "kavel/kavel/file_info.h"

namespace kavel::ferroxfs {

// An open remote file: the operations of a VirtualFS file, handed to callers unchanged.
using IFile = kavel::File;
using IFilePtr = std::unique_ptr<IFile>;

// A peer that cannot compute digests; a hasher returns one of these (or an error wrapping one).
extern const base::Error ErrHashNotSupportedByConnector;  // "file hashing not supported by this connector"
extern const base::Error ErrHashNotSupportedByBackend;    // "file hashing not supported by this vfs backend"

struct FileHash {
  std::string digest;
  int64_t size = 0;
};

// Optional: digests computed on the remote side. Its argument order puts the VFS name first.
class IFileHasher {
 public:
  virtual ~IFileHasher() = default;
  [[nodiscard]] virtual base::Result<FileHash> HashFile(const base::ContextPtr& ctx, const std::string& vfs,
                                                        const std::string& sess, const std::string& user,
                                                        const std::string& path, const std::string& algo) = 0;
};

class IClient {
 public:
  virtual ~IClient() = default;

  [[nodiscard]] virtual base::Status Chmod(const std::string& sess, const std::string& user, const std::string& vfs,
                                           const std::string& path, uint32_t mode) = 0;
  // Times in whole seconds since the Unix epoch.
  [[nodiscard]] virtual base::Status Chtimes(const std::string& sess, const std::string& user,
                                             const std::string& vfs, const std::string& path, int64_t atime,
                                             int64_t mtime) = 0;
  virtual std::string GetStatsPretty() = 0;
  [[nodiscard]] virtual base::Status Mkdir(const std::string& sess, const std::string& user, const std::string& vfs,
                                           const std::string& path) = 0;
  [[nodiscard]] virtual base::Status MkdirAll(const std::string& sess, const std::string& user,
                                              const std::string& vfs, const std::string& path) = 0;
  [[nodiscard]] virtual base::Result<IFilePtr> Open(const std::string& sess, const std::string& user,
                                                    const std::string& vfs, const std::string& path,
                                                    uint64_t offset) = 0;
  [[nodiscard]] virtual base::Result<IFilePtr> OpenFile(const std::string& sess, const std::string& user,
                                                        const std::string& vfs, const std::string& path,
                                                        int flags) = 0;
  [[nodiscard]] virtual base::Result<std::vector<kavel::FileInfo>> ReadDir(const std::string& sess,
                                                                           const std::string& user,
                                                                           const std::string& vfs,
                                                                           const std::string& path) = 0;
  [[nodiscard]] virtual base::Status Remove(const std::string& sess, const std::string& user, const std::string& vfs,
                                            const std::string& path) = 0;
  [[nodiscard]] virtual base::Status RemoveAll(const std::string& sess, const std::string& user,
                                               const std::string& vfs, const std::string& path) = 0;
  [[nodiscard]] virtual base::Status Rename(const std::string& sess, const std::string& user, const std::string& vfs,
                                            const std::string& old_path, const std::string& new_path) = 0;
  virtual void ResetVFSList(const std::vector<std::string>& names) = 0;
  [[nodiscard]] virtual base::Status Rmdir(const std::string& sess, const std::string& user, const std::string& vfs,
                                           const std::string& path) = 0;
  [[nodiscard]] virtual base::Status Serve() = 0;
  [[nodiscard]] virtual base::Status Shutdown() = 0;
  [[nodiscard]] virtual base::Result<kavel::FileInfo> Stat(const std::string& sess, const std::string& user,
                                                           const std::string& vfs, const std::string& path) = 0;
  [[nodiscard]] virtual base::Result<int64_t> TreeSize(const std::string& sess, const std::string& user,
                                                       const std::string& vfs, const std::string& path) = 0;

  // The client's hasher when it also offers one; none by default.
  virtual IFileHasher* Hasher() { return nullptr; }
};

using IClientPtr = std::shared_ptr<IClient>;

}  // namespace kavel::ferroxfs
