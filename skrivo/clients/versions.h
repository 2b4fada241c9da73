// Version backups: a replaced file N is kept as ".ver/N.<stamp>" beside it, and only the newest
// few backups of each file are kept.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "skrivo/clients/remote_store.h"

namespace skrivo::clients {

inline constexpr std::string_view kVersionFolder = ".ver";

// The stamp of a backup made at t: UTC "YYYYMMDD-HHMMSS-000".
std::string VersionStamp(TimePoint t);

// Whether name is a backup of the file named base: base + "." + a stamp, with an optional
// "-<n>" that tells apart backups made within the same second. The backups of "a.txt.gz" are
// not those of "a.txt".
bool IsVersionOf(std::string_view name, std::string_view base);

struct VersionEntry {
  std::string name;
  TimePoint mod_time{};
};

// The backups of base among entries that are to be deleted so that keep of them remain:
// the oldest first. Nothing when keep < 1 or no more than keep exist.
std::vector<std::string> VersionsToPrune(std::vector<VersionEntry> entries, std::string_view base,
                                         int64_t keep);

// The first name base + "." + stamp (then with "-1", "-2", ...) for which exists is false.
std::string FreeVersionName(std::string_view base, TimePoint now,
                            const std::function<bool(const std::string&)>& exists);

// Moves local into its folder's ".ver" (made when missing) and prunes that file's backups to
// keep. Nothing happens when local does not exist. A file that could not be moved fails with the
// rename's error (the caller must then leave it in place); failures of the pruning are silent.
[[nodiscard]] base::Status VersionedLocalBackup(const std::string& local, int64_t keep);

// The same on a server: nothing happens when remote is missing or a folder. A file that could
// not be moved fails with the rename's error (the caller must then leave it in place: it is the
// only copy of that version); failures of the pruning are silent.
[[nodiscard]] base::Status VersionedRemoteBackup(RemoteStore& store, const std::string& remote, int64_t keep);

}  // namespace skrivo::clients
