// Import of archives of the older data layout 5 (a pair of files per collection): extraction
// with bounds, then a check of the whole archive before the database is emptied and refilled.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "ostrel/db/docs/archive_io.h"

namespace ostrel::db::docs {

// What one extraction may unpack; the total is also held below the free space of the
// temporary folder's file system.
struct V5ExtractLimits {
  uint64_t max_entries = 1'000'000;
  uint64_t max_entry_bytes = uint64_t{64} << 30;
  uint64_t max_total_bytes = uint64_t{256} << 30;
};

// Unpacks the archive's file entries into dir (private files, 0600), passing over entries
// whose names lead outside it. The password is applied to encrypted entries only.
base::Status ExtractV5Archive(ZipArchive& archive, const std::string& dir, const std::string& password,
                              const V5ExtractLimits& limits);

// The layout test of the archive's METADATA: three or more dot-separated parts, the first a
// decimal number of 4 or more.
bool IsValidV5Version(const std::string& version);

// Lines of a collection's data file are at most this long.
inline constexpr size_t kV5MaxLine = 1 << 20;

}  // namespace ostrel::db::docs
