// The directory reader of the encrypted local file system: the local reader's listing with
// every entry rebuilt under its plain size.
#pragma once

#include <string_view>

#include "kavel/kavel/dir_reader.h"
#include "kavel/kavel/log.h"

namespace kavel::localfs {

inline constexpr char kCryptDirReaderSvc[] = "vfs-cryptfs-dir";

// dir_path: a local directory, possibly followed by "/" and a pattern holding "*" or "?".
// log_cb empty: nothing is logged.
base::Result<DirReaderPtr> NewCryptFsDirReader(const LogCB& log_cb, std::string_view dir_path);

// An entry as this file system reports it: 0644 with its plain size, or a directory.
FileInfo CryptEntry(const FileInfo& stored);

}  // namespace kavel::localfs
