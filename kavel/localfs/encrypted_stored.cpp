/*
 * Opens a stored file, checks its header, derives its key and hands descriptor, body size and key
 * over as one owning object. StoredBodyReaderAt then serves reads at body offsets on a descriptor
 * it does not close, which must stay open while it is in use.
 */
#include "kavel/localfs/encrypted_stored.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kavel/localfs/encrypted_header.h"
#include "kavel/localfs/os_util.h"

namespace kavel::localfs {

StoredFile::~StoredFile() {
  if (fd_ >= 0) ::close(fd_);
  OPENSSL_cleanse(key_.data(), key_.size());
}

// The source loses the descriptor, so it is closed once; its key copy is wiped by its own
// destructor.
StoredFile::StoredFile(StoredFile&& o) noexcept : fd_(o.fd_), body_size_(o.body_size_), key_(o.key_) { o.fd_ = -1; }

int StoredFile::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

std::expected<StoredFile, StoredError> OpenStored(const std::string& os_path, std::string_view pass_phrase) {
  const int fd = ::open(os_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(StoredError{"os.Open", base::Error::FromErrno(errno, "open", os_path)});
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(StoredError{"os.Open", base::Error::FromErrno(errno, "stat", os_path)});
  }
  FdReader in(fd, os_path);
  auto salt = ReadCryptHeader(in);
  if (!salt) return std::unexpected(StoredError{"cryptHeader.read", salt.error()});
  auto key = DeriveCryptKey(pass_phrase, *salt);
  if (!key) return std::unexpected(StoredError{"hkdf.DeriveKey", key.error()});
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  // From here StoredFile owns the descriptor; until now the closer covered the error returns.
  closer.fd = -1;
  StoredFile stored(fd, int64_t(st.st_size) - int64_t(kCryptHeaderSize), *key);
  // StoredFile has its own copy, so the local one is wiped.
  OPENSSL_cleanse(key->data(), key->size());
  return stored;
}

IOResult StoredBodyReaderAt::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  size_t got = 0;
  // pread may return fewer bytes than asked, so the loop goes on until the buffer is full or the
  // file ends. Body offset 100 is file position 136.
  while (got < buf.size()) {
    const ssize_t n =
        ::pread(fd_, buf.data() + got, buf.size() - got, int64_t(kCryptHeaderSize) + offset + int64_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {got, base::Error::FromErrno(errno, "read", "stored file")};
    if (n == 0) return {got, ErrEOF};
    got += size_t(n);
  }
  return {got, {}};
}

}  // namespace kavel::localfs
