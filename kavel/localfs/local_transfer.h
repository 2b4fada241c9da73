// ImportFile and ExportFile of any back-end: the local side of the transfer, with the back-end's
// own ImportFromReader and ExportToWriter doing the rest. Both log through the back-end.
#pragma once

#include <string_view>

#include "kavel/kavel/vfs.h"

namespace kavel::localfs {

// The local path must be a regular file (a directory gives ErrNotAFile).
base::Status ImportLocalFile(VirtualFS& fs, std::string_view local_path, std::string_view vfs_path);

// Makes the local parent folders (0755) and writes the file under a temporary name renamed into
// place when the export is whole, so a failed export leaves an existing local file as it was.
base::Status ExportLocalFile(VirtualFS& fs, std::string_view vfs_path, std::string_view local_path);

}  // namespace kavel::localfs
