// Job logs: one JSON-lines file per job (the folder "jobs" of the log folder, named after
// the job id with ".log"), written at trace level by a logger of its own, and the live
// followers that learn without polling that the file has grown and, at the end, that it is
// complete. The notifier carries no log data: followers read the file.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

// The job log file as the job's logger writes it: each line reaches the file before the
// followers are woken, so a follower woken for a line always finds it there.
class JobLogFile;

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
  // then the file, then ends the followers.
  void Close();
  [[nodiscard]] std::pair<WakeQueuePtr, UnsubscribeFn> Subscribe() { return notifier_->Subscribe(); }
  // Flushes the logger; fails when the file could not be made or a line could not be written
  // to it (the disk is full), with the first such error.
  [[nodiscard]] base::Status Written();

 private:
  std::shared_ptr<sseNotifier> notifier_;
  std::shared_ptr<JobLogFile> file_;  // null when the job logs nowhere
  const base::Error unmade_;          // why the file could not be made
  std::once_flag once_;
};

using JobLogPtr = std::shared_ptr<JobLog>;

// The folder of the job logs below a log folder: <log folder>/jobs.
[[nodiscard]] std::string JobLogFolder(std::string_view log_folder);

// Makes the job log of a job under <log folder>/jobs (folder 0750, an empty file 0600 that
// replaces any earlier one). When the logger cannot be made the handle logs nowhere.
[[nodiscard]] JobLogPtr createJobLogIn(std::string_view log_folder, std::string_view job_id);

// The job logs of one job service by job id. Safe for concurrent use.
class JobLogTable {
 public:
  // Stores the handle, replacing any handle of that id.
  void Put(std::string_view job_id, JobLogPtr log);
  [[nodiscard]] std::optional<JobLogPtr> GetJobLog(std::string_view job_id) const;
  // Closes and forgets the job's handle; nothing when there is none. The file stays.
  void closeAndRemoveJobLog(std::string_view job_id);

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, JobLogPtr, StringHash, std::equal_to<>> logs_;
};

}  // namespace movrit::jobs
