// The rotating file writer behind the file destinations. The data never lives at the base
// path itself: each file is named after the base path with the time of its opening put
// before the extension (svc.jsonl -> svc.2025-03-04T17-05-09.jsonl), and the base path
// becomes a symbolic link to the current file.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "scribbet/options.h"
#include "scribbet/task_group.h"
#include "scribbet/time_text.h"
#include "scribbet/writer.h"

namespace scribbet::detail {

struct FileCandidate {
  std::string name;  // bare name
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime;
};

// Receives, after every rotation, the base path, the number of rotated files to keep and
// the logger's files other than the link, oldest first.
using CleanupHook = std::function<void(const std::string& base_path, int files_to_keep,
                                       const std::vector<FileCandidate>& candidates)>;

struct RotatingFileSettings {
  std::string base_path;
  uint32_t file_mode = 0644;
  int64_t max_size = 0;  // 0: no size rotation
  int files_to_keep = 0;
  bool local_time = false;
  Clock clock;
  CleanupHook cleanup;  // empty: delete every file but the newest
  // Text put at the top of every new file (a file reopened within its second keeps its own).
  std::function<std::string(TimePoint now)> file_header;
  // Called, under the writer's lock, each time a rotation has opened the next file (not for
  // the first file): the signing writer starts a new file of its chain on its next line.
  std::function<void()> on_new_file;
};

class RotatingFileWriter final : public EntryWriter {
 public:
  explicit RotatingFileWriter(RotatingFileSettings settings);
  ~RotatingFileWriter() override;

  base::Status WriteEntry(Severity level, std::string_view line) override;
  base::Status Sync() override;
  // Also waits for the background work of the rotations (link, listing, cleanup; not the
  // cleaner's compressions), so the base path leads to the file when it returns.
  base::Status Close() override;
  // Starts a new file now (the daily rotation); within the same second the current file is
  // reopened.
  base::Status Rotate();
  // Waits for the background work of earlier rotations (link, listing, cleanup).
  void WaitBackground();

  // The file name for a moment: base path with ".<stamp>" before the extension.
  static std::string NameFor(const std::string& base_path, const std::string& stamp);

 private:
  base::Status RotateLocked();
  base::Status FlushLocked();
  void StartBackground(const std::string& new_path);

  const RotatingFileSettings settings_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;  // bytes written to the current file since it was opened
  std::string path_;
  std::string pending_;  // lines taken in one batch of the writer thread, written by Sync
  bool closed_ = false;
  struct Background {
    std::mutex mu;
    uint64_t linked = 0;               // generation of the rotation the link points to
    std::atomic<uint64_t> started{0};  // generations handed out
  };
  std::shared_ptr<Background> background_ = std::make_shared<Background>();
  TaskGroup background_tasks_;  // last member: joined first on destruction
};

// Lists the files of a rotating log (bare names matching stem.*ext or stem.*ext.gz, except the
// base name itself and stem.error+ext), oldest modification time first.
std::vector<FileCandidate> ListCandidates(const std::string& base_path);

// Splits a path's last element at its last '.': ("dir/svc", ".jsonl").
void SplitExtension(const std::string& path, std::string& stem_path, std::string& ext);

}  // namespace scribbet::detail
