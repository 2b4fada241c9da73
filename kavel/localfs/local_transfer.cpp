/*
 * Moves one file between the local disk and a virtual file system. Import opens the local file and
 * lets the back-end pull from it through an FdReader; export lets the back-end push through an
 * FdWriter into a ReplaceFile, which takes the final name only on Commit. Errors of the local side
 * are logged here through the back-end's Log, while errors of the back-end's own transfer are
 * passed on without another log line.
 */
#include "kavel/localfs/local_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kavel/localfs/os_util.h"

namespace kavel::localfs {
namespace {

// "/a/f" gives "/a", "/f" gives "/" and a bare "f" gives ".".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

base::Status ImportLocalFile(VirtualFS& fs, std::string_view local_path, std::string_view vfs_path) {
  const Time start = std::chrono::system_clock::now();
  const std::string svc = fs.SvcName();
  const std::string local(local_path);
  auto fail = [&](std::string_view step, const base::Error& err) {
    fs.Log(scribbet::SeverityError, svc, "ImportFile", step, err, start, 0, 0,
           {LKV("localFilePath", local_path), LKV("targetVfsFilePath", vfs_path)});
    return base::Fail(err);
  };
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return fail("os.Stat", base::Error::FromErrno(errno, "stat", local));
  // Opening a folder read-only would succeed and only the first read would fail, so it is turned
  // away here with a clear error.
  if (S_ISDIR(st.st_mode)) return fail("os.Stat", ErrNotAFile);
  const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("os.Open", base::Error::FromErrno(errno, "open", local));
  FdCloser closer{fd};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  fs.Log(scribbet::SeverityDebug, svc, "ImportFile", "vfs.ImportFromReader", {}, start, 0, 0,
         {LKV("localFilePath", local_path), LKV("targetVfsFilePath", vfs_path)});
  FdReader reader(fd, local);
  return fs.ImportFromReader(reader, vfs_path);
}

base::Status ExportLocalFile(VirtualFS& fs, std::string_view vfs_path, std::string_view local_path) {
  const Time start = std::chrono::system_clock::now();
  const std::string svc = fs.SvcName();
  const std::string local(local_path);
  auto fail = [&](std::string_view step, const base::Error& err) {
    fs.Log(scribbet::SeverityError, svc, "ExportFile", step, err, start, 0, 0,
           {LKV("vfsFilePath", vfs_path), LKV("localFilePath", local_path)});
    return base::Fail(err);
  };
  if (auto made = MkdirAllOS(ParentOf(local), 0755); !made) return fail("os.MkdirAll", made.error());
  // The destructor aborts whatever was not committed, so an early return leaves no temporary file
  // behind.
  ReplaceFile out;
  if (auto opened = out.Open(local); !opened) return fail("os.Create", opened.error());
  fs.Log(scribbet::SeverityDebug, svc, "ExportFile", "vfs.ExportToWriter", {}, start, 0, 0,
         {LKV("vfsFilePath", vfs_path), LKV("localFilePath", local_path)});
  FdWriter writer(out.fd(), local);
  if (auto exported = fs.ExportToWriter(vfs_path, writer); !exported) {
    out.Abort();
    return exported;
  }
  // Commit also syncs and closes, so a failure of those steps is logged under "os.Rename" too.
  if (auto committed = out.Commit(); !committed) return fail("os.Rename", committed.error());
  return base::Ok();
}

}  // namespace kavel::localfs
