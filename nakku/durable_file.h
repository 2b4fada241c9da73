// Files and folders made so that a power cut leaves either the old state or the new one.
//
// A file's data survives a power cut only once the file was fsynced, and a new name (a created
// file or folder, a rename) only once its folder was fsynced. A replacement is therefore: write
// the new content under a temporary name in the same folder, fsync it, rename it over the old
// name, fsync the folder. These helpers are the one place that does so; every writer that
// promises replace-or-nothing goes through them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace nakku {

// Writes all of data to fd, after short writes and interrupted ones too; path names it in the
// error.
[[nodiscard]] base::Status WriteAll(int fd, std::string_view data, const std::string& path);
// Flushes a file's or folder's data and metadata to its device.
[[nodiscard]] base::Status SyncPath(const std::string& path);
// The same for an open descriptor; path names it in the error.
[[nodiscard]] base::Status SyncDescriptor(int fd, const std::string& path);
// Flushes the folder that holds path, so that an entry made, renamed or removed there lasts.
[[nodiscard]] base::Status SyncParentFolder(const std::string& path);

// Writes data to a new file beside path (a hidden temporary name in the same folder) with mode,
// whatever the umask, and fsyncs it; returns the temporary name. Nothing is left behind on
// failure.
[[nodiscard]] base::Result<std::string> StageFile(const std::string& path, std::string_view data, mode_t mode);
// Renames a staged (already synced) file over path and fsyncs the folder. The staged file is
// removed when the rename fails.
[[nodiscard]] base::Status CommitStaged(const std::string& staged, const std::string& path);
// Renames from over to durably: from is fsynced first, then renamed, then the folder of to (and
// of from, when it is another) is fsynced.
[[nodiscard]] base::Status RenameDurably(const std::string& from, const std::string& to);

// Replaces path with data: StageFile, then CommitStaged. After a power cut path holds either its
// old content (or is absent, when it was) or data, never a part of it. A link at path is
// replaced, not followed.
[[nodiscard]] base::Status WriteFileDurably(const std::string& path, std::string_view data, mode_t mode);

// Creates path and each missing parent with mode (whatever the umask) and fsyncs the folder that
// holds each folder it created. Existing folders are left as they are; an existing component
// that is not a folder fails with "mkdir <component>: Not a directory".
[[nodiscard]] base::Status MakeFoldersDurably(const std::string& path, mode_t mode);

}  // namespace nakku
