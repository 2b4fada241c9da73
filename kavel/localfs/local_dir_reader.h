// The DirReader over one directory of the local disk (or the entries of it that match a name
// pattern), read whole when it is made.
#pragma once

#include <string_view>

#include "kavel/kavel/cached_dir_reader.h"

namespace kavel::localfs {

inline constexpr const char* kLocalDirReaderSvc = "vfs-localfs-dir";

// dir_path is a local directory, possibly followed by "/" and a pattern holding "*" or "?".
// Symbolic links are listed under their own names with their targets' kind, size and time (a
// dangling link as a file of size 0 with the link's time). log_cb empty: nothing is logged.
base::Result<DirReaderPtr> NewLocalFsDirReader(const LogCB& log_cb, std::string_view dir_path,
                                               std::string_view svc_name = kLocalDirReaderSvc);

}  // namespace kavel::localfs
