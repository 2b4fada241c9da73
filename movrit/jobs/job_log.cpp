#include "movrit/jobs/job_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

void JobLog::Close() {
  std::call_once(once_, [this] {
    Logger->Close();
    // The closed handle stays in the table for a day: let go of the logger's writer threads
    // and buffers now (later lines go nowhere, as they would after the close).
    if (auto st = Logger->Reconfigure({scribbet::OptDestination(scribbet::DstDiscard)}); !st) {
      // Refused: the closed logger keeps discarding.
    }
    if (file_) file_->Close();
    notifier_->Close();
  });
}

base::Status JobLog::Written() {
  if (!unmade_.ok()) return base::Fail(unmade_);
  if (!file_) return base::Ok();
  Logger->Flush();
  return file_->Failure();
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

void JobLogTable::Put(std::string_view job_id, JobLogPtr log) {
  std::lock_guard lock(mu_);
  logs_.insert_or_assign(std::string(job_id), std::move(log));
}

std::optional<JobLogPtr> JobLogTable::GetJobLog(std::string_view job_id) const {
  std::lock_guard lock(mu_);
  auto it = logs_.find(job_id);
  if (it == logs_.end()) return std::nullopt;
  return it->second;
}

void JobLogTable::closeAndRemoveJobLog(std::string_view job_id) {
  JobLogPtr log;
  {
    std::lock_guard lock(mu_);
    auto it = logs_.find(job_id);
    if (it == logs_.end()) return;
    log = std::move(it->second);
    logs_.erase(it);
  }
  log->Close();
}

}  // namespace movrit::jobs
