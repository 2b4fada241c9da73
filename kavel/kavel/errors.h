// The error values every virtual file system back-end shares. Callers recognise them with
// err.Is(ErrX), also through wrapping (the endpoint breaker wraps ErrEndpointUnavailable).
#pragma once

#include "base/error.h"

namespace kavel {

extern const base::Error ErrNotSupportedByVFS;  // "this method is not supported by the current virtual file system"
extern const base::Error ErrPermListDir;        // code 0
extern const base::Error ErrPermMakeDir;        // code 1
extern const base::Error ErrPermEditDirMeta;    // code 2
extern const base::Error ErrPermRenameDir;      // code 3
extern const base::Error ErrPermDeleteDir;      // code 4
extern const base::Error ErrPermDownload;       // code 5
extern const base::Error ErrPermUpload;         // code 6
extern const base::Error ErrPermOverwrite;      // code 7
extern const base::Error ErrPermEditFileMeta;   // code 8
extern const base::Error ErrPermRenameFile;     // code 9
extern const base::Error ErrPermDeleteFile;     // code 10
extern const base::Error ErrPermSymlink;        // code 11
extern const base::Error ErrPermUnknown;        // a code outside 0..11
extern const base::Error ErrNotADirectory;      // "target file-system object is not a directory"
extern const base::Error ErrNotAFile;           // "target file-system object is not a file"
extern const base::Error ErrSymlinkTargetMissing;
extern const base::Error ErrSymlinkNameExists;
extern const base::Error ErrDirExists;
extern const base::Error ErrOpNotSupported;      // "operation not supported"
extern const base::Error ErrAppendNotSupported;
extern const base::Error ErrEncryptedRead;
extern const base::Error ErrEncryptedWrite;
extern const base::Error ErrMkdirTargetNotDir;
extern const base::Error ErrOutsideMountPoint;
extern const base::Error ErrMaxRetries;
extern const base::Error ErrDetached;
extern const base::Error ErrSftpHostNotSet;
extern const base::Error ErrSftpUserNotSet;
extern const base::Error ErrNoSftpCredentials;
extern const base::Error ErrHostKeyMismatch;
extern const base::Error ErrBadHostKeyFingerprint;
extern const base::Error ErrObjectNotDir;
extern const base::Error ErrEmptyBucket;
extern const base::Error ErrDirNotEmpty;
extern const base::Error ErrEmptyAccountName;
extern const base::Error ErrEmptyAccountKey;
extern const base::Error ErrEmptyContainer;
extern const base::Error ErrNilFerroxClient;
extern const base::Error ErrEmptyVFSName;
extern const base::Error ErrNilPermChecker;
extern const base::Error ErrEndpointUnavailable;  // "storage endpoint unavailable"
extern const base::Error ErrOutsideRoot;          // "path is outside the file system root, possible directory traversal attempt"

// Not among the shared table, but shared by every back-end of this platform.
//
// "file does not exist": the does-not-exist condition that is not an operating-system error
// (a root that is not a directory). Its chain carries ENOENT, so IsNotExist holds for it.
extern const base::Error ErrNotExist;

// True when err means "does not exist": ENOENT or ENOTDIR anywhere in its chain (the
// operating-system errors keep their number through wrapping), or ErrNotExist.
bool IsNotExist(const base::Error& err);

}  // namespace kavel
