// The store's MANIFEST is a log of version edits, each appended and then synced before the
// edit takes effect. A power cut during an edit's sync can leave that edit's last page torn:
// garbage after the last whole record, which the store's open refuses as corruption although
// the edit was never acknowledged. TrimTornManifestTail finds such a tail (a bad record after
// which no later block holds a valid one) and cuts the file back to the end of its last whole
// record, which is the state the store had acknowledged. Damage before a valid record is real
// corruption and is left alone.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace ostrel::engine {

struct TrimmedTail {
  std::string manifest;  // the file cut back; "" when nothing was cut
  uint64_t kept = 0;     // its length now
  uint64_t dropped = 0;  // the bytes of the torn tail
};

// Cuts back a torn tail of the MANIFEST named by db_path's CURRENT file, and syncs it.
[[nodiscard]] base::Result<TrimmedTail> TrimTornManifestTail(const std::string& db_path);

}  // namespace ostrel::engine
