// Opening a stored file of the encrypted local file system for reading: the descriptor, its
// body size and the key derived from its header.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kavel/kavel/io.h"
#include "kavel/localfs/dare.h"

namespace kavel::localfs {

class StoredFile {
 public:
  StoredFile(int fd, int64_t body_size, const DareKey& key) : fd_(fd), body_size_(body_size), key_(key) {}
  ~StoredFile();
  StoredFile(StoredFile&& o) noexcept;
  StoredFile& operator=(StoredFile&&) = delete;
  StoredFile(const StoredFile&) = delete;

  // Positioned just after the header.
  int fd() const { return fd_; }
  int64_t body_size() const { return body_size_; }
  const DareKey& key() const { return key_; }
  // Hands the descriptor over to the caller.
  int Release();

 private:
  int fd_;
  int64_t body_size_;
  DareKey key_;
};

// The step that failed, named for the log: "os.Open", "cryptHeader.read" or "hkdf.DeriveKey".
struct StoredError {
  std::string_view step;
  base::Error err;
};

std::expected<StoredFile, StoredError> OpenStored(const std::string& os_path, std::string_view pass_phrase);

inline base::Result<StoredFile> OpenStoredForReading(const std::string& os_path, std::string_view pass_phrase) {
  auto s = OpenStored(os_path, pass_phrase);
  if (!s) return base::Fail(s.error().err);
  return std::move(*s);
}

// Positioned reads of a stored file's body (offsets counted from the end of the header).
class StoredBodyReaderAt : public ReaderAt {
 public:
  explicit StoredBodyReaderAt(int fd) : fd_(fd) {}
  IOResult ReadAt(std::span<uint8_t> buf, int64_t offset) override;

 private:
  int fd_;
};

}  // namespace kavel::localfs
