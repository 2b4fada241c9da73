// The encrypted local file system: a local file system whose file contents are encrypted at
// rest with a pass phrase. Every regular file it writes is a 36-byte header (magic, version,
// salt) followed by a DARE stream under a key derived from the pass phrase and the salt; names,
// directories and metadata stay plain. Open files stream through a pipe and a task of their own.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kavel/localfs/encrypted_file.h"
#include "kavel/localfs/local_fs.h"
#include "kavel/pipedfile/transfer.h"

namespace kavel::localfs {

class CryptFS : public LocalFS, public std::enable_shared_from_this<CryptFS> {
 public:
  explicit CryptFS(std::string_view pass_phrase) : pass_(pass_phrase) {}
  // Ends the tasks of handles still open (their files are abandoned, never half-replaced).
  ~CryptFS() override;

  bool SupportsAppend() override { return false; }
  bool SupportsCombine() override { return false; }

  base::Result<FileInfo> Stat(ContextRef ctx, std::string_view path) override;
  base::Result<FileInfo> Lstat(ContextRef ctx, std::string_view path) override;
  base::Result<DirReaderPtr> ReadDir(ContextRef ctx, std::string_view path) override;
  base::Status Truncate(ContextRef ctx, std::string_view path, int64_t size) override;
  base::Result<FilePtr> Open(ContextRef ctx, std::string_view path, int64_t offset) override;
  base::Result<FilePtr> OpenFile(ContextRef ctx, std::string_view path, int flags) override;
  base::Status CopyToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) override;
  base::Status MoveToVFS(std::string_view path, VirtualFS& target, std::string_view target_path) override;

  // Handles whose tasks are still tracked.
  size_t OpenTransfers() { return transfers_.Size(); }

 protected:
  // Hash digests the plain content (a digest of the ciphertext would change with every write
  // of the same content and match no copy of it elsewhere).
  base::Result<std::string> DigestFile(const std::string& os_path, int64_t start, int64_t end,
                                       Digest& digest) override;
  // Imports are stored encrypted.
  BodyResult WriteImport(int fd, const std::string& os_path, Reader& r) override;
  // Exports give the plain content; only authenticated packages reach w.
  BodyResult ReadExport(const std::string& os_path, Writer& w) override;

 private:
  base::Result<FileInfo> StatImpl(ContextRef ctx, std::string_view path, bool lstat);

  const std::string pass_;
  pipedfile::TransferGroup transfers_;
};

// Builds the local file system with the options and then WithName("vfs-cryptfs") (so that name
// wins), and wraps it with the pass phrase. A failure of the local construction is returned
// unchanged.
base::Result<VirtualFSPtr> NewCryptFS(std::string_view pass_phrase, std::span<const Option> options);
inline base::Result<VirtualFSPtr> NewCryptFS(std::string_view pass_phrase, std::initializer_list<Option> options) {
  return NewCryptFS(pass_phrase, std::span<const Option>(options.begin(), options.size()));
}

}  // namespace kavel::localfs
