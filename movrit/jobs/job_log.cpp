#include "movrit/jobs/job_log.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>


namespace movrit::jobs {
namespace {

// Creates the folder with its parents at 0750; errors are left to the logger to report.
void MakeFolder(const std::string& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return;
  std::filesystem::create_directories(folder, ec);
  if (!ec) ::chmod(folder.c_str(), 0750);
}

}  // namespace

class JobLogFile : public scribbet::Writer {
 public:
  // An empty file at 0600, truncating an earlier one of the same name.
  static base::Result<std::shared_ptr<JobLogFile>> Create(const std::string& path,
                                                          std::shared_ptr<sseNotifier> notifier) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
    ::fchmod(fd, 0600);  // an earlier file of that name keeps no wider mode
    return std::make_shared<JobLogFile>(fd, std::move(notifier));
  }
  JobLogFile(int fd, std::shared_ptr<sseNotifier> notifier) : fd_(fd), notifier_(std::move(notifier)) {}
  ~JobLogFile() override { Close(); }

  base::Status Write(std::string_view data) override {
    base::Status st = WriteAll(data);
    notifier_->Write(data).value();
    return st;
  }
  // The first write that failed.
  base::Status Failure() {
    std::lock_guard lock(mu_);
    if (!failure_.ok()) return base::Fail(failure_);
    return base::Ok();
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The open file; -1 once closed. Only its job closes it, after its last use of this.
  int Fd() {
    std::lock_guard lock(mu_);
    return fd_;
  }

 private:
  base::Status WriteAll(std::string_view data) {
    std::lock_guard lock(mu_);
    while (!data.empty() && fd_ >= 0) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const base::Error err = base::Error::FromErrno(errno, "write");
        if (failure_.ok()) failure_ = err;
        return base::Fail(err);
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

  std::mutex mu_;
  int fd_;
  base::Error failure_;
  std::shared_ptr<sseNotifier> notifier_;
};

base::Status sseNotifier::Write(std::string_view) {
  std::lock_guard lock(mu_);
  for (const WakeQueuePtr& q : subscribers_) q->Post();
  return base::Ok();
}

std::pair<WakeQueuePtr, UnsubscribeFn> sseNotifier::Subscribe() {
  auto q = std::make_shared<WakeQueue>();
  std::lock_guard lock(mu_);
  if (closed_) {
    q->Close();
    return {q, [] {}};
  }
  subscribers_.push_back(q);
  std::weak_ptr<sseNotifier> weak = weak_from_this();
  std::weak_ptr<WakeQueue> weak_q = q;
  return {q, [weak, weak_q] {
            auto self = weak.lock();
            auto queue = weak_q.lock();
            if (!self || !queue) return;
            std::lock_guard lock(self->mu_);
            auto it = std::find(self->subscribers_.begin(), self->subscribers_.end(), queue);
            if (it != self->subscribers_.end()) self->subscribers_.erase(it);
          }};
}

void sseNotifier::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (const WakeQueuePtr& q : subscribers_) q->Close();
  subscribers_.clear();
}

size_t sseNotifier::Followers() const {
  std::lock_guard lock(mu_);
  return subscribers_.size();
}

namespace detail {

// The table's maps, shared with the handles it keeps so that a handle can tell it that its log
// has ended (a handle may outlive its table).
struct JobLogTableCore {
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // An ended log: the folder it lies in (shared by the logs of one folder) and, for a path not
  // of the form <folder>/<job id>.log, the whole path in its place.
  struct Ended {
    std::shared_ptr<const std::string> folder;
    bool whole_path = false;
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

  mutable std::mutex mu;
  Map<JobLogPtr> live;  // an id is in one of the two maps, never in both
  Map<Ended> ended;
  std::shared_ptr<const std::string> last_folder;
  const scribbet::LoggerPtr discard = scribbet::NewDiscard();

  // The table's handle of the ended log, for its caller to let go of (after the lock).
  [[nodiscard]] JobLogPtr Ends(std::string_view job_id, const JobLog* log) {
    JobLogPtr gone;
    std::lock_guard lock(mu);
    auto it = live.find(job_id);
    if (it == live.end() || it->second.get() != log) return gone;  // forgotten, or replaced by a newer log
    const std::string& path = log->LogPath;
    const std::string suffix = "/" + it->first + ".log";
    Ended e;
    std::string folder = path;
    if (path.size() > suffix.size() && path.ends_with(suffix)) {
      folder.resize(path.size() - suffix.size());
    } else {
      e.whole_path = true;
    }
    if (!last_folder || *last_folder != folder) last_folder = std::make_shared<const std::string>(std::move(folder));
    e.folder = last_folder;
    auto node = live.extract(it);
    gone = std::move(node.mapped());
    ended.insert_or_assign(std::move(node.key()), std::move(e));
    return gone;
  }

  std::string PathOf(std::string_view job_id, const Ended& e) const {
    if (e.whole_path) return *e.folder;
    std::string path = *e.folder;
    path += '/';
    path += job_id;
    path += ".log";
    return path;
  }
};

}  // namespace detail

JobLog::JobLog(EndedTag, scribbet::LoggerPtr discard, std::string log_path)
    : Logger(std::move(discard)), LogPath(std::move(log_path)), notifier_(std::make_shared<sseNotifier>()) {
  notifier_->Close();
  std::call_once(once_, [] {});  // ended already: Close has nothing left to do
}

void JobLog::Close() {
  JobLogPtr released;  // the table's handle: when it is the last, this ends with this call
  std::call_once(once_, [this, &released] {
    Logger->Close();
    // Later lines go nowhere, as they would after the close; the logger lets go of its
    // writer threads and buffers now.
    if (auto st = Logger->Reconfigure({scribbet::OptDestination(scribbet::DstDiscard)}); !st) {
      // Refused: the closed logger keeps discarding.
    }
    if (file_) file_->Close();
    notifier_->Close();
    // The table keeps only where the log lies; whoever still holds this handle keeps it.
    if (auto table = table_.lock()) released = table->Ends(table_key_, this);
  });
}

base::Status JobLog::Written() {
  if (!unmade_.ok()) return base::Fail(unmade_);
  if (!file_) return base::Ok();
  Logger->Flush();
  return file_->Failure();
}

namespace {

std::string FolderOfLog(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The sync of one thing, a failure of the sync function included.
base::Status Guarded(const SyncFn& sync, SyncWhat what, int fd, const std::string& path) {
  try {
    return sync(what, fd, path);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("sync {}: {}", path, e.what()));
  }
}

}  // namespace

base::Status JobLog::Sync(LogSyncer& syncer) {
  if (!file_) return base::Ok();
  const int fd = file_->Fd();
  if (fd < 0) return base::Ok();  // closed: its lines were synced before, or it never had any
  return syncer.Sync(fd, LogPath, FolderOfLog(LogPath));
}

void JobLog::EndThen(const std::shared_ptr<JobLog>& log, LogSyncer& syncer, JobEndFn end) {
  const int fd = log->file_ ? log->file_->Fd() : -1;
  if (fd < 0) {
    JobEnd done = end(base::Ok());
    base::Status saved = base::Ok();
    if (done.record && done.store != nullptr) saved = cfg::SaveJobRecord(*done.store, *done.record);
    if (done.then) done.then(std::move(saved));
    return;
  }
  // The handle stays with the end until its last step has run.
  syncer.EndThen(fd, log->LogPath, FolderOfLog(log->LogPath), [log, end = std::move(end)](base::Status st) {
    JobEnd done = end(std::move(st));
    if (done.then) {
      done.then = [log, then = std::move(done.then)](base::Status saved) { then(std::move(saved)); };
    }
    return done;
  });
}

base::Status SyncToDevice(SyncWhat what, int fd, const std::string& path) {
  for (;;) {
    const int rc = what == SyncWhat::kFile ? ::fdatasync(fd) : what == SyncWhat::kFolder ? ::fsync(fd) : ::syncfs(fd);
    if (rc == 0) return base::Ok();
    if (errno != EINTR) {
      const char* call = what == SyncWhat::kFile ? "fdatasync" : what == SyncWhat::kFolder ? "fsync" : "syncfs";
      return base::Fail(base::Error::FromErrno(errno, call, path));
    }
  }
}

namespace {

// Whether syncfs reports a failure to write any file of its file system since the descriptor
// was opened: from Linux 5.8 (before, it reported nothing).
bool SyncfsReportsWriteErrors() {
  static const bool reports = [] {
    utsname u{};
    if (::uname(&u) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(u.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

// The bytes dirty or being written on the machine, from /proc/meminfo; none when unreadable.
std::optional<uint64_t> UnwrittenBytes() {
  const int fd = ::open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[8192];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  uint64_t total = 0;
  for (const char* key : {"\nDirty:", "\nWriteback:"}) {
    const char* at = std::strstr(buf, key);
    unsigned long long kb = 0;
    if (at == nullptr || std::sscanf(at + std::strlen(key), "%llu", &kb) != 1) return std::nullopt;
    total += kb * 1024;
  }
  return total;
}

bool IsSyncToDevice(const SyncFn& sync) {
  using Fn = base::Status (*)(SyncWhat, int, const std::string&);
  const Fn* fn = sync.target<Fn>();
  return fn != nullptr && *fn == &SyncToDevice;
}

}  // namespace

bool SyncfsCoversEveryFile(int64_t fs_type) {
  switch (static_cast<uint32_t>(fs_type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

bool WholeSyncIsCheap() {
  if (!SyncfsReportsWriteErrors()) return false;
  const std::optional<uint64_t> unwritten = UnwrittenBytes();
  return unwritten && *unwritten <= kMostUnwrittenForWholeSync;
}

LogSyncer::LogSyncer(SyncFn sync, size_t max_outstanding, CommitFn commit)
    : max_outstanding_(std::max<size_t>(1, max_outstanding)),
      sync_(std::move(sync)),
      clock_([] { return std::chrono::steady_clock::now(); }),
      commit_(commit ? std::move(commit) : CommitFn(cfg::SaveJobRecords)),
      statfs_([](int fd, struct statfs* out) { return ::fstatfs(fd, out); }) {
  if (IsSyncToDevice(sync_)) whole_cheap_ = WholeSyncIsCheap;
}

size_t LogSyncer::MaxOutstandingFor(uint64_t descriptors) {
  return static_cast<size_t>(std::clamp<uint64_t>(descriptors / 4, 64, kDefaultMaxOutstanding));
}

void LogSyncer::SetMaxOutstanding(size_t n) {
  {
    std::lock_guard lock(mu_);
    max_outstanding_ = std::max<size_t>(1, n);
  }
  room_cv_.notify_all();
}

LogSyncer::~LogSyncer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mu_);
    finishers_stop_ = true;
  }
  finish_cv_.notify_all();
  for (std::thread& t : finishers_) t.join();
  {
    std::lock_guard lock(help_mu_);
    helpers_stop_ = true;
  }
  help_cv_.notify_all();
  for (std::thread& t : helpers_) t.join();
  for (const Folder& f : folders_) {
    if (f.fd >= 0) ::close(f.fd);
  }
}

void LogSyncer::ForEach(size_t n, const std::function<void(size_t)>& fn) {
  if (n <= 1) {
    if (n == 1) fn(0);
    return;
  }
  std::unique_lock lock(help_mu_);
  // As many helpers as the largest round so far has needed, up to kHelpers.
  while (helpers_.size() < std::min(n - 1, kHelpers)) helpers_.emplace_back([this] { HelperLoop(); });
  task_ = &fn;
  task_size_ = n;
  task_next_ = 0;
  task_done_ = 0;
  ++task_generation_;
  // Only as many as there is work for: a round of two wakes one helper, not all of them.
  for (size_t i = 0, wake = std::min(n - 1, helpers_.size()); i < wake; ++i) help_cv_.notify_one();
  while (task_next_ < task_size_) {
    const size_t i = task_next_++;
    lock.unlock();
    fn(i);
    lock.lock();
    ++task_done_;
  }
  helped_cv_.wait(lock, [&] { return task_done_ == task_size_; });
  task_ = nullptr;
}

void LogSyncer::HelperLoop() {
  std::unique_lock lock(help_mu_);
  uint64_t seen = 0;
  for (;;) {
    help_cv_.wait(lock, [&] { return helpers_stop_ || (task_ != nullptr && task_generation_ != seen); });
    if (helpers_stop_) return;
    seen = task_generation_;
    const std::function<void(size_t)>* fn = task_;
    while (task_next_ < task_size_) {
      const size_t i = task_next_++;
      lock.unlock();
      (*fn)(i);
      lock.lock();
      if (++task_done_ == task_size_) helped_cv_.notify_all();
    }
  }
}

void LogSyncer::SetSync(SyncFn sync) {
  {
    std::lock_guard lock(mu_);
    sync_ = std::move(sync);
    whole_cheap_ = IsSyncToDevice(sync_) ? std::function<bool()>(WholeSyncIsCheap) : nullptr;
  }
  std::lock_guard lock(folders_mu_);
  file_sync_per_log_ = std::chrono::nanoseconds(0);
}

void LogSyncer::SetWholeSyncs(std::function<bool()> cheap) {
  std::lock_guard lock(mu_);
  whole_cheap_ = std::move(cheap);
}

void LogSyncer::SetStatfs(StatfsFn statfs) {
  std::lock_guard lock(folders_mu_);
  statfs_ = std::move(statfs);
}

void LogSyncer::SetClock(SyncClock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

LogSyncer::RoundCounts LogSyncer::Rounds() const {
  std::lock_guard lock(folders_mu_);
  return counts_;
}

SyncFn LogSyncer::CurrentSync() const {
  std::lock_guard lock(mu_);
  return sync_;
}

size_t LogSyncer::Waiting() const {
  std::lock_guard lock(mu_);
  return pending_.size() + in_round_;
}

void LogSyncer::SyncThen(int fd, std::string path, std::string folder, std::function<void(base::Status)> then) {
  EndThen(fd, std::move(path), std::move(folder), [then = std::move(then)](base::Status st) {
    then(std::move(st));
    return JobEnd{};
  });
}

void LogSyncer::EndThen(int fd, std::string path, std::string folder, JobEndFn end) {
  std::unique_lock lock(mu_);
  room_cv_.wait(lock, [&] { return outstanding_ < max_outstanding_; });
  ++outstanding_;
  pending_.push_back(Item{fd, std::move(path), std::move(folder), std::move(end)});
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { Loop(); });
    for (size_t i = 0; i < kFinishers; ++i) finishers_.emplace_back([this] { FinisherLoop(); });
  }
  work_cv_.notify_one();
}

base::Status LogSyncer::Sync(int fd, const std::string& path, const std::string& folder) {
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  base::Status result = base::Ok();
  SyncThen(fd, path, folder, [&](base::Status st) {
    std::lock_guard lock(done_mu);
    result = std::move(st);
    done = true;
    done_cv.notify_all();
  });
  std::unique_lock lock(done_mu);
  done_cv.wait(lock, [&] { return done; });
  return result;
}

void LogSyncer::Drain() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return outstanding_ == 0; });
}

bool LogSyncer::DrainFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, timeout, [&] { return outstanding_ == 0; });
}

void LogSyncer::FinisherLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    finish_cv_.wait(lock, [&] { return finishers_stop_ || !finishing_.empty(); });
    if (finishing_.empty()) return;  // the end, and every job finished
    Round round = std::move(finishing_.front());
    finishing_.pop_front();
    lock.unlock();
    FinishRound(round);
    lock.lock();
  }
}

void LogSyncer::Finished() {
  std::lock_guard lock(mu_);
  --outstanding_;
  room_cv_.notify_one();
  if (outstanding_ == 0) idle_cv_.notify_all();
}

void LogSyncer::FinishRound(Round& round) {
  // A job's own failure to finish is its own; the other jobs of the round still finish.
  std::vector<JobEnd> ends(round.size());
  for (size_t i = 0; i < round.size(); ++i) {
    try {
      ends[i] = round[i].end(std::move(round[i].durable));
    } catch (...) {
      ends[i] = JobEnd{};
    }
  }
  // The records of each store in one commit (a server has one store).
  std::vector<base::Status> saved(round.size(), base::Ok());
  std::vector<bool> done(round.size(), false);
  for (size_t i = 0; i < round.size(); ++i) {
    if (done[i] || !ends[i].record || ends[i].store == nullptr) continue;
    cfg::Store* store = ends[i].store;
    std::vector<size_t> of_store;
    std::vector<cfg::JobRecord> records;
    for (size_t j = i; j < round.size(); ++j) {
      if (done[j] || !ends[j].record || ends[j].store != store) continue;
      done[j] = true;
      of_store.push_back(j);
      records.push_back(std::move(*ends[j].record));
    }
    std::vector<base::Status> results;
    try {
      results = commit_(*store, records);
    } catch (const std::exception& e) {
      results.assign(records.size(), base::Fail(base::Errorf("commit of the job records: {}", e.what())));
    }
    for (size_t k = 0; k < of_store.size(); ++k) {
      saved[of_store[k]] = k < results.size()
                               ? std::move(results[k])
                               : base::Fail(base::Error("the job record's commit gave no outcome"));
    }
  }
  // Each job's room is given back as soon as it has ended, not when the whole round has: a
  // large round (after a stall of the device) does not hold the jobs waiting for room meanwhile.
  for (size_t i = 0; i < round.size(); ++i) {
    try {
      if (ends[i].then) ends[i].then(std::move(saved[i]));
    } catch (...) {
      // As above: the job's own; the rest of the round still publish.
    }
    ends[i] = JobEnd{};  // lets go of the handles the job handed over
    round[i].end = nullptr;
    Finished();
  }
}

int LogSyncer::WholeSyncFd(const std::vector<Item>& round, const std::function<bool()>& cheap,
                           std::chrono::steady_clock::time_point now) {
  if (!cheap) return -1;
  const std::string& folder = round[0].folder;
  if (std::any_of(round.begin(), round.end(), [&](const Item& item) { return item.folder != folder; })) return -1;
  int fd = -1;
  {
    std::lock_guard lock(folders_mu_);
    auto it = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == folder; });
    if (it == folders_.end() || !it->made || !it->whole || now < it->whole_again_at) return -1;
    fd = it->fd;  // open until the end, and only this thread syncs through it
  }
  return cheap() ? fd : -1;
}

bool LogSyncer::SlowWholeSyncLocked(std::chrono::nanoseconds took, size_t logs) const {
  const std::chrono::nanoseconds file_by_file = file_sync_per_log_ * static_cast<int64_t>(logs);
  return took > std::max<std::chrono::nanoseconds>(kSlowWholeSyncFloor, kSlowWholeSyncFactor * file_by_file);
}

std::vector<base::Status> LogSyncer::SyncEach(const SyncFn& sync, const std::vector<Item>& round) {
  // Each folder once (the entries of every file of the round made there), side by side
  // with the files: both must be on the device before any of the round's jobs ends.
  std::vector<const std::string*> folders;
  for (const Item& item : round) {
    if (std::none_of(folders.begin(), folders.end(), [&](const std::string* f) { return *f == item.folder; }))
      folders.push_back(&item.folder);
  }
  std::vector<base::Status> results(round.size(), base::Ok());
  std::vector<base::Status> folder_results(folders.size(), base::Ok());
  ForEach(round.size() + folders.size(), [&](size_t i) {
    if (i < round.size()) {
      results[i] = Guarded(sync, SyncWhat::kFile, round[i].fd, round[i].path);
      return;
    }
    const std::string& folder = *folders[i - round.size()];
    base::Status& st = folder_results[i - round.size()];
    // A folder whose making was not made durable (a sync refused then) is made durable
    // now, the folders that hold it included, or its logs' jobs do not end well.
    if (!FolderMade(folder)) {
      st = MakeFolder(folder, false);
      if (!st) return;
    }
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
      st = base::Fail(base::Error::FromErrno(errno, "open", folder));
      return;
    }
    st = Guarded(sync, SyncWhat::kFolder, dfd, folder);
    ::close(dfd);
  });
  for (size_t f = 0; f < folders.size(); ++f) {
    if (folder_results[f]) continue;
    for (size_t i = 0; i < round.size(); ++i) {
      if (round[i].folder == *folders[f] && results[i]) results[i] = folder_results[f];
    }
  }
  return results;
}

void LogSyncer::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) return;  // stopping, and every log handed over is done
    // The oldest logs, as many as are synced at once: a job waiting for room waits for one
    // round of syncs, not for the whole backlog to be synced.
    std::vector<Item> round;
    if (pending_.size() <= kMostInRound) {
      round.swap(pending_);
    } else {
      const auto end = pending_.begin() + static_cast<std::ptrdiff_t>(kMostInRound);
      round.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(end));
      pending_.erase(pending_.begin(), end);
    }
    in_round_ = round.size();
    const SyncFn sync = sync_;
    const std::function<bool()> cheap = whole_cheap_;
    const SyncClock clock = clock_;
    lock.unlock();
    // File by file: every file's lines on their way to the device first (side by side:
    // starting a write may wait for the file system), then the syncs. One sync of the file
    // system starts every write itself.
    const int fs = WholeSyncFd(round, cheap, clock());
    if (fs < 0 && round.size() > 1) {
      ForEach(round.size(),
              [&](size_t i) { (void)::sync_file_range(round[i].fd, 0, 0, SYNC_FILE_RANGE_WRITE); });
    }
    std::vector<base::Status> results;
    if (fs >= 0) {
      const auto began = clock();
      const base::Status st = Guarded(sync, SyncWhat::kFileSystem, fs, round[0].folder);
      const auto ended = clock();
      std::lock_guard folders_lock(folders_mu_);
      ++counts_.whole;
      if (st) {
        results.assign(round.size(), base::Ok());
        if (SlowWholeSyncLocked(ended - began, round.size())) {
          ++counts_.whole_slow;
          for (Folder& f : folders_) {
            if (f.path == round[0].folder) f.whole_again_at = ended + kFileByFileAfterSlow;
          }
        }
      } else {
        // Which file it was is for each file's own sync to tell; and it may have been a log
        // of a later round, which a later sync of the whole would not report again.
        ++counts_.whole_failed;
        for (Folder& f : folders_) {
          if (f.path == round[0].folder) f.whole = false;
        }
      }
    }
    if (results.empty()) {
      const auto began = clock();
      results = SyncEach(sync, round);
      const auto took = clock() - began;
      std::lock_guard folders_lock(folders_mu_);
      file_sync_per_log_ = took / static_cast<int64_t>(round.size());
    }
    {
      std::lock_guard folders_lock(folders_mu_);
      ++counts_.rounds;
    }
    Round synced;
    synced.reserve(round.size());
    for (size_t i = 0; i < round.size(); ++i)
      synced.push_back(Ending{std::move(round[i].end), std::move(results[i])});
    lock.lock();
    finishing_.push_back(std::move(synced));
    in_round_ = 0;
    finish_cv_.notify_one();
    round.clear();
  }
}

bool LogSyncer::FolderMade(const std::string& folder) {
  std::lock_guard lock(folders_mu_);
  return std::any_of(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == folder && f.made; });
}

base::Status LogSyncer::MakeFolder(const std::string& folder) { return MakeFolder(folder, true); }

base::Status LogSyncer::MakeFolder(const std::string& folder, bool before_its_logs) {
  std::lock_guard lock(folders_mu_);
  auto entry = std::find_if(folders_.begin(), folders_.end(), [&](const Folder& f) { return f.path == folder; });
  if (entry != folders_.end() && entry->made) return base::Ok();
  const SyncFn sync = CurrentSync();
  // The missing folders, innermost first, and the existing one that holds them.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path at(folder);
  std::error_code ec;
  while (!at.empty() && !std::filesystem::exists(at, ec)) {
    missing.push_back(at);
    if (at == at.parent_path()) break;
    at = at.parent_path();
  }
  if (entry == folders_.end()) {
    Folder f{folder};
    if (before_its_logs) {
      // No log has been made in the folder yet, so a sync of the file system through this
      // descriptor reports a failure to write any of them.
      const std::string open_at = missing.empty() ? folder : at.empty() ? std::string(".") : at.string();
      f.fd = ::open(open_at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      f.whole = f.fd >= 0;
    }
    folders_.push_back(std::move(f));
    entry = folders_.end() - 1;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0750) != 0 && errno != EEXIST) return base::Fail(base::Error::FromErrno(errno, "mkdir", it->string()));
    ::chmod(it->c_str(), 0750);
  }
  if (!std::filesystem::is_directory(folder, ec)) return base::Fail(base::Error::FromErrno(ENOTDIR, "mkdir", folder));
  // The folder itself, then every folder that holds a new one (or the existing folder's own).
  std::vector<std::string> to_sync{folder};
  for (const auto& made : missing) to_sync.push_back(made.parent_path().string());
  if (missing.empty()) to_sync.push_back(std::filesystem::path(folder).parent_path().string());
  for (const std::string& f : to_sync) {
    if (f.empty()) continue;
    const int dfd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return base::Fail(base::Error::FromErrno(errno, "open", f));
    base::Status st = sync(SyncWhat::kFolder, dfd, f);
    ::close(dfd);
    if (!st) return st;
  }
  entry->made = true;
  // The descriptor was of the folder that held it: its file system must be the folder's, and
  // one whose syncfs covers every file.
  struct stat of_fd{}, of_folder{};
  if (entry->whole && (::fstat(entry->fd, &of_fd) != 0 || ::stat(folder.c_str(), &of_folder) != 0 ||
                       of_fd.st_dev != of_folder.st_dev))
    entry->whole = false;
  struct statfs fs{};
  if (entry->whole && (!statfs_ || statfs_(entry->fd, &fs) != 0 || !SyncfsCoversEveryFile(fs.f_type)))
    entry->whole = false;
  return base::Ok();
}

std::string JobLogFolder(std::string_view log_folder) {
  return (std::filesystem::path(log_folder) / "jobs").string();
}

JobLogPtr createJobLogIn(std::string_view log_folder, std::string_view job_id) {
  const std::string folder = JobLogFolder(log_folder);
  MakeFolder(folder);
  const std::string path = (std::filesystem::path(folder) / (std::string(job_id) + ".log")).string();
  auto notifier = std::make_shared<sseNotifier>();
  std::shared_ptr<JobLogFile> file;
  scribbet::LoggerPtr logger;
  base::Error unmade;
  if (auto made_file = JobLogFile::Create(path, notifier)) {
    file = *made_file;
    // A job's lines go to its file on the job's own thread: a writer thread for each job
    // would cost more than the job.
    auto made = scribbet::New(
        "movrit-job", {scribbet::OptDestination(scribbet::DstCustomWriterRaw), scribbet::OptIOWriter(file),
                       scribbet::OptSeverity(scribbet::SeverityTrace), scribbet::OptWriteOnCaller(true)});
    if (made) logger = *made;
  } else {
    unmade = made_file.error();
  }
  if (!logger) {
    logger = scribbet::NewDiscard();
    file.reset();
  }
  return std::make_shared<JobLog>(std::move(logger), path, std::move(notifier), std::move(file), std::move(unmade));
}

JobLogTable::JobLogTable() : core_(std::make_shared<detail::JobLogTableCore>()) {}

void JobLogTable::Put(std::string_view job_id, JobLogPtr log) {
  log->table_ = core_;
  log->table_key_ = std::string(job_id);
  std::lock_guard lock(core_->mu);
  if (auto it = core_->ended.find(job_id); it != core_->ended.end()) core_->ended.erase(it);
  core_->live.insert_or_assign(std::string(job_id), std::move(log));
}

std::optional<JobLogPtr> JobLogTable::GetJobLog(std::string_view job_id) const {
  std::string path;
  {
    std::lock_guard lock(core_->mu);
    if (auto it = core_->live.find(job_id); it != core_->live.end()) return it->second;
    auto it = core_->ended.find(job_id);
    if (it == core_->ended.end()) return std::nullopt;
    path = core_->PathOf(job_id, it->second);
  }
  return std::shared_ptr<JobLog>(new JobLog(JobLog::EndedTag{}, core_->discard, std::move(path)));
}

void JobLogTable::closeAndRemoveJobLog(std::string_view job_id) {
  JobLogPtr log;
  {
    std::lock_guard lock(core_->mu);
    if (auto it = core_->ended.find(job_id); it != core_->ended.end()) {
      core_->ended.erase(it);
      return;
    }
    auto it = core_->live.find(job_id);
    if (it == core_->live.end()) return;
    log = std::move(it->second);
    core_->live.erase(it);
  }
  log->Close();
}

}  // namespace movrit::jobs
