// Job logs: one JSON-lines file per job (the folder "jobs" of the log folder, named after
// the job id with ".log"), written at trace level by a logger of its own, and the live
// followers that learn without polling that the file has grown and, at the end, that it is
// complete. The notifier carries no log data: followers read the file.
#pragma once

#include <sys/vfs.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "movrit/cfg/oplog.h"
#include "movrit/jobs/wake_queue.h"
#include "scribbet/logger.h"

namespace movrit::jobs {

using WakeQueuePtr = std::shared_ptr<WakeQueue>;
using UnsubscribeFn = std::function<void()>;

// The wake-up fan-out of a job's followers; the raw writer of the job's logger.
class sseNotifier : public scribbet::Writer, public std::enable_shared_from_this<sseNotifier> {
 public:
  // Wakes every follower (a follower with a wake-up pending keeps just that one); never
  // blocks and never fails.
  base::Status Write(std::string_view data) override;
  // A queue that is woken after the log grows and closed when it is complete; after Close a
  // closed queue and an unsubscribe function that does nothing.
  [[nodiscard]] std::pair<WakeQueuePtr, UnsubscribeFn> Subscribe();
  // Ends every follower; later calls do nothing.
  void Close();
  [[nodiscard]] size_t Followers() const;

 private:
  mutable std::mutex mu_;
  std::vector<WakeQueuePtr> subscribers_;
  bool closed_ = false;
};

// How a job log is made durable: its lines (kFile, the log file's descriptor), the entries of
// a folder (kFolder, the folder's descriptor), or everything written to the file system that
// holds a folder (kFileSystem, a descriptor of the folder opened before its logs were made,
// so that a failure to write any of them since is reported); path names what fd is. The
// service's own syncs the device; tests give one that records or fails.
enum class SyncWhat { kFile, kFolder, kFileSystem };
using SyncFn = std::function<base::Status(SyncWhat what, int fd, const std::string& path)>;
// fdatasync for a file, fsync for a folder, syncfs for a file system.
[[nodiscard]] base::Status SyncToDevice(SyncWhat what, int fd, const std::string& path);
// Whether one sync of a whole file system costs about what one sync of a file does: little
// waits to be written on the machine (at most kMostUnwrittenForWholeSync bytes dirty or being
// written, as /proc/meminfo counts them), so the sync cannot take long whatever else shares
// the file system; and the kernel reports to it a failure to write any file (Linux 5.8 on).
inline constexpr uint64_t kMostUnwrittenForWholeSync = 8ull << 20;
[[nodiscard]] bool WholeSyncIsCheap();
// Whether one syncfs of a file system of that type (statfs's f_type) writes and flushes every
// file of it and reports their write errors: ext4 (ext2 and ext3 too, which its driver
// mounts), xfs, btrfs and f2fs. Elsewhere it may not: a FUSE file system is sent nothing unless
// it declares that it can sync, overlayfs records a write error of a file on its upper file
// system and answers success, a network file system writes what it chooses. tmpfs counts as
// one that does: it has nothing to write and no device, so one syncfs does all that a sync of
// each file would (nothing) for one call.
[[nodiscard]] bool SyncfsCoversEveryFile(int64_t fs_type);
// How the type of the file system that holds a descriptor is read (fstatfs; tests give one).
using StatfsFn = std::function<int(int fd, struct statfs* out)>;
// The clock a round's syncs are timed by (steady_clock::now; tests give one).
using SyncClock = std::function<std::chrono::steady_clock::time_point()>;

// What a job does once its log is durable (or could not be made so): the final record it
// commits (none: nothing to commit) in the store given, and what it does once that commit is
// over (publish its final status, close its log), with the commit's outcome.
struct JobEnd {
  cfg::Store* store = nullptr;
  std::optional<cfg::JobRecord> record;
  std::function<void(base::Status saved)> then;
};
using JobEndFn = std::function<JobEnd(base::Status durable)>;
// Commits records in one write of the store, giving each one's outcome (cfg::SaveJobRecords;
// tests give one that records).
using CommitFn =
    std::function<std::vector<base::Status>(cfg::Store& store, std::vector<cfg::JobRecord>& records)>;

// Makes the logs of jobs that end at about the same time durable together, on a thread of its
// own: each round takes the logs handed over so far (the oldest kMostInRound of them), starts
// all their writes, syncs the files and each of their folders once side by side (with up to
// kHelpers helper threads). The round then goes whole to a finisher thread, while the next
// round syncs: each job decides its end, the round's records are committed in one write of the
// store, and each job publishes its end. So a round costs the device one sync of each file and
// folder and one commit, however many jobs it holds, and the more jobs end at once the larger
// the rounds grow, up to the syncs in flight at once. A job that hands its log
// over does not wait for the device; at most max_outstanding logs are handed over and not yet
// finished, and a job beyond them waits for room.
//
// A round whose logs all lie in one folder that MakeFolder made (its first call for that
// folder came before any of its logs was made), on a file system whose syncfs covers every
// file (SyncfsCoversEveryFile), costs one sync instead, of that file system, when that is
// cheap (WholeSyncIsCheap): where each sync of a new file writes its folder and flushes the
// device's cache (ext4 without a journal), a round of 100 logs costs 100 flushes file by file
// and one so. When that sync fails, the round is synced file by file, which tells each job
// whether its own log is durable, and so are the folder's later rounds: the failure may have
// been any file's since the folder was made.
//
// Such a sync also writes whatever else waits on the file system, which another program may
// have dirtied after the round's check. Its cost is bounded so: a round's sync of the file
// system that took longer than kSlowWholeSyncFactor times what its logs would have taken file
// by file (the time per log of the latest round synced file by file, times the round's logs;
// unknown before the first such round), and at least kSlowWholeSyncFloor, sends that folder's
// rounds file by file for kFileByFileAfterSlow; then they try the one sync again.
class LogSyncer {
 public:
  static constexpr size_t kDefaultMaxOutstanding = 1024;
  // The logs that may be handed over and not yet finished in a process allowed descriptors
  // open files: each holds its file open until its job has finished, so a quarter of them,
  // from 64 to kDefaultMaxOutstanding. The service keeps that many descriptors from its
  // connections.
  [[nodiscard]] static size_t MaxOutstandingFor(uint64_t descriptors);
  // The logs a round takes at most, the oldest first: its syncs, its folders' included, are
  // all in flight at once, and a job waiting for room waits for one round of syncs, not for
  // every log handed over before it.
  static constexpr size_t kMostInRound = 127;
  // The syncs of a round in flight at once (its folders' included). A device takes syncs that
  // come together about as fast as one, so they run side by side (500 small logs: 46 ms with 8
  // in flight, 23 ms with 32). But where the sync of a new file writes its folder too (ext4
  // without a journal), every sync in flight waits its turn for the folder and is woken at
  // each turn: with 128 in flight that spinning took 6% of a 16-core machine starting jobs
  // over REST, with 16 under 2%, and the job rate with syncs rose from 0.85 to 0.95 of the rate
  // without them to 0.90 to 1.02.
  static constexpr size_t kMostSyncsInFlight = 16;
  // The bound of a round's sync of its file system (see above). File by file, a round's
  // syncs run side by side, so its time per log falls as rounds grow: measured on a small
  // round it overstates a large round's and lets the one sync take longer there, which the
  // factor leaves room for anyway; the floor keeps a round of a few logs, whose files take
  // a flush or two, from falling back for a sync that waited a moment on a busy disk.
  static constexpr int kSlowWholeSyncFactor = 4;
  static constexpr std::chrono::milliseconds kSlowWholeSyncFloor{50};
  static constexpr std::chrono::seconds kFileByFileAfterSlow{10};
  // commit: cfg::SaveJobRecords when empty. With SyncToDevice rounds sync their file system
  // when WholeSyncIsCheap says so.
  explicit LogSyncer(SyncFn sync = SyncToDevice, size_t max_outstanding = kDefaultMaxOutstanding,
                     CommitFn commit = {});
  // Finishes every log handed over, then ends the thread.
  ~LogSyncer();
  LogSyncer(const LogSyncer&) = delete;
  LogSyncer& operator=(const LogSyncer&) = delete;
  // Replaces the sync function (what was measured of the one before is forgotten). Rounds
  // sync whole file systems only with SyncToDevice itself (when cheap then); a function of
  // one's own gets each file and folder by itself unless SetWholeSyncs says when it takes
  // kFileSystem.
  void SetSync(SyncFn sync);
  // Rounds that may sync their file system do so when cheap() says so at their start (never:
  // empty).
  void SetWholeSyncs(std::function<bool()> cheap);
  // Replaces how a folder's file system type is read (at MakeFolder) and the clock rounds are
  // timed by.
  void SetStatfs(StatfsFn statfs);
  void SetClock(SyncClock clock);
  // Sets the bound of logs handed over and not yet finished (at least 1); jobs over a lower
  // bound wait until the jobs before them have finished.
  void SetMaxOutstanding(size_t n);

  // Hands over the log file at path (open as fd until then has run) and its folder: then runs
  // with the outcome once the lines written to fd and the file's entry in folder are on the
  // device, or with why they are not.
  void SyncThen(int fd, std::string path, std::string folder, std::function<void(base::Status)> then);
  // The same, returning once the log is durable.
  [[nodiscard]] base::Status Sync(int fd, const std::string& path, const std::string& folder);
  // SyncThen with an end of two steps: end decides, its record is committed with the records
  // of the round's other jobs, then the end's then runs with the commit's outcome.
  void EndThen(int fd, std::string path, std::string folder, JobEndFn end);
  // Returns once every log handed over so far has been synced and its job finished; the timed
  // form gives up after timeout (false).
  void Drain();
  [[nodiscard]] bool DrainFor(std::chrono::nanoseconds timeout);
  // Makes folder with its missing parents (0750), once in the syncer's life: every folder it
  // made, and the one that holds the topmost of them, are synced; an existing folder's parent
  // is synced all the same (whoever made it may not have). Later calls for a folder that was
  // made return at once. A round whose logs lie in a folder this did not make durable (it
  // failed) makes it so first. Called before the first log is made in the folder, it lets
  // the folder's rounds sync the file system.
  [[nodiscard]] base::Status MakeFolder(const std::string& folder);
  // Whether MakeFolder made folder (and made it durable).
  [[nodiscard]] bool FolderMade(const std::string& folder);
  // The rounds synced so far; those made durable by one sync of their file system, those
  // whose such sync failed and that were synced file by file then, and those whose such sync
  // was slow (their folder's rounds then went file by file for a while).
  struct RoundCounts {
    uint64_t rounds = 0, whole = 0, whole_failed = 0, whole_slow = 0;
  };
  [[nodiscard]] RoundCounts Rounds() const;
  // Logs handed over and not yet synced (waiting or in the round that runs now).
  [[nodiscard]] size_t Waiting() const;

 private:
  struct Item {
    int fd;
    std::string path;
    std::string folder;
    JobEndFn end;
  };
  struct Ending {
    JobEndFn end;
    base::Status durable;
  };
  using Round = std::vector<Ending>;
  void Loop();
  [[nodiscard]] SyncFn CurrentSync() const;
  // Runs fn(0) to fn(n - 1) on this thread and the helpers, and returns when all have run.
  void ForEach(size_t n, const std::function<void(size_t)>& fn);
  void HelperLoop();
  void FinisherLoop();
  // Ends the jobs of a synced round: their ends decided, their records committed together,
  // then each end's rest.
  void FinishRound(Round& round);
  // MakeFolder; before_its_logs: called before any log was made in the folder (so its rounds
  // may sync the file system), not for a round whose logs lie there.
  [[nodiscard]] base::Status MakeFolder(const std::string& folder, bool before_its_logs);
  // One job handed over has ended: its room is free.
  void Finished();
  // A descriptor of the file system that holds the folder of every log of the round, when the
  // round may be made durable by one sync of it at now; -1 when it is to be synced file by file.
  [[nodiscard]] int WholeSyncFd(const std::vector<Item>& round, const std::function<bool()>& cheap,
                                std::chrono::steady_clock::time_point now);
  // Whether a round of logs whose sync of the file system took took is slow (see above).
  [[nodiscard]] bool SlowWholeSyncLocked(std::chrono::nanoseconds took, size_t logs) const;
  // Syncs the files of the round and each of their folders, side by side: each job's outcome.
  [[nodiscard]] std::vector<base::Status> SyncEach(const SyncFn& sync, const std::vector<Item>& round);

  size_t max_outstanding_;  // guarded by mu_
  // Helpers of the rounds, with the round's own thread kMostSyncsInFlight syncs at once.
  static constexpr size_t kHelpers = kMostSyncsInFlight - 1;
  // Synced rounds are ended on these, started with the first log handed over.
  static constexpr size_t kFinishers = 16;
  std::mutex help_mu_;
  std::condition_variable help_cv_;
  std::condition_variable helped_cv_;
  const std::function<void(size_t)>* task_ = nullptr;  // the ForEach that runs now
  size_t task_size_ = 0;
  size_t task_next_ = 0;
  size_t task_done_ = 0;
  uint64_t task_generation_ = 0;
  bool helpers_stop_ = false;
  std::vector<std::thread> helpers_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // something was handed over, or the end
  std::condition_variable room_cv_;    // a job finished
  std::condition_variable idle_cv_;    // every job handed over finished
  std::condition_variable finish_cv_;  // a job's log is durable, or the end
  SyncFn sync_;
  std::function<bool()> whole_cheap_;  // empty: rounds sync file by file
  SyncClock clock_;
  const CommitFn commit_;
  std::vector<Item> pending_;
  size_t in_round_ = 0;
  size_t outstanding_ = 0;  // handed over and not yet finished
  std::deque<Round> finishing_;
  bool stopping_ = false;
  bool finishers_stop_ = false;
  std::thread thread_;  // started with the first log handed over
  std::vector<std::thread> finishers_;
  // The folders MakeFolder was asked for (a service has one or two).
  struct Folder {
    std::string path;
    bool made = false;  // and made durable
    // Opened (the folder, or the nearest folder that held it) at the first attempt to make
    // it, so before any of its logs; -1 when it could not be. Kept open until the end.
    int fd = -1;
    // Its rounds may sync the file system: fd is open, on a file system whose syncfs covers
    // every file, and no such sync failed.
    bool whole = false;
    // After a slow sync of the file system: its rounds go file by file until then.
    std::chrono::steady_clock::time_point whole_again_at{};
  };
  mutable std::mutex folders_mu_;
  std::vector<Folder> folders_;
  StatfsFn statfs_;  // guarded by folders_mu_, as are the two below
  RoundCounts counts_;
  std::chrono::nanoseconds file_sync_per_log_{0};  // of the latest round synced file by file; 0: none yet
};

// The job log file as the job's logger writes it: each line reaches the file before the
// followers are woken, so a follower woken for a line always finds it there.
class JobLogFile;
namespace detail {
struct JobLogTableCore;
}

class JobLog {
 public:
  JobLog(scribbet::LoggerPtr logger, std::string log_path, std::shared_ptr<sseNotifier> notifier,
         std::shared_ptr<JobLogFile> file, base::Error unmade = {})
      : Logger(std::move(logger)),
        LogPath(std::move(log_path)),
        notifier_(std::move(notifier)),
        file_(std::move(file)),
        unmade_(std::move(unmade)) {}

  const scribbet::LoggerPtr Logger;
  const std::string LogPath;

  // Acts once: closes the logger (every pending line reaches the file and the followers),
  // then the file, then ends the followers. A table that keeps the handle then keeps only
  // what an ended log needs (where it lies).
  void Close();
  [[nodiscard]] std::pair<WakeQueuePtr, UnsubscribeFn> Subscribe() { return notifier_->Subscribe(); }
  // Flushes the logger; fails when the file could not be made or a line could not be written
  // to it (the disk is full), with the first such error.
  [[nodiscard]] base::Status Written();
  // Makes the lines written so far and the file's name durable (through syncer, with the logs
  // of other jobs that end meanwhile). Nothing to do for a log that writes nowhere.
  [[nodiscard]] base::Status Sync(LogSyncer& syncer);
  // The same without waiting: end runs on a finisher thread of the syncer once the log is
  // durable (at once, on this thread, for a log that writes nowhere), and its record is
  // committed with those of the jobs synced in the same round. The handle stays open until
  // the end's last step has run.
  static void EndThen(const std::shared_ptr<JobLog>& log, LogSyncer& syncer, JobEndFn end);

 private:
  friend class JobLogTable;
  struct EndedTag {};
  // The handle of an ended log, as a lookup gives it: closed, logging nowhere.
  JobLog(EndedTag, scribbet::LoggerPtr discard, std::string log_path);

  std::shared_ptr<sseNotifier> notifier_;
  std::shared_ptr<JobLogFile> file_;  // null when the job logs nowhere
  const base::Error unmade_;          // why the file could not be made
  std::once_flag once_;
  // Set by the table that keeps the handle: tells it the log has ended.
  std::weak_ptr<detail::JobLogTableCore> table_;
  std::string table_key_;
};

using JobLogPtr = std::shared_ptr<JobLog>;

// The folder of the job logs below a log folder: <log folder>/jobs.
[[nodiscard]] std::string JobLogFolder(std::string_view log_folder);

// Makes the job log of a job under <log folder>/jobs (folder 0750, an empty file 0600 that
// replaces any earlier one). When the logger cannot be made the handle logs nowhere.
[[nodiscard]] JobLogPtr createJobLogIn(std::string_view log_folder, std::string_view job_id);

// The job logs of one job service by job id. Safe for concurrent use. A handle whose log has
// ended (closed) is kept as just its place on disk, and a lookup gives a closed handle for it:
// finished jobs stay for a day, and a busy service ends millions of them.
class JobLogTable {
 public:
  JobLogTable();
  // Stores the handle, replacing any handle of that id.
  void Put(std::string_view job_id, JobLogPtr log);
  [[nodiscard]] std::optional<JobLogPtr> GetJobLog(std::string_view job_id) const;
  // Closes and forgets the job's handle; nothing when there is none. The file stays.
  void closeAndRemoveJobLog(std::string_view job_id);

 private:
  std::shared_ptr<detail::JobLogTableCore> core_;
};

}  // namespace movrit::jobs
