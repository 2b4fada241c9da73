/*
 * Defines the error values that the back-ends share and the test that sorts out does-not-exist
 * errors. Each value is a single constant with external linkage, and callers recognise it by
 * identity through Is, even inside a wrapping error, so the texts serve people and logs.
 * IsNotExist looks at both the system error number and the identity of ErrNotExist, so it accepts
 * failures from the operating system and those raised by a back-end alike.
 */
#include "kavel/kavel/errors.h"

#include <cerrno>

namespace kavel {

const base::Error ErrNotSupportedByVFS("this method is not supported by the current virtual file system");
// The texts from here to ErrPermSymlink stand in the order of permission codes 0 to 11, as listed
// in the header; ErrPermUnknown covers the codes outside that range.
const base::Error ErrPermListDir("permission denied: cannot list the contents of the directory");
const base::Error ErrPermMakeDir("permission denied: cannot make a new directory");
const base::Error ErrPermEditDirMeta("permission denied: cannot edit the directory metadata");
const base::Error ErrPermRenameDir("permission denied: cannot rename the directory");
const base::Error ErrPermDeleteDir("permission denied: cannot delete the directory");
const base::Error ErrPermDownload("permission denied: cannot get/download the file");
const base::Error ErrPermUpload("permission denied: cannot put/upload the file");
const base::Error ErrPermOverwrite("permission denied: cannot overwrite/append to the file");
const base::Error ErrPermEditFileMeta("permission denied: cannot edit the file metadata");
const base::Error ErrPermRenameFile("permission denied: cannot rename the file");
const base::Error ErrPermDeleteFile("permission denied: cannot delete the file");
const base::Error ErrPermSymlink("permission denied: cannot create symbolic links");
const base::Error ErrPermUnknown("permission denied: unknown permission");
// Close in wording to ErrObjectNotDir and ErrMkdirTargetNotDir below, but each is a value of its
// own: a check for one does not match the others.
const base::Error ErrNotADirectory("target file-system object is not a directory");
const base::Error ErrNotAFile("target file-system object is not a file");
const base::Error ErrSymlinkTargetMissing("the target of a symbolic link must exist");
const base::Error ErrSymlinkNameExists("the name of the symbolic link already exists");
const base::Error ErrDirExists("the directory already exists");
const base::Error ErrOpNotSupported("operation not supported");
const base::Error ErrAppendNotSupported("appending to files in this VFS type is not supported");
const base::Error ErrEncryptedRead("unable to read encrypted file");
const base::Error ErrEncryptedWrite("unable to write encrypted file");
const base::Error ErrMkdirTargetNotDir("cannot mkdir, target exists and is not a directory");
// Distinct from ErrOutsideRoot despite the similar text, so a caller that wants to catch both must
// test for both.
const base::Error ErrOutsideMountPoint(
    "path is outside the virtual mount point, possible directory traversal attempt");
const base::Error ErrMaxRetries(
    "maximum number of retries exceeded, operation failed, remote SFTP server may be down");
const base::Error ErrDetached("virtual file system is detached");
const base::Error ErrSftpHostNotSet("SFTP host not set");
const base::Error ErrSftpUserNotSet("SFTP user not set");
const base::Error ErrNoSftpCredentials("at least one of password or private key must be set");
const base::Error ErrHostKeyMismatch("SFTP server host key does not match the expected fingerprint");
const base::Error ErrBadHostKeyFingerprint(
    "the configured SFTP host key fingerprint is not a valid SHA256 or MD5 fingerprint");
const base::Error ErrObjectNotDir("object exists and is not a directory");
const base::Error ErrEmptyBucket("bucket name cannot be empty");
const base::Error ErrDirNotEmpty("directory not empty");
const base::Error ErrEmptyAccountName("account name cannot be empty");
const base::Error ErrEmptyAccountKey("account key cannot be empty");
const base::Error ErrEmptyContainer("container name cannot be empty");
const base::Error ErrNilFerroxClient("FERROX client cannot be nil");
const base::Error ErrEmptyVFSName("VFS name cannot be empty");
const base::Error ErrNilPermChecker("permission-checker option cannot be nil");
const base::Error ErrEndpointUnavailable("storage endpoint unavailable");
const base::Error ErrOutsideRoot("path is outside the file system root, possible directory traversal attempt");

// The cause supplies the number ENOENT, while the message stays exactly "file does not exist",
// without the cause's text.
const base::Error ErrNotExist =
    base::Error::WithCause("file does not exist", base::Error::FromErrno(ENOENT, "stat"));

bool IsNotExist(const base::Error& err) {
  // A success value is never "missing", so callers may pass an error without checking it first.
  if (err.ok()) return false;
  const int code = err.code();
  // ENOTDIR counts because a path that runs through a plain file, such as "/a.txt/b", cannot exist
  // either.
  return code == ENOENT || code == ENOTDIR || err.Is(ErrNotExist);
}

}  // namespace kavel
