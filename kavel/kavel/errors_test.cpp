/*
 * Pins down the shared error values in two ways: the exact text of each one, and the rule that
 * they are told apart by identity and not by wording. The table pairs every value with its
 * expected message, and the checks after it use Is on a wrapped error and on two similar ones. A
 * change of wording in the definitions therefore has to be made here too, on purpose.
 */
#include "kavel/kavel/errors.h"

#include <gtest/gtest.h>

#include <string_view>

namespace kavel {
namespace {

// Callers and logs match these texts: each value keeps its exact wording.
TEST(SharedErrorsTest, Texts) {
  // Holds pointers, so the loop reads the shared objects themselves and not copies. The texts are
  // written out again instead of being taken from the definitions, since otherwise a changed
  // wording would go unnoticed. A new shared value needs its own row, as the table is kept by
  // hand.
  const std::pair<const base::Error*, std::string_view> cases[] = {
      {&ErrNotSupportedByVFS, "this method is not supported by the current virtual file system"},
      {&ErrPermListDir, "permission denied: cannot list the contents of the directory"},
      {&ErrPermMakeDir, "permission denied: cannot make a new directory"},
      {&ErrPermEditDirMeta, "permission denied: cannot edit the directory metadata"},
      {&ErrPermRenameDir, "permission denied: cannot rename the directory"},
      {&ErrPermDeleteDir, "permission denied: cannot delete the directory"},
      {&ErrPermDownload, "permission denied: cannot get/download the file"},
      {&ErrPermUpload, "permission denied: cannot put/upload the file"},
      {&ErrPermOverwrite, "permission denied: cannot overwrite/append to the file"},
      {&ErrPermEditFileMeta, "permission denied: cannot edit the file metadata"},
      {&ErrPermRenameFile, "permission denied: cannot rename the file"},
      {&ErrPermDeleteFile, "permission denied: cannot delete the file"},
      {&ErrPermSymlink, "permission denied: cannot create symbolic links"},
      {&ErrPermUnknown, "permission denied: unknown permission"},
      {&ErrNotADirectory, "target file-system object is not a directory"},
      {&ErrNotAFile, "target file-system object is not a file"},
      {&ErrSymlinkTargetMissing, "the target of a symbolic link must exist"},
      {&ErrSymlinkNameExists, "the name of the symbolic link already exists"},
      {&ErrDirExists, "the directory already exists"},
      {&ErrOpNotSupported, "operation not supported"},
      {&ErrAppendNotSupported, "appending to files in this VFS type is not supported"},
      {&ErrEncryptedRead, "unable to read encrypted file"},
      {&ErrEncryptedWrite, "unable to write encrypted file"},
      {&ErrMkdirTargetNotDir, "cannot mkdir, target exists and is not a directory"},
      {&ErrOutsideMountPoint,
       "path is outside the virtual mount point, possible directory traversal attempt"},
      {&ErrMaxRetries,
       "maximum number of retries exceeded, operation failed, remote SFTP server may be down"},
      {&ErrDetached, "virtual file system is detached"},
      {&ErrSftpHostNotSet, "SFTP host not set"},
      {&ErrSftpUserNotSet, "SFTP user not set"},
      {&ErrNoSftpCredentials, "at least one of password or private key must be set"},
      {&ErrHostKeyMismatch, "SFTP server host key does not match the expected fingerprint"},
      {&ErrBadHostKeyFingerprint,
       "the configured SFTP host key fingerprint is not a valid SHA256 or MD5 fingerprint"},
      {&ErrObjectNotDir, "object exists and is not a directory"},
      {&ErrEmptyBucket, "bucket name cannot be empty"},
      {&ErrDirNotEmpty, "directory not empty"},
      {&ErrEmptyAccountName, "account name cannot be empty"},
      {&ErrEmptyAccountKey, "account key cannot be empty"},
      {&ErrEmptyContainer, "container name cannot be empty"},
      {&ErrNilFerroxClient, "FERROX client cannot be nil"},
      {&ErrEmptyVFSName, "VFS name cannot be empty"},
      {&ErrNilPermChecker, "permission-checker option cannot be nil"},
      {&ErrEndpointUnavailable, "storage endpoint unavailable"},
      {&ErrOutsideRoot, "path is outside the file system root, possible directory traversal attempt"},
      {&ErrNotExist, "file does not exist"},
  };
  // The whole message is compared, so for ErrNotExist this also shows that the text of its ENOENT
  // cause does not leak into the message. EXPECT lets the loop go on, and one run reports every
  // wording that differs.
  for (const auto& [err, text] : cases) EXPECT_EQ(err->message(), text);
  // Told apart by identity, also through a wrapping error.
  const base::Error wrapped = base::Error::Wrap(ErrEndpointUnavailable, "probe: ");
  // The prefix "probe: " changes the wrapper and not the identity of what it wraps, so Is still
  // finds the inner value.
  EXPECT_TRUE(wrapped.Is(ErrEndpointUnavailable));
  // The counterpart: wrapping must not make an error match values it does not contain.
  EXPECT_FALSE(wrapped.Is(ErrOutsideRoot));
  // Both texts begin with "permission denied: ", yet a refused upload must not pass for a refused
  // download.
  EXPECT_FALSE(ErrPermUpload.Is(ErrPermDownload));
}

}  // namespace
}  // namespace kavel
