// Entry metadata: the 32-bit mode word and the immutable FileInfo record every back-end returns.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace kavel {

using Time = std::chrono::system_clock::time_point;

// Mode word: the low nine bits are permissions; the type bits below, whose union is ModeType,
// mark anything but a regular file.
using FileMode = uint32_t;
inline constexpr FileMode ModeDir = 1u << 31;
inline constexpr FileMode ModeSymlink = 1u << 27;
inline constexpr FileMode ModeDevice = 1u << 26;
inline constexpr FileMode ModeNamedPipe = 1u << 25;
inline constexpr FileMode ModeSocket = 1u << 24;
inline constexpr FileMode ModeSetuid = 1u << 23;
inline constexpr FileMode ModeSetgid = 1u << 22;
inline constexpr FileMode ModeCharDevice = 1u << 21;
inline constexpr FileMode ModeSticky = 1u << 20;
inline constexpr FileMode ModeIrregular = 1u << 19;
inline constexpr FileMode ModeType = 0x8F280000u;
inline constexpr FileMode ModePerm = 0777u;

// POSIX st_mode -> mode word, and the permission/special bits of a mode word -> chmod bits.
FileMode ModeFromPosix(mode_t m);
mode_t PosixPermBits(FileMode m);

// Empty platform attribute record that FileInfo::Sys returns (nothing reads it).
struct SysInfo {};

class FileInfo {
 public:
  FileInfo() = default;
  FileInfo(std::string name, int64_t size, FileMode mode, Time mod_time)
      : name_(std::move(name)), size_(size), mode_(mode), mod_time_(mod_time) {}

  const std::string& Name() const { return name_; }
  int64_t Size() const { return size_; }
  FileMode Mode() const { return mode_; }
  Time ModTime() const { return mod_time_; }
  bool IsDir() const { return (mode_ & ModeDir) != 0; }
  bool IsRegular() const { return (mode_ & ModeType) == 0; }
  bool IsSymlink() const { return (mode_ & ModeSymlink) != 0; }
  // The same shared empty record for every entry.
  const SysInfo& Sys() const;

 private:
  std::string name_;
  int64_t size_ = 0;
  FileMode mode_ = 0;
  Time mod_time_{};
};

// A directory gets ModeDir|0755, anything else 0644. A zero time (the default Time{}) is the
// Unix epoch.
FileInfo NewFileInfo(std::string name, bool is_dir, int64_t size, Time mod_time);

// An entry from a POSIX stat record, under the given name.
FileInfo FileInfoFromStat(std::string name, const struct ::stat& st);
// The modification time of a stat record.
Time MTimeOf(const struct ::stat& st);
// The same instant as a timespec, for utimensat (times before 1970 keep tv_nsec in [0, 1e9)).
timespec ToTimespec(Time t);

}  // namespace kavel
