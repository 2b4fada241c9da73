// A file-system wrapper for the store that gives its directories and its lock file fixed
// permission bits (used only when DirMode or FileMode is set).
#pragma once

#include <cstdint>
#include <memory>

#include <rocksdb/file_system.h>

namespace ostrel::engine {

// dir_mode 0 means 0755, file_mode 0 means 0666; both are masked to 0777.
std::shared_ptr<rocksdb::FileSystem> NewModeFS(std::shared_ptr<rocksdb::FileSystem> base, uint32_t dir_mode,
                                               uint32_t file_mode);

}  // namespace ostrel::engine
