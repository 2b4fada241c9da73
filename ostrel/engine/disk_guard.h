// Keeps a full disk from wedging the store.
//
// A write that fails half way into the store's log leaves that log unusable: the store then
// refuses every write, and this build of the store library aborts the process when it resumes
// afterwards (as its own space watcher makes it do once space is back). So writes are refused
// before they reach the store while its disk has less free space than a reserve, and the
// store's background failures (a flush or compaction that found no space) are resumed at the
// first write once the space is back. Should the log fail all the same (the disk filled
// between the check and the write), no resume is let happen: the store refuses writes until
// it is opened again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <rocksdb/db.h>
#include <rocksdb/listener.h>

#include "base/error.h"

namespace ostrel::engine::internal {

class DiskGuard : public rocksdb::EventListener {
 public:
  static constexpr uint64_t kDefaultReserve = uint64_t{8} << 20;

  DiskGuard(std::string path, uint64_t reserve) : path_(std::move(path)), reserve_(reserve ? reserve : kDefaultReserve) {}

  // Before a write: fails while the disk is short of space or the log has failed; resumes
  // the store after a background failure once space is back.
  [[nodiscard]] base::Status BeforeWrite(rocksdb::DB& db);

  void OnBackgroundError(rocksdb::BackgroundErrorReason reason, rocksdb::Status* error) override;
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason reason, rocksdb::Status error,
                            bool* auto_recovery) override;
  void OnErrorRecoveryEnd(const rocksdb::BackgroundErrorRecoveryInfo& info) override;

 private:
  const std::string path_;
  const uint64_t reserve_;
  std::mutex mu_;                    // one resume at a time
  std::atomic<bool> failed_{false};  // the store has a background error
  std::atomic<bool> log_failed_{false};
};

}  // namespace ostrel::engine::internal
