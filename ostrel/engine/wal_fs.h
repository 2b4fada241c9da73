// A file-system wrapper for the store's write-ahead logs that keeps a region of written zeros
// ahead of the log's end, so that a synced commit overwrites blocks the file already has.
//
// A commit ends in one fdatasync of the log. While the log grows, that fdatasync must also
// commit the file system's journal (the new size and the newly allocated blocks; a block
// reserved with fallocate still changes state when first written), which costs a second disk
// flush per commit. Overwriting zeros that were written and synced earlier changes neither, so
// the data flush is all a commit pays. The zeros are written and synced a step at a time when
// the log reaches them; a large commit (32 KiB or more between two syncs), whose own data
// flush outweighs the journal's, is appended past them instead. A closed log is cut back to
// its real length. Recovery reads a zero tail
// as padding (the log's reader skips zero-length records of type zero), as it reads a log whose
// writer died.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <rocksdb/file_system.h>

namespace ostrel::engine {

// step: bytes of zeros added at a time (rounded up to whole 4 KiB pages).
std::shared_ptr<rocksdb::FileSystem> NewPrefilledLogFS(std::shared_ptr<rocksdb::FileSystem> base,
                                                       uint64_t step = uint64_t{1} << 20);

// Whether name (a path or a file name) is a write-ahead log of the store: digits then ".log".
bool IsStoreLogName(std::string_view name);

}  // namespace ostrel::engine
