#include "scribbet/file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "scribbet/destinations.h"
#include "scribbet/time_text.h"

namespace scribbet::detail {
namespace {

constexpr size_t kPendingLimit = 64 * 1024;

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Makes room for the link at the base path. A regular file found there holds log data
// written by someone else (an older version, or a copy put back by hand): it is moved to the
// time-stamped name of its last change, where the retention cleaner manages it, instead of
// being deleted. False when the path stays occupied.
bool ClearBasePath(const std::string& base, bool local_time) {
  struct stat sb;
  if (::lstat(base.c_str(), &sb) != 0) return true;
  if (S_ISREG(sb.st_mode) && sb.st_size > 0) {
    std::string aside = RotatingFileWriter::NameFor(
        base, FileStamp(std::chrono::system_clock::from_time_t(sb.st_mtim.tv_sec), local_time));
    struct stat taken;
    if (::lstat(aside.c_str(), &taken) == 0) return false;
    return ::rename(base.c_str(), aside.c_str()) == 0;
  }
  return ::unlink(base.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

void SplitExtension(const std::string& path, std::string& stem_path, std::string& ext) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    stem_path = path;
    ext.clear();
  } else {
    stem_path = path.substr(0, dot);
    ext = path.substr(dot);
  }
}

std::string RotatingFileWriter::NameFor(const std::string& base_path, const std::string& stamp) {
  std::string stem, ext;
  SplitExtension(base_path, stem, ext);
  return stem + "." + stamp + ext;
}

RotatingFileWriter::RotatingFileWriter(RotatingFileSettings settings) : settings_(std::move(settings)) {}

RotatingFileWriter::~RotatingFileWriter() {
  (void)Close();
  background_tasks_.JoinAll();
}

base::Status RotatingFileWriter::WriteEntry(Severity, std::string_view line) {
  std::lock_guard lk(mu_);
  if (closed_) return base::Fail(base::Errorf("scribbet: write to closed log file {}", settings_.base_path));
  if (fd_ < 0) RETURN_IF_ERROR(RotateLocked());
  pending_.append(line);
  size_ += static_cast<int64_t>(line.size());
  base::Status st;
  if (pending_.size() >= kPendingLimit) st = FlushLocked();
  if (settings_.max_size > 0 && size_ > settings_.max_size) {
    // A file that cannot be opened keeps the current one; the next line tries again.
    auto r = RotateLocked();
    if (!r && st) st = r;
  }
  return st;
}

base::Status RotatingFileWriter::Sync() {
  std::lock_guard lk(mu_);
  return FlushLocked();
}

base::Status RotatingFileWriter::FlushLocked() {
  if (pending_.empty() || fd_ < 0) {
    pending_.clear();
    return base::Ok();
  }
  auto st = WriteAllFd(fd_, pending_);
  pending_.clear();
  return st;
}

base::Status RotatingFileWriter::Close() {
  base::Status st;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      st = FlushLocked();
      if (fd_ >= 0) {
        if (::close(fd_) != 0 && st) st = base::Fail(base::Error::FromErrno(errno, "close", path_));
        fd_ = -1;
      }
    }
  }
  // The link at the base path is made in the background; a caller that reads the path once
  // the log is closed must find it there.
  background_tasks_.JoinAll();
  return st;
}

base::Status RotatingFileWriter::Rotate() {
  std::lock_guard lk(mu_);
  if (closed_) return base::Ok();
  return RotateLocked();
}

void RotatingFileWriter::WaitBackground() {
  background_tasks_.JoinAll();
}

base::Status RotatingFileWriter::RotateLocked() {
  auto now = settings_.clock ? settings_.clock() : std::chrono::system_clock::now();
  std::string path = NameFor(settings_.base_path, FileStamp(now, settings_.local_time));
  std::string dir = DirOf(path);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0755 under the usual umask
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, settings_.file_mode);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  auto st = FlushLocked();
  bool rotated = fd_ >= 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = 0;
  path_ = path;
  struct stat sb;
  if (settings_.file_header && ::fstat(fd, &sb) == 0 && sb.st_size == 0) {
    std::string header = settings_.file_header(now);
    pending_.append(header);
    size_ += static_cast<int64_t>(header.size());
  }
  if (rotated && settings_.on_new_file) settings_.on_new_file();
  StartBackground(path);
  return st;
}

void RotatingFileWriter::StartBackground(const std::string& new_path) {
  std::string base = settings_.base_path;
  int keep = settings_.files_to_keep;
  CleanupHook hook = settings_.cleanup;
  bool local_time = settings_.local_time;
  uint64_t generation = ++background_->started;
  background_tasks_.Spawn(
      [base, keep, hook, local_time, generation, state = background_, target = BaseOf(new_path)] {
        // Tasks of quick successive rotations may run out of order: only the newest moves the
        // link, so it never ends up on an older file.
        std::lock_guard lk(state->mu);
        if (generation > state->linked) {
          state->linked = generation;
          if (ClearBasePath(base, local_time)) (void)::symlink(target.c_str(), base.c_str());
        }
        std::vector<FileCandidate> candidates = ListCandidates(base);
        if (hook) {
          hook(base, keep, candidates);
          return;
        }
        std::string dir = DirOf(base);
        for (size_t i = 0; i + 1 < candidates.size(); ++i) {
          if (candidates[i].name == target) continue;
          ::unlink((dir + "/" + candidates[i].name).c_str());
        }
      });
}

std::vector<FileCandidate> ListCandidates(const std::string& base_path) {
  std::string dir = DirOf(base_path);
  std::string base_name = BaseOf(base_path);
  std::string stem, ext;
  SplitExtension(base_name, stem, ext);
  const std::string prefix = stem + ".";
  const std::string error_name = stem + ".error" + ext;
  const std::string ext_gz = ext + ".gz";
  std::vector<FileCandidate> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == base_name || name == error_name || !name.starts_with(prefix)) continue;
    if (!name.ends_with(ext) && !name.ends_with(ext_gz)) continue;
    struct stat sb;
    if (::lstat((dir + "/" + name).c_str(), &sb) != 0 || S_ISDIR(sb.st_mode)) continue;
    out.push_back(
        {name, static_cast<int64_t>(sb.st_size), std::chrono::system_clock::from_time_t(sb.st_mtim.tv_sec)});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const FileCandidate& a, const FileCandidate& b) {
    if (a.mtime != b.mtime) return a.mtime < b.mtime;
    return a.name < b.name;
  });
  return out;
}

}  // namespace scribbet::detail
