#include "ostrel/engine/wal_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrel::engine {
namespace {

constexpr uint64_t kPage = 4096;

// The zeros written ahead of a log come from here (untouched pages of zeros).
constexpr size_t kZerosSize = 256 * 1024;
const char kZeros[kZerosSize] = {};

// A commit of this many bytes or more costs mostly its data flush; the journal commit that
// growing the log adds is small beside it.
constexpr uint64_t kLargeCommit = 32 * 1024;

uint64_t RoundUp(uint64_t n, uint64_t to) { return (n + to - 1) / to * to; }

// A log whose end is kept inside a written, synced region of zeros. Appends are serialised by
// the store (one writer per log), so the counters need no lock.
class PrefilledLog final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  PrefilledLog(std::unique_ptr<rocksdb::FSWritableFile> file, std::string path, uint64_t step, uint64_t on_disk)
      : rocksdb::FSWritableFileOwnerWrapper(std::move(file)),
        path_(std::move(path)),
        step_(step),
        zeroed_(on_disk),
        reached_(on_disk) {}

  ~PrefilledLog() override {
    if (fd_ >= 0) ::close(fd_);
  }

  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                           rocksdb::IODebugContext* dbg) override {
    BeforeWrite(written_, data.size());
    auto s = target()->Append(data, o, dbg);
    if (s.ok()) written_ += data.size();
    return s;
  }
  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                           const rocksdb::DataVerificationInfo& info, rocksdb::IODebugContext* dbg) override {
    BeforeWrite(written_, data.size());
    auto s = target()->Append(data, o, info, dbg);
    if (s.ok()) written_ += data.size();
    return s;
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data, uint64_t offset, const rocksdb::IOOptions& o,
                                     rocksdb::IODebugContext* dbg) override {
    BeforeWrite(offset, data.size());
    auto s = target()->PositionedAppend(data, offset, o, dbg);
    if (s.ok()) written_ = std::max(written_, offset + data.size());
    return s;
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data, uint64_t offset, const rocksdb::IOOptions& o,
                                     const rocksdb::DataVerificationInfo& info,
                                     rocksdb::IODebugContext* dbg) override {
    BeforeWrite(offset, data.size());
    auto s = target()->PositionedAppend(data, offset, o, info, dbg);
    if (s.ok()) written_ = std::max(written_, offset + data.size());
    return s;
  }
  rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    auto s = target()->Truncate(size, o, dbg);
    if (s.ok()) {
      written_ = size;
      zeroed_ = std::min(zeroed_, size);
      reached_ = std::min(reached_, size);
    }
    return s;
  }

  // A sync ends a commit.
  rocksdb::IOStatus Sync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    unsynced_ = 0;
    return target()->Sync(o, dbg);
  }
  rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    unsynced_ = 0;
    return target()->Fsync(o, dbg);
  }

  // A closed log keeps only what was written to it.
  rocksdb::IOStatus Close(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    auto s = target()->Close(o, dbg);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (s.ok() && reached_ > written_ && ::truncate(path_.c_str(), static_cast<off_t>(written_)) != 0) {
      return rocksdb::IOStatus::IOError("truncate " + path_, std::strerror(errno));
    }
    reached_ = written_;
    return s;
  }

 private:
  void BeforeWrite(uint64_t offset, size_t n) {
    // A large commit pays mostly for its data, and zeros written ahead of it would double
    // that: it grows the log as it would without this wrapper.
    unsynced_ += n;
    if (unsynced_ < kLargeCommit) Prefill(offset + n);
  }

  // Makes [0, end) lie inside written, synced zeros or data. A failure only stops the
  // prefilling: the log is written as without it, each commit paying for its own growth.
  void Prefill(uint64_t end) {
    if (end <= zeroed_ || failed_) return;
    if (fd_ < 0) fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
      failed_ = true;
      return;
    }
    // Zeros go only past what the store wrote (a large commit may have gone past the zeros).
    const uint64_t from = std::max(zeroed_, written_);
    const uint64_t to = RoundUp(std::max(end, from + step_), kPage);
    for (uint64_t at = from; at < to;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kZerosSize, to - at));
      const ssize_t w = ::pwrite(fd_, kZeros, n, static_cast<off_t>(at));
      if (w <= 0) {
        if (w < 0 && errno == EINTR) continue;
        failed_ = true;
        return;
      }
      at += static_cast<uint64_t>(w);
      reached_ = std::max(reached_, at);
    }
    if (::fdatasync(fd_) != 0) {
      failed_ = true;
      return;
    }
    zeroed_ = to;
  }

  const std::string path_;
  const uint64_t step_;
  uint64_t written_ = 0;  // the log's real length
  std::atomic<uint64_t> unsynced_ = 0;  // appended since the last sync (which may come from another thread)
  uint64_t zeroed_;       // [0, zeroed_) is written and synced
  uint64_t reached_;      // the file's length, zeros included
  int fd_ = -1;           // the log opened a second time, for the zeros
  bool failed_ = false;
};

class PrefilledLogFS final : public rocksdb::FileSystemWrapper {
 public:
  PrefilledLogFS(std::shared_ptr<rocksdb::FileSystem> base, uint64_t step)
      : rocksdb::FileSystemWrapper(std::move(base)), step_(RoundUp(std::max<uint64_t>(step, 1), kPage)) {}

  const char* Name() const override { return "ostrel-prefilled-log-fs"; }

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r,
                                    rocksdb::IODebugContext* dbg) override {
    auto s = target()->NewWritableFile(f, o, r, dbg);
    if (s.ok() && IsStoreLogName(f) && !o.use_direct_writes) Wrap(f, 0, r);
    return s;
  }

  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* dbg) override {
    auto s = target()->ReuseWritableFile(f, old, o, r, dbg);
    if (s.ok() && IsStoreLogName(f) && !o.use_direct_writes) {
      // A recycled log is overwritten from its start: its old length is already written.
      struct stat st;
      Wrap(f, ::stat(f.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) / kPage * kPage : 0, r);
    }
    return s;
  }

 private:
  void Wrap(const std::string& f, uint64_t on_disk, std::unique_ptr<rocksdb::FSWritableFile>* r) {
    *r = std::make_unique<PrefilledLog>(std::move(*r), f, step_, on_disk);
  }

  const uint64_t step_;
};

}  // namespace

bool IsStoreLogName(std::string_view name) {
  const auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (!name.ends_with(".log") || name.size() == 4) return false;
  name.remove_suffix(4);
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::shared_ptr<rocksdb::FileSystem> NewPrefilledLogFS(std::shared_ptr<rocksdb::FileSystem> base, uint64_t step) {
  return std::make_shared<PrefilledLogFS>(std::move(base), step);
}

}  // namespace ostrel::engine
