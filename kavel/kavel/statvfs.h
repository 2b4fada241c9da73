// Local disk usage in the shape of VfsStats.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "kavel/kavel/vfs.h"

namespace kavel {

// Asks the host (statvfs) for the usage of the volume that holds the path.
base::Result<VfsStats> GetStatVFSforLocalFS(std::string_view local_path);

// The record built from a usage report: 4096-byte blocks, node counts estimated at one per
// 16 KiB when the host reports none, name length 255.
VfsStats StatVFSFromUsage(uint64_t total_bytes, uint64_t free_bytes, uint64_t total_nodes, uint64_t free_nodes);

}  // namespace kavel
