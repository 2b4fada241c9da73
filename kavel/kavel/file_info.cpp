/*
 * Converts between POSIX stat data and the portable mode word, and builds FileInfo records from a
 * stat record or from plain values. FileInfoFromStat joins ModeFromPosix and MTimeOf.
 * PosixPermBits and ToTimespec go the other way, towards chmod and utimensat.
 */
#include "kavel/kavel/file_info.h"

#include <sys/stat.h>

namespace kavel {

FileMode ModeFromPosix(mode_t m) {
  FileMode out = static_cast<FileMode>(m) & ModePerm;
  switch (m & S_IFMT) {
    case S_IFDIR: out |= ModeDir; break;
    case S_IFLNK: out |= ModeSymlink; break;
    case S_IFBLK: out |= ModeDevice; break;
    case S_IFCHR: out |= ModeDevice | ModeCharDevice; break;
    case S_IFIFO: out |= ModeNamedPipe; break;
    case S_IFSOCK: out |= ModeSocket; break;
    // A regular file gets no type bit: IsRegular tests for the absence of all ModeType bits.
    case S_IFREG: break;
    default: out |= ModeIrregular; break;
  }
  if (m & S_ISUID) out |= ModeSetuid;
  if (m & S_ISGID) out |= ModeSetgid;
  if (m & S_ISVTX) out |= ModeSticky;
  return out;
}

// Type bits are dropped, so ModeDir | 0755 gives plain 0755.
mode_t PosixPermBits(FileMode m) {
  mode_t out = static_cast<mode_t>(m & ModePerm);
  if (m & ModeSetuid) out |= S_ISUID;
  if (m & ModeSetgid) out |= S_ISGID;
  if (m & ModeSticky) out |= S_ISVTX;
  return out;
}

const SysInfo& FileInfo::Sys() const {
  static const SysInfo shared;
  return shared;
}

FileInfo NewFileInfo(std::string name, bool is_dir, int64_t size, Time mod_time) {
  const FileMode mode = is_dir ? (ModeDir | 0755u) : 0644u;
  return FileInfo(std::move(name), size, mode, mod_time);
}

Time MTimeOf(const struct ::stat& st) {
  return Time(std::chrono::duration_cast<Time::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

timespec ToTimespec(Time t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  // Division truncates towards zero, so -1.5 s first splits into -1 s and -500000000 ns; borrowing
  // one second gives -2 s and 500000000 ns.
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  return ts;
}

FileInfo FileInfoFromStat(std::string name, const struct ::stat& st) {
  return FileInfo(std::move(name), static_cast<int64_t>(st.st_size), ModeFromPosix(st.st_mode), MTimeOf(st));
}

}  // namespace kavel
