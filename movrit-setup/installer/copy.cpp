// The file functions: copies out of the embedded set (with the console bar or a progress
// report) and of the disk, folder creation and removal.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>

#include "movrit-setup/installer/internal.h"
#include "nakku/durable_file.h"
#include "nakku/path.h"

namespace movrit_setup::installer {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Loops because write may take fewer bytes than asked: if 100000 of 262144 are taken, p moves on
// by 100000 and the next call offers the remaining 162144. A call interrupted by a signal (EINTR)
// wrote nothing and is repeated.
base::Status WriteAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write", path));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

// A file written under "<destination>.new" with its final mode and owner, and renamed over
// the destination only once it is complete (and verified): a failed copy never leaves a
// partial file under the destination's name.
class TempFile {
 public:
  explicit TempFile(const std::string& destination) : dest_(destination), temp_(destination + ".new") {}
  ~TempFile() { Discard(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  base::Status Create(uint32_t mode) {
    // A stale one from an earlier run is removed; a folder of that name is not.
    struct stat st;
    if (::lstat(temp_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(temp_.c_str());
    // O_EXCL makes the open fail if something, a link included, still has the name. The file
    // starts as 0600, so other users cannot open it before its final mode is set.
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return base::Fail(base::Error::FromErrno(errno, "open", temp_));
    SetTempFile(temp_);
    // fchmod is not subject to the umask, unlike the mode given to open: 0755 stays 0755 under a
    // umask of 0077.
    if (::fchmod(fd_, mode) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", temp_));
    if (::geteuid() == 0 && ::fchown(fd_, 0, 0) != 0) return base::Fail(base::Error::FromErrno(errno, "chown", temp_));
    return base::Ok();
  }
  int fd() const { return fd_; }
  const std::string& path() const { return temp_; }

  base::Status Commit(const VerifyFile& verify) {
    int rc = ::close(fd_);
    // Cleared before rc is looked at: Linux releases the descriptor even when close reports an
    // error, and Discard would otherwise close the same number a second time.
    fd_ = -1;
    if (rc != 0) return base::Fail(base::Error::FromErrno(errno, "close", temp_));
    // The check gets the closed file under its temporary name. Linux refuses to execute a file
    // that is open for writing, so a check that runs the program needs the close first; a failed
    // check returns before the rename and leaves dest_ as it was.
    if (verify) RETURN_IF_ERROR(verify(temp_));
    RETURN_IF_ERROR(nakku::RenameDurably(temp_, dest_));
    committed_ = true;
    SetTempFile("");
    return base::Ok();
  }

 private:
  // Reached through the destructor, so an early return from a copy needs no cleanup of its own.
  // Once Commit has succeeded, committed_ holds the unlink back, since the file now lives under
  // dest_. A folder that has the temporary name survives, because unlink does not remove folders.
  void Discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!committed_ && !temp_.empty()) {
      ::unlink(temp_.c_str());
      SetTempFile("");
    }
  }
  std::string dest_, temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// Uses decimal units in steps of 1000: 1500000 becomes 1500, then 1.5, and prints as "1.5 MB",
// while 999 prints as "999 B" without decimals. The limit u < 4 keeps the index inside units, so
// still larger values stay in TB.
std::string Bytes(double n) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB"};
  int u = 0;
  while (n >= 1000 && u < 4) {
    n /= 1000;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", n, units[u]) : fmt::format("{:.1f} {}", n, units[u]);
}

// The console bar of a copy: drawn blank at once, at most every 65 ms while bytes pass, and
// finished with a line break however the copy ends. Off a terminal it is drawn only at its
// start and its end.
class ConsoleBar {
 public:
  ConsoleBar(std::string name, uint64_t total) : name_(std::move(name)), total_(total), start_(SteadyClock::now()) {
    tty_ = ::isatty(STDOUT_FILENO) == 1;
    Draw();
  }
  ~ConsoleBar() { Finish(); }
  void Add(uint64_t n) {
    done_ += n;
    auto now = SteadyClock::now();
    if (tty_ && now - last_ >= std::chrono::milliseconds(65)) Draw();
  }
  // CopyVariant calls it on success and the destructor calls it again; finished_ turns the second
  // call into nothing, so one line break is printed.
  void Finish() {
    if (finished_) return;
    finished_ = true;
    Draw();
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }

 private:
  void Draw() {
    last_ = SteadyClock::now();
    const bool color = ColorOn();
    auto c = [&](Rgb rgb) { return color ? Fg(rgb) : std::string(); };
    const std::string reset = color ? "\033[0m" : "";
    int cols = 80;
    struct winsize ws;
    if (tty_ && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) cols = ws.ws_col;
    double secs = std::chrono::duration<double>(last_ - start_).count();
    // An empty file counts as complete, which also keeps the division away from zero; fill below
    // treats it the same way.
    int pct = total_ == 0 ? 100 : static_cast<int>(done_ * 100 / total_);
    std::string label = "\u00bb Copying file '" + name_ + "'...";
    std::string counts = fmt::format(" ({}/{}, {}/s)", Bytes(static_cast<double>(done_)),
                                     Bytes(static_cast<double>(total_)),
                                     Bytes(secs > 0 ? static_cast<double>(done_) / secs : 0));
    std::string pcts = fmt::format(" {:3d}% ", pct);
    // Columns of the visible text other than the bar itself ("»" and "…" are one column each).
    int used = static_cast<int>(label.size()) - 1 + static_cast<int>(pcts.size() + counts.size()) + 2;
    // One column stays free at the right, since a wrapped line could not be redrawn with "\r".
    // With 80 columns, the name movrit and the counts " (50.0 MB/100.0 MB, 25.0 MB/s)", used is 26
    // + 6 + 30 + 2 = 64 and width is 15. A narrow terminal still gets a bar of 10.
    int width = std::max(10, cols - used - 1);
    int fill = total_ == 0 ? width : static_cast<int>(static_cast<double>(width) * done_ / total_);
    std::string bar;
    // The last filled cell is the head ">" until the bar is full: half of a width of 15 gives a
    // fill of 7, drawn as six "=" and one ">", followed by eight "-".
    if (fill > 0) bar = c(kDoneGreen) + std::string(fill - (fill < width ? 1 : 0), '=') + (fill < width ? ">" : "") + reset;
    bar += std::string(width - fill, '-');
    std::string line = "\r" + c(kStepGrey) + "\u00bb Copying file " + c(kLinkBlue) + "'" + name_ + "'" + reset +
                       "..." + pcts + c(kStepGrey) + "[" + reset + bar + c(kStepGrey) + "]" + reset + counts;
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  std::string name_;
  uint64_t total_, done_ = 0;
  SteadyClock::time_point start_, last_;
  bool tty_ = false, finished_ = false;
};

base::Status CopyVariant(const char* fn, const FileTree& tree, std::string_view name, const std::string& destination,
                         uint32_t mode, const VerifyFile& verify, bool gui) {
  auto logErr = [&](const base::Error& e, const char* tag, const std::string& comment) {
    Log()->Err().Svc("installer").Fn(fn).Tag(tag).Error(e).Comment("%s", comment).Write();
  };
  // Opened before the temporary file is made, so a name missing from the tree leaves the
  // destination's folder untouched.
  auto src = tree.Open(name);
  if (!src) {
    logErr(src.error(), "vfs.Open", fmt::format("Error opening source file {}", name));
    return base::Fail(src.error());
  }
  const uint64_t size = (*src)->Size();
  TempFile out(destination);
  if (auto st = out.Create(mode); !st) {
    logErr(st.error(), "os.Create", fmt::format("Error creating destination file {}", destination));
    return st;
  }
  // Declared after out and so destroyed before it: on an early return the bar ends its line first,
  // then the temporary file goes.
  std::unique_ptr<ConsoleBar> bar;
  if (gui) {
    Report(fmt::format("Copying {}...", name), 0.4f);
  } else {
    bar = std::make_unique<ConsoleBar>(std::string(name), size);
  }
  std::vector<char> buf(1 << 18);
  // A read of 0 bytes is the end of the file. Read and write errors are both gathered in st and
  // leave through one exit, where the destructor of out drops the partial file.
  for (;;) {
    auto n = (*src)->Read(buf.data(), buf.size());
    base::Status st = n ? base::Ok() : base::Status(base::Fail(n.error()));
    if (st && *n == 0) break;
    if (st) st = WriteAll(out.fd(), buf.data(), *n, out.path());
    if (!st) {
      logErr(st.error(), "io.Copy", "Error copying file");
      return st;
    }
    if (bar) bar->Add(*n);
  }
  // Finished ahead of Commit, so the bar's line is closed before the check and the rename,
  // whichever way they end.
  if (bar) bar->Finish();
  if (auto st = out.Commit(verify); !st) {
    logErr(st.error(), "os.Rename", fmt::format("Error installing file {}", destination));
    return st;
  }
  Log()->Dbg().Svc("installer").Fn(fn).Comment("File copied successfully: %s -> %s (%d bytes)", std::string(name),
                                               destination, size).Write();
  return base::Ok();
}

}  // namespace

// The presence of a progress callback, not an argument, selects the variant: with one, a single
// report at 0.4; without one, the console bar.
base::Status copyFileWithProgress(const FileTree& tree, std::string_view name, const std::string& destination,
                                  uint32_t mode, const VerifyFile& verify) {
  Log()->Trc().Svc("installer").Fn("copyFileWithProgress").Tag("+entry").Str("src", name).Str("dst", destination).Write();
  base::Status st = HasProgressCallback()
                        ? CopyVariant("copyFileForGUI", tree, name, destination, mode, verify, true)
                        : CopyVariant("copyFileWithProgress", tree, name, destination, mode, verify, false);
  Log()->Trc().Svc("installer").Fn("copyFileWithProgress").Tag("+exit").Write();
  return st;
}

base::Status copyLocalFile(const std::string& source, const std::string& destination, uint32_t mode) {
  Log()->Trc().Svc("installer").Fn("copyLocalFile").Tag("+entry").Str("src", source).Str("dst", destination).Write();
  // Writes the exit trace from its destructor, so that each return below is covered.
  struct Exit {
    ~Exit() { Log()->Trc().Svc("installer").Fn("copyLocalFile").Tag("+exit").Write(); }
  } exit_trace;
  auto logErr = [&](const base::Error& e, const char* tag, const std::string& comment) {
    Log()->Err().Svc("installer").Fn("copyLocalFile").Tag(tag).Error(e).Comment("%s", comment).Write();
  };
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // Built before the logging call, which may overwrite errno.
    base::Error e = base::Error::FromErrno(errno, "open", source);
    logErr(e, "os.Open", fmt::format("Error opening source file {}", source));
    return base::Fail(e);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{in};
  TempFile out(destination);
  if (auto st = out.Create(mode); !st) {
    logErr(st.error(), "os.Create", fmt::format("Error creating destination file {}", destination));
    return st;
  }
  std::vector<char> buf(1 << 18);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    base::Status st = n < 0 ? base::Status(base::Fail(base::Error::FromErrno(errno, "read", source))) : base::Ok();
    if (st && n == 0) break;
    if (st) st = WriteAll(out.fd(), buf.data(), static_cast<size_t>(n), out.path());
    if (!st) {
      logErr(st.error(), "srcFile.WriteTo", "Error copying file content");
      return st;
    }
  }
  if (auto st = out.Commit({}); !st) {
    logErr(st.error(), "srcFile.WriteTo", "Error copying file content");
    return st;
  }
  return base::Ok();
}

base::Status ensureFolderExists(const std::string& path, uint32_t mode) {
  OpTrace trace("ensureFolderExists", "dir", path);
  if (nakku::DirExists(path)) return base::Ok();
  Log()->Inf().Svc("installer").Fn("ensureFolderExists").Tag("os.MkdirAll").Comment("Creating directory %s", path).Write();
  auto failed = [&](base::Error e) -> base::Status {
    Log()->Err().Svc("installer").Fn("ensureFolderExists").Tag("os.MkdirAll").Error(e)
        .Comment("Error creating directory %s", path).Write();
    return base::Fail(e);
  };
  // The parents 0755 and the folder itself its own mode, whatever the umask.
  const std::string clean = nakku::CleanLocalPath(path);
  // Taken from the cleaned path: the parent_path of "/a/b/" is "/a/b", and the folder itself would
  // then be made with 0755 instead of its own mode.
  const std::string parent = std::filesystem::path(clean).parent_path().string();
  base::Status made = parent.empty() ? base::Ok() : nakku::MakeFoldersDurably(parent, 0755);
  if (made) made = nakku::MakeFoldersDurably(clean, mode);
  if (!made) return failed(made.error());
  Log()->Inf().Svc("installer").Fn("ensureFolderExists").Comment("Directory %s created successfully", path).Write();
  return base::Ok();
}

// Accepts the program, data and uninstaller folders and what lies in them, and refuses the rest.
// The cleaned path is compared, so a path that begins with one of these folders but climbs out
// through ".." is refused. A missing path counts as removed, since remove_all does not treat it as
// an error.
base::Status removeTree(const std::string& path) {
  const Locations w = Where();
  std::string clean = nakku::CleanLocalPath(path);
  bool known = false;
  for (const std::string* root : {&w.programFolder, &w.dataFolder, &w.uninstFolder})
    known = known || nakku::IsLocalPathInsideRoot(*root, clean);
  if (clean.empty() || clean.front() != '/' || clean == "/" || !known)
    return base::Fail(base::Errorf("refusing to remove {}: not a folder of this installation", path));
  std::error_code ec;
  // remove_all removes a link itself, never what it points to.
  std::filesystem::remove_all(clean, ec);
  if (ec) return base::Fail(base::Errorf("remove {}: {}", clean, ec.message()));
  return base::Ok();
}

}  // namespace movrit_setup::installer
