#include "ostrel/engine/disk_guard.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace ostrel::engine::internal {

DiskGuard::~DiskGuard() {
  if (const int fd = dir_.load(); fd >= 0) ::close(fd);
}

bool DiskGuard::FreeSpace(uint64_t& free) {
  int fd = dir_.load(std::memory_order_acquire);
  if (fd < 0) {
    const int opened = ::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened >= 0) {
      // Writers racing here keep the first directory handle made.
      if (dir_.compare_exchange_strong(fd, opened, std::memory_order_acq_rel)) {
        fd = opened;
      } else {
        ::close(opened);
      }
    }
  }
  struct statvfs st {};
  if (fd >= 0 ? ::fstatvfs(fd, &st) != 0 : ::statvfs(path_.c_str(), &st) != 0) return false;
  free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  return true;
}

base::Status DiskGuard::BeforeWrite(rocksdb::DB& db, uint64_t bytes) {
  const int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  const int64_t taken = static_cast<int64_t>(std::min<uint64_t>(bytes, uint64_t{1} << 40));
  // The margin is used up by the bytes of every write, looked at again or not.
  const bool look = now - looked_at_.load(std::memory_order_acquire) >= kLookAgainAfterNs ||
                    headroom_.fetch_sub(taken, std::memory_order_relaxed) < taken;
  if (uint64_t free = 0; look && FreeSpace(free)) {
    headroom_.store(static_cast<int64_t>(free) - static_cast<int64_t>(reserve_) - kMargin,
                    std::memory_order_relaxed);
    looked_at_.store(now, std::memory_order_release);
    if (free < reserve_) {
      return base::Fail(base::Errorf("no space left on the store's disk: {} bytes free at {}, {} kept in reserve",
                                     free, path_, reserve_));
    }
  }
  if (failures_.load() == resumed_.load()) return base::Ok();
  std::lock_guard lock(mu_);  // one resume at a time; a write that comes meanwhile waits for it
  const uint64_t seen = failures_.load();
  if (seen == resumed_.load()) return base::Ok();
  if (log_failed_.load()) {
    return base::Fail(base::Error("a write into the store's log failed; the store takes writes again after a restart"));
  }
  if (const rocksdb::Status s = db.Resume(); !s.ok()) return base::Fail(base::Error(s.ToString()));
  resumed_ = seen;  // a failure told of while the resume ran is resumed at the next write
  return base::Ok();
}

bool DiskGuard::Stopped(const rocksdb::Status& s) {
  // A stopped store answers a write with its background error, which carries how grave it
  // is; a failure of the write's own (in the log, say) carries none.
  return !s.ok() && s.severity() >= rocksdb::Status::Severity::kHardError;
}

base::Status DiskGuard::AfterStopped(rocksdb::DB& db) {
  ++failures_;
  headroom_ = -1;  // the store found no space, so the next look is now
  return BeforeWrite(db, 0);
}

void DiskGuard::OnBackgroundError(rocksdb::BackgroundErrorReason reason, rocksdb::Status* error) {
  if (error == nullptr || error->ok()) return;
  // Before the count: a write that sees the new failure must also see that the log failed, or
  // it would resume the store onto the failed log.
  if (reason == rocksdb::BackgroundErrorReason::kWriteCallback ||
      reason == rocksdb::BackgroundErrorReason::kMemTable) {
    log_failed_ = true;
  }
  headroom_ = -1;
  ++failures_;
}

void DiskGuard::OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status, bool* auto_recovery) {
  // The guard resumes the store at the next write, once space is back; a recovery of the
  // store's own would have the guard's resume refused as busy while it runs (and after a
  // failed log write, resuming is what aborts).
  if (auto_recovery != nullptr) *auto_recovery = false;
}

}  // namespace ostrel::engine::internal
