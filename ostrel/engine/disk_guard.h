// Keeps a full disk from wedging the store.
//
// A write that fails half way into the store's log leaves that log unusable: the store then
// refuses every write, and this build of the store library aborts the process when it resumes
// afterwards. So writes are refused before they reach the store while its disk has less free
// space than a reserve, and the store's background failures (a flush or compaction that found
// no space) are resumed at the first write once the space is back. Should the log fail all the
// same (the disk filled between the check and the write), no resume is let happen: the store
// refuses writes until it is opened again.
//
// The free space is looked at before a write (another program can fill the disk at any
// moment), except while a look made less than kLookAgainAfter ago found more than kMargin
// above the reserve and the writes made since, this one included, have not used that margin
// up. A look is a system call, a quarter of an unsynced put; between two looks the free space
// could fall from beyond the margin to the reserve only at hundreds of gigabytes a second,
// faster than any program writes (a preallocation of a large file is the one way). Within
// kMargin of the reserve, and after any failure, every write looks.
//
// The guard is the only party that resumes the store: the store's own recovery (its space
// watcher, which tries again only every few seconds, and its retries of other failed background
// writes) is turned off, for while such a recovery runs the store refuses the guard's resume as
// busy, and with it the write that asked. A write the store refuses because it stopped after
// the guard looked is resumed and made again (see Stopped).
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
  static constexpr int64_t kMargin = int64_t{64} << 20;
  static constexpr int64_t kLookAgainAfterNs = 100'000;

  DiskGuard(std::string path, uint64_t reserve) : path_(std::move(path)), reserve_(reserve ? reserve : kDefaultReserve) {}
  ~DiskGuard() override;
  DiskGuard(const DiskGuard&) = delete;
  DiskGuard& operator=(const DiskGuard&) = delete;

  // Before a write of about bytes bytes: fails while the disk is short of space or the log has
  // failed; resumes the store after a background failure once space is back.
  [[nodiscard]] base::Status BeforeWrite(rocksdb::DB& db, uint64_t bytes);

  // Whether the store refused a write with s because a background failure has it stopped.
  // Such a write never reached the log, so it can be made again once the store is resumed.
  static bool Stopped(const rocksdb::Status& s);
  // After a write the store refused as Stopped: resumes the store as BeforeWrite does. The
  // store tells of a failure before it stops, so a resume that came in between found nothing
  // to do; the refusal is what shows that the store has stopped since.
  [[nodiscard]] base::Status AfterStopped(rocksdb::DB& db);

  void OnBackgroundError(rocksdb::BackgroundErrorReason reason, rocksdb::Status* error) override;
  void OnErrorRecoveryBegin(rocksdb::BackgroundErrorReason reason, rocksdb::Status error,
                            bool* auto_recovery) override;

 private:
  // Free bytes on the store's disk, or nothing when they cannot be told.
  bool FreeSpace(uint64_t& free);

  const std::string path_;
  const uint64_t reserve_;
  std::mutex mu_;                    // one resume at a time
  // Background failures told of (or shown by a refused write), and how many of them the
  // last resume that succeeded came after: while they differ, the next write resumes first.
  std::atomic<uint64_t> failures_{0};
  std::atomic<uint64_t> resumed_{0};
  std::atomic<bool> log_failed_{false};
  // The store's directory, opened at the first write (the store makes it when it opens): the
  // disk is asked through it, which spares a path lookup per write (half the cost of asking)
  // and keeps asking the right disk should the path stop naming the store's directory (renamed,
  // or relative after a change of working directory).
  std::atomic<int> dir_{-1};
  // Of the last look: when it began (steady clock, nanoseconds), and the free space it found
  // beyond the reserve and the margin, less the bytes of the writes made since.
  std::atomic<int64_t> looked_at_{0};
  std::atomic<int64_t> headroom_{-1};
};

}  // namespace ostrel::engine::internal
