/*
 * Turns the store's printf-style log calls into engine log entries, into lines of a size-bounded
 * report file, or into nothing, depending on which logger was made. Messages are formatted into a
 * stack buffer first and, if they do not fit, a second time into a string of the right size. The
 * file logger formats outside its lock, then under it puts a full file aside, reopens and appends,
 * so threads do not interleave within a line. Its size counter follows the open descriptor, and a
 * failed open is tried again on the next message.
 */
#include "ostrel/engine/kv_logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace ostrel::engine {
namespace {

class DiscardLog final : public EngineLog {
 public:
  void Write(const EngineLogEntry&) override {}
};

// The highest level lets the store drop most messages before formatting them; the rest end in the
// empty Logv.
class KvNullLogger final : public rocksdb::Logger {
 public:
  KvNullLogger() : rocksdb::Logger(rocksdb::InfoLogLevel::HEADER_LEVEL) {}
  void Logv(const char*, va_list) override {}
  void Logv(const rocksdb::InfoLogLevel, const char*, va_list) override {}
};

class KvStoreLogger final : public rocksdb::Logger {
 public:
  explicit KvStoreLogger(EngineLogPtr log) : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL), log_(std::move(log)) {}

  void Logv(const char* format, va_list ap) override { Emit(rocksdb::InfoLogLevel::INFO_LEVEL, format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < GetInfoLogLevel()) return;
    Emit(level, format, ap);
  }

 private:
  void Emit(rocksdb::InfoLogLevel level, const char* format, va_list ap) {
    char small[512];
    va_list copy;
    // A va_list can be read only once, so the first pass uses a copy and ap is left for the
    // second.
    va_copy(copy, ap);
    const int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string text;
    // vsnprintf returns the full length without the terminator: 511 fits in 512 bytes, 512 does
    // not and takes the second pass, whose buffer has one extra byte for the terminator that the
    // last resize drops.
    if (static_cast<size_t>(n) < sizeof small) {
      text.assign(small, static_cast<size_t>(n));
    } else {
      text.resize(static_cast<size_t>(n) + 1);
      std::vsnprintf(text.data(), text.size(), format, ap);
      text.resize(static_cast<size_t>(n));
    }
    EngineLogEntry entry;
    // The entry only views text, which lives until Write returns; a log that keeps the comment
    // must copy it.
    entry.comment = text;
    switch (level) {
      case rocksdb::InfoLogLevel::WARN_LEVEL:
        entry.severity = scribbet::SeverityWarn;
        break;
      case rocksdb::InfoLogLevel::ERROR_LEVEL:
        entry.severity = scribbet::SeverityError;
        break;
      case rocksdb::InfoLogLevel::FATAL_LEVEL:
        entry.severity = scribbet::SeverityError;
        entry.tag = kStoreFatalTag;
        break;
      // Header messages have the highest level but report no failure, so they land here as info.
      default:
        entry.severity = scribbet::SeverityInfo;
        break;
    }
    log_->Write(entry);
  }

  EngineLogPtr log_;
};

// The text of format and ap; ap is used up.
std::string Format(const char* format, va_list ap) {
  char small[512];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, ap);
  text.resize(static_cast<size_t>(n));
  return text;
}

class KvFileLogger final : public rocksdb::Logger {
 public:
  // The limits are raised to at least 4096 bytes and one file, so a keep of 0 acts as 1 and keep_
  // - 1 cannot wrap round. A file left by an earlier run is put aside before a new one is opened.
  KvFileLogger(const std::string& dir, const std::string& store_path, uint64_t max_size, size_t keep)
      : rocksdb::Logger(rocksdb::InfoLogLevel::INFO_LEVEL),
        dir_(dir),
        name_(FileName(store_path)),
        max_size_(std::max<uint64_t>(max_size, 4096)),
        keep_(std::max<size_t>(keep, 1)) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    std::lock_guard lock(mu_);
    PutAside();
    Open();
  }
  ~KvFileLogger() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Logv(const char* format, va_list ap) override { Emit(format, ap); }
  void Logv(const rocksdb::InfoLogLevel level, const char* format, va_list ap) override {
    if (level < GetInfoLogLevel()) return;
    Emit(format, ap);
  }

 private:
  // As the store names its report file in a folder of its own: the folder's absolute path with
  // every character other than a letter, a digit, '-', '.' or '_' made '_' (a leading one left
  // out), then "_LOG".
  static std::string FileName(const std::string& store_path) {
    // An error yields an empty path and so the name "_LOG". Otherwise "/data/my db/" loses its
    // last slash and becomes "data_my_db_LOG".
    std::error_code ec;
    std::string path = std::filesystem::absolute(store_path, ec).lexically_normal().string();
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string out;
    for (size_t i = 0; i < path.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(path[i]);
      if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_') {
        out += path[i];
      } else if (i > 0) {
        out += '_';
      }
    }
    return out + "_LOG";
  }

  void Emit(const char* format, va_list ap) {
    const auto now = std::chrono::system_clock::now();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const time_t secs = static_cast<time_t>(micros / 1000000);
    struct tm t {};
    localtime_r(&secs, &t);
    char head[64];
    const int n = std::snprintf(head, sizeof head, "%04d/%02d/%02d-%02d:%02d:%02d.%06d %zx ",
                                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                                static_cast<int>(micros % 1000000),
                                std::hash<std::thread::id>{}(std::this_thread::get_id()));
    std::string line(head, n > 0 ? static_cast<size_t>(n) : 0);
    line += Format(format, ap);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard lock(mu_);
    // With a limit of 4096 and 4000 bytes used, a line of 100 goes to a new file. A line longer
    // than the limit is still written whole, to a fresh file.
    if (fd_ >= 0 && size_ + line.size() > max_size_) {
      ::close(fd_);
      fd_ = -1;
      PutAside();
    }
    if (fd_ < 0) Open();
    if (fd_ < 0) return;  // the folder cannot be written: the line is dropped
    const ssize_t w = ::write(fd_, line.data(), line.size());
    if (w > 0) size_ += static_cast<uint64_t>(w);
  }

  // The current file, when there is one with something in it, becomes an old one; the oldest
  // go beyond keep_ - 1 of them. The caller holds mu_.
  void PutAside() {
    const std::filesystem::path current = dir_ / name_;
    std::error_code ec;
    // On failure file_size returns the largest value, so the > 0 test alone would pass for a
    // missing file; ec has been set by the time it is tested.
    if (std::filesystem::file_size(current, ec) > 0 && !ec) {
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
      std::filesystem::rename(current, dir_ / (name_ + ".old." + std::to_string(micros)), ec);
    }
    std::vector<std::string> old;
    const std::string prefix = name_ + ".old.";
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      const std::string f = e.path().filename().string();
      if (f.starts_with(prefix)) old.push_back(f);
    }
    // Oldest first: the same number of digits for a long time to come, so by name.
    std::sort(old.begin(), old.end(), [](const std::string& a, const std::string& b) {
      // A shorter name has fewer digits and so is older: 999 sorts before 1000, which plain text
      // order would reverse.
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    // Adding keep_ - 1 on the left avoids an unsigned subtraction below zero. With keep_ at 3 and
    // four old files, the two oldest go, leaving two plus the current one.
    for (size_t i = 0; i + (keep_ - 1) < old.size(); ++i) std::filesystem::remove(dir_ / old[i], ec);
  }

  // The caller holds mu_.
  void Open() {
    fd_ = ::open((dir_ / name_).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    struct stat st {};
    // The open may continue a file that already has content, as when the rename failed, so the
    // size is read from the descriptor.
    size_ = fd_ >= 0 && ::fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  const std::filesystem::path dir_;
  const std::string name_;
  const uint64_t max_size_;
  const size_t keep_;
  std::mutex mu_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace

std::shared_ptr<rocksdb::Logger> NewKvFileLogger(const std::string& dir, const std::string& store_path,
                                                 uint64_t max_size, size_t keep) {
  return std::make_shared<KvFileLogger>(dir, store_path, max_size, keep);
}

EngineLogPtr NewDiscardLog() { return std::make_shared<DiscardLog>(); }

std::shared_ptr<rocksdb::Logger> NewKvNullLogger() { return std::make_shared<KvNullLogger>(); }

std::shared_ptr<rocksdb::Logger> NewKvStoreLogger(EngineLogPtr log) {
  return std::make_shared<KvStoreLogger>(std::move(log));
}

}  // namespace ostrel::engine
