#include "ostrel/engine/disk_guard.h"

#include <sys/statvfs.h>

namespace ostrel::engine::internal {

base::Status DiskGuard::BeforeWrite(rocksdb::DB& db) {
  // Looked at before every write: another program can fill the disk at any moment.
  struct statvfs st {};
  if (::statvfs(path_.c_str(), &st) == 0) {
    const uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
    if (free < reserve_) {
      return base::Fail(base::Errorf("no space left on the store's disk: {} bytes free at {}, {} kept in reserve",
                                     free, path_, reserve_));
    }
  }
  if (!failed_.load()) return base::Ok();
  std::lock_guard lock(mu_);  // one resume at a time
  if (!failed_.load()) return base::Ok();
  if (log_failed_.load()) {
    return base::Fail(base::Error("a write into the store's log failed; the store takes writes again after a restart"));
  }
  if (const rocksdb::Status s = db.Resume(); !s.ok()) return base::Fail(base::Error(s.ToString()));
  failed_ = false;
  return base::Ok();
}

void DiskGuard::OnBackgroundError(rocksdb::BackgroundErrorReason reason, rocksdb::Status* error) {
  if (error == nullptr || error->ok()) return;
  failed_ = true;
  if (reason == rocksdb::BackgroundErrorReason::kWriteCallback ||
      reason == rocksdb::BackgroundErrorReason::kMemTable) {
    log_failed_ = true;
  }
}

void DiskGuard::OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason, rocksdb::Status, bool* auto_recovery) {
  // Resuming after a failed log write is what aborts: never let the store try it.
  if (log_failed_.load() && auto_recovery != nullptr) *auto_recovery = false;
}

void DiskGuard::OnErrorRecoveryEnd(const rocksdb::BackgroundErrorRecoveryInfo& info) {
  if (info.new_bg_error.ok()) failed_ = false;
}

}  // namespace ostrel::engine::internal
