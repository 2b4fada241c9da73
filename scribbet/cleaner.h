// The retention cleaner of rotating-file loggers: after each rotation it deletes the oldest
// rotated files while there are more than the logger keeps, while their total size is over
// the limit, or when they are older than the age limit, and compresses the rest with gzip,
// each file in a task of its own. The current file is never touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "scribbet/file_writer.h"
#include "scribbet/options.h"
#include "scribbet/signing_writer.h"
#include "scribbet/task_group.h"

namespace scribbet::detail {

// The limits the cleaner reads at each run; the logger updates them under the write lock.
struct RetentionSettings {
  std::shared_mutex mu;
  std::string logDir;
  int maxFilesToKeep = 0;
  int64_t maxTotalBytes = 0;
  std::chrono::nanoseconds maxAge{0};
  bool gzipOnRotation = false;
  bool useLocalTime = false;
  Clock clock;
  // Its current file is never touched. Weak: the signer owns the file writer, whose cleanup
  // hook leads back here.
  std::weak_ptr<SigningWriter> signer;
};

// What the cleaner knows of one file.
struct RetentionEntry {
  std::string name;
  int64_t size = 0;
  bool empty = false;
  bool is_signed = false;
  std::string chainID;
  uint64_t seq = 0;
  std::string start;
};

RetentionEntry ReadRetentionEntry(const std::string& dir, const std::string& name, int64_t size);
// "2025-03-04 17:05:09" from the first time stamp in a file name; empty without one.
std::string NameTime(std::string_view name);
// Compresses path to path.gz (level 9) through path.gz.tmp and deletes path; on failure the
// original stays and the temporary file is removed. False when it did not compress.
bool TryGzipFile(const std::string& path);

// Compression tasks started by every cleaner of the process so far.
uint64_t CompressionTasksStarted();

class Cleaner {
 public:
  explicit Cleaner(std::shared_ptr<RetentionSettings> settings) : settings_(std::move(settings)) {}
  // Prunes and compresses the files of the log at base_path (candidates oldest first).
  void Run(const std::string& base_path, const std::vector<FileCandidate>& candidates);
  // Waits for the compressions started so far.
  void WaitCompressions() { compressions_.JoinAll(); }

 private:
  std::shared_ptr<RetentionSettings> settings_;
  TaskGroup compressions_;
};

}  // namespace scribbet::detail
