/*
 * Bytes gather in a string until an append would pass the memory limit, then move to a temporary
 * file that takes all later ones. Rewind() must come between the last Append() and the first
 * Read(), as the file has one position for both.
 */
#include "ostrel/engine/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::engine {

Spool::Spool(std::string dir, size_t memory_limit) : dir_(std::move(dir)), memory_limit_(memory_limit) {}

Spool::~Spool() {
  if (file_ != nullptr) std::fclose(file_);
}

base::Status Spool::Spill() {
  // An anonymous file disappears with its descriptor, whatever way the restore ends.
  int fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    file_ = ::fdopen(fd, "w+b");
    if (file_ == nullptr) ::close(fd);
  }
  // Reached when dir_ cannot give an unnamed file; this one may lie outside dir_.
  if (file_ == nullptr) file_ = std::tmpfile();
  if (file_ == nullptr) return base::Fail(base::Error::FromErrno(errno, "create restore spool in", dir_));
  std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
  if (!mem_.empty() && std::fwrite(mem_.data(), 1, mem_.size(), file_) != mem_.size()) {
    return base::Fail(base::Error::FromErrno(errno, "write restore spool"));
  }
  // Swapping with a temporary releases the buffer, where clear() could keep its capacity.
  std::string().swap(mem_);
  return base::Ok();
}

base::Status Spool::Append(std::string_view bytes) {
  // With a limit of 10 and 8 bytes held, 2 more stay in memory; 3 more spill the 8 first, then
  // follow them into the file.
  if (file_ == nullptr && mem_.size() + bytes.size() > memory_limit_) RETURN_IF_ERROR(Spill());
  if (file_ == nullptr) {
    mem_.append(bytes);
  } else if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
    return base::Fail(base::Error::FromErrno(errno, "write restore spool"));
  }
  size_ += bytes.size();
  return base::Ok();
}

base::Status Spool::Rewind() {
  read_ = 0;
  if (file_ != nullptr && (std::fflush(file_) != 0 || std::fseek(file_, 0, SEEK_SET) != 0)) {
    return base::Fail(base::Error::FromErrno(errno, "rewind restore spool"));
  }
  return base::Ok();
}

base::Status Spool::Read(size_t n, std::string& out) {
  // Subtracting cannot wrap, since read_ never passes size_, whereas read_ + n could for a huge n.
  if (n > size_ - read_) return base::Fail(base::Error("restore spool: read past its end"));
  if (file_ == nullptr) {
    out.assign(mem_, read_, n);
  } else {
    out.resize(n);
    if (n > 0 && std::fread(out.data(), 1, n, file_) != n) {
      return base::Fail(base::Error::FromErrno(errno, "read restore spool"));
    }
  }
  read_ += n;
  return base::Ok();
}

}  // namespace ostrel::engine
