/*
 * Converts byte and node totals into a statvfs-style record with fixed 4096-byte blocks. The local
 * query turns the host's block counts into bytes and feeds them through the same conversion.
 */
#include "kavel/kavel/statvfs.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

namespace kavel {

VfsStats StatVFSFromUsage(uint64_t total_bytes, uint64_t free_bytes, uint64_t total_nodes, uint64_t free_nodes) {
  constexpr uint64_t kBlock = 4096;
  constexpr uint64_t kBytesPerNode = 16384;
  VfsStats s;
  s.bsize = kBlock;
  s.frsize = kBlock;
  s.blocks = total_bytes / kBlock;
  s.bfree = free_bytes / kBlock;
  s.bavail = free_bytes / kBlock;
  // The total alone decides whether to estimate, so a volume that reports nodes but has none free
  // keeps its 0.
  s.files = total_nodes != 0 ? total_nodes : total_bytes / kBytesPerNode;
  s.ffree = total_nodes != 0 ? free_nodes : free_bytes / kBytesPerNode;
  s.favail = s.ffree;
  s.namemax = 255;
  return s;
}

base::Result<VfsStats> GetStatVFSforLocalFS(std::string_view local_path) {
  struct statvfs st {};
  const std::string path(local_path);
  if (::statvfs(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "statvfs", path));
  // Block counts are in f_frsize units; f_bsize stands in when that is zero.
  const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // Free space is what an unprivileged user may still use.
  return StatVFSFromUsage(uint64_t(st.f_blocks) * unit, uint64_t(st.f_bavail) * unit, st.f_files, st.f_ffree);
}

}  // namespace kavel
