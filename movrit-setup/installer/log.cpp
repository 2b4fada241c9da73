// The installer log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "movrit-setup/installer/internal.h"

namespace movrit_setup::installer {

// The static starts as a discard logger, so the traces below can write before initLogger has run.
// Callers get a reference: initLogger swaps the logger for the whole process by assigning through
// it.
scribbet::LoggerPtr& Log() {
  static scribbet::LoggerPtr log = scribbet::NewDiscard();
  return log;
}

namespace {

// The log folder: made root-only (0700) when missing, and refused when it is a link, belongs
// to another user or others may write in it.
base::Status PrepareLogFolder(const std::string& folder) {
  struct stat link;
  // lstat looks at the path itself, so a link is seen before ensureFolderExists could accept its
  // target. A failed lstat, as for a missing folder, falls through to the creation.
  if (::lstat(folder.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
    return base::Fail(base::Errorf("log folder {} is a symbolic link; it must be a folder of its own", folder));
  RETURN_IF_ERROR(ensureFolderExists(folder, 0700));
  // O_NOFOLLOW repeats the link test at the moment of opening, and fstat then judges the folder
  // that was really opened, whatever the path names by then.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", folder));
  struct stat st;
  int rc = ::fstat(fd, &st);
  // Saved at once, because close may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::Error::FromErrno(e, "stat", folder));
  // 0022 holds the write bits of group and others: mode 0755 passes, 0775 is refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 0022) != 0)
    return base::Fail(base::Errorf("log folder {} is writable by other users", folder));
  return base::Ok();
}

}  // namespace

base::Status initLogger(std::string_view name) {
  const std::string folder = Where().logFolder;
  if (auto st = PrepareLogFolder(folder); !st) {
    Log() = scribbet::NewDiscard();
    return st;
  }
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // The stamp takes 8 digits, a dash, 6 digits and the terminator, 16 of the 32 bytes.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  scribbet::FileOptions files;
  files.LogDir = folder;
  files.MaxFilesToKeep = 10;
  files.MaxSizeInBytes = 10485760;
  files.UseLocalTime = true;
  files.FileMode = 0600;
  files.DirMode = 0700;
  auto log = scribbet::New(std::string(name) + "-" + stamp,
                           {scribbet::OptSeverity(scribbet::SeverityTrace), scribbet::OptDestination(scribbet::DstFile),
                            scribbet::OptColorOutput(true), scribbet::OptFileOptions(files)});
  // The discard logger goes back in, so Log() can still be written through after a failure.
  if (!log) {
    Log() = scribbet::NewDiscard();
    return base::Fail(log.error());
  }
  Log() = *log;
  return base::Ok();
}

StepTrace::StepTrace(const char* fn, std::string_view comment) : fn_(fn) {
  Log()->Inf().Svc("installer").Fn(fn).Tag("+entry").Comment(comment).Write();
}

StepTrace::~StepTrace() {
  Log()->Inf().Svc("installer").Fn(fn_).Tag("+exit").Write();
}

OpTrace::OpTrace(const char* fn) : fn_(fn) {
  Log()->Trc().Svc("installer").Fn(fn).Tag("+entry").Write();
}

OpTrace::OpTrace(const char* fn, std::string_view key, std::string_view value) : fn_(fn) {
  Log()->Trc().Svc("installer").Fn(fn).Tag("+entry").Str(key, value).Write();
}

// Written on every way out of the scope, early returns included. Log() is asked anew here, so
// after an initLogger in between, the exit line goes to the new logger.
OpTrace::~OpTrace() {
  Log()->Trc().Svc("installer").Fn(fn_).Tag("+exit").Write();
}

}  // namespace movrit_setup::installer
