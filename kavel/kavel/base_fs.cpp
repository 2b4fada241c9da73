/*
 * Gives a back-end a default answer for the operations it does not override. Nearly all of them
 * fail with ErrNotSupportedByVFS without looking at their arguments, while a few return a fixed
 * harmless value instead. The one piece of state is the log callback, which SetLogCB stores and
 * Log calls.
 */
#include "kavel/kavel/base_fs.h"

namespace kavel {

// The parameter has no name because it is not read: a malformed path gets the same error as a good
// one.
base::Result<std::string> BaseFS::AbsPath(std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
base::Result<std::string> BaseFS::AbsPathInTargetFS(std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
base::Result<std::string> BaseFS::AbsPathInVFS(std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
base::Status BaseFS::Chmod(ContextRef, std::string_view, FileMode) { return base::Fail(ErrNotSupportedByVFS); }
base::Status BaseFS::Chown(ContextRef, std::string_view, int, int) { return base::Fail(ErrNotSupportedByVFS); }
base::Status BaseFS::Chtimes(ContextRef, std::string_view, Time, Time) { return base::Fail(ErrNotSupportedByVFS); }
// Fails before anything is read or written, so the target stays as it was.
base::Status BaseFS::CopyToVFS(std::string_view, VirtualFS&, std::string_view) {
  return base::Fail(ErrNotSupportedByVFS);
}
// Succeeds rather than refuses, so a caller can detach a back-end that has nothing to release
// without handling an error.
base::Status BaseFS::Detach() { return base::Ok(); }
base::Status BaseFS::ExportFile(std::string_view, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
// Nothing reaches the writer, so the caller has no partial output to discard.
base::Status BaseFS::ExportToWriter(std::string_view, Writer&) { return base::Fail(ErrNotSupportedByVFS); }
// An error and not a number, so that "unknown" cannot be taken for a full disk.
base::Result<int64_t> BaseFS::GetFreeSpace(ContextRef, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
base::Result<std::string> BaseFS::Hash(ContextRef, std::string_view, std::string_view, int64_t, int64_t) {
  return base::Fail(ErrNotSupportedByVFS);
}
base::Status BaseFS::ImportFile(std::string_view, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
// The reader is not consumed; the caller can still import its data elsewhere.
base::Status BaseFS::ImportFromReader(Reader&, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }

void BaseFS::Log(scribbet::Severity severity, std::string_view svc, std::string_view op, std::string_view step,
                 const base::Error& err, Time start, int64_t bytes_read, int64_t bytes_written,
                 std::span<const LogKV> kvs) {
  // Calling an empty std::function throws, so the test is what makes logging optional. The views
  // and the span are passed on uncopied, and a callback that keeps them must copy what they point
  // to.
  if (log_cb_) log_cb_(severity, svc, op, step, err, start, bytes_read, bytes_written, kvs);
}

base::Result<FileInfo> BaseFS::Lstat(ContextRef, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
base::Status BaseFS::Mkdir(ContextRef, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
base::Status BaseFS::MkdirAll(ContextRef, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
// The source is not removed, since no copy was made.
base::Status BaseFS::MoveToVFS(std::string_view, VirtualFS&, std::string_view) {
  return base::Fail(ErrNotSupportedByVFS);
}
base::Result<FilePtr> BaseFS::Open(ContextRef, std::string_view, int64_t) { return base::Fail(ErrNotSupportedByVFS); }
base::Result<FilePtr> BaseFS::OpenFile(ContextRef, std::string_view, int) { return base::Fail(ErrNotSupportedByVFS); }
base::Result<std::string> BaseFS::RelPath(std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
base::Status BaseFS::Remove(ContextRef, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
base::Status BaseFS::Rename(ContextRef, std::string_view, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
base::Status BaseFS::Rmdir(ContextRef, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
// Replaces the earlier callback; an empty one turns logging off. Neither this nor Log takes a
// lock, so set it before the file system is shared between threads.
void BaseFS::SetLogCB(LogCB cb) { log_cb_ = std::move(cb); }
base::Result<FileInfo> BaseFS::Stat(ContextRef, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
base::Result<VfsStats> BaseFS::StatVFS(ContextRef, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
// A back-end that can append has to override this as well as the operation itself.
bool BaseFS::SupportsAppend() { return false; }
bool BaseFS::SupportsCombine() { return false; }
// A back-end that does not override this goes by the base's name.
std::string BaseFS::SvcName() { return "vfs-base"; }
base::Status BaseFS::Symlink(ContextRef, std::string_view, std::string_view) { return base::Fail(ErrNotSupportedByVFS); }
base::Status BaseFS::Truncate(ContextRef, std::string_view, int64_t) { return base::Fail(ErrNotSupportedByVFS); }

// Does not fall back on the back-end's ReadDir, even where that works; key and direction are
// ignored.
base::Result<std::vector<FileInfo>> BaseFS::ReadDirSorted(ContextRef, std::string_view, DirSortBy, DirSortDirection) {
  return base::Fail(ErrNotSupportedByVFS);
}

}  // namespace kavel
