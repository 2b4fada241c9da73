#include "kavel/pipedfile/pipe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>

namespace kavel::pipedfile {

const base::Error ErrClosedPipe("io: read/write on closed pipe");
const base::Error ErrPipeGap("pipe: bytes were written after a gap that was never filled");

struct PipeState {
  std::mutex mu;
  std::condition_variable cv;
  int fd = -1;
  // Written byte ranges, start -> end, disjoint and merged.
  std::map<int64_t, int64_t> ranges;
  // The end of the furthest range the reader has asked for.
  int64_t want = 0;
  bool rclosed = false;
  bool wclosed = false;
  base::Error rerr;
  base::Error werr;
  // Set when an owner ended both sides at once: what either side sees from then on.
  base::Error aborted;
  // Reads and writes on the file outside the lock; the file stays open until they are done.
  int active = 0;

  ~PipeState() {
    if (fd >= 0) ::close(fd);
  }

  // The end of the bytes written without gaps from 0.
  int64_t Contiguous() const {
    auto it = ranges.begin();
    return it != ranges.end() && it->first == 0 ? it->second : 0;
  }

  void AddRange(int64_t start, int64_t end) {
    auto it = ranges.upper_bound(start);
    if (it != ranges.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
      end = std::max(end, it->second);
      it = ranges.erase(it);
    }
    while (it != ranges.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges.erase(it);
    }
    ranges.emplace(start, end);
  }

  // The temporary file goes once both sides are closed and nothing uses it.
  void ReleaseLocked() {
    if (rclosed && wclosed && active == 0 && fd >= 0) {
      ::close(fd);
      fd = -1;
      ranges.clear();
    }
  }
};

namespace {

std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// A file with no name: O_TMPFILE where the file system has it, else a name removed at once.
base::Result<int> OpenAnonymous(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return base::Fail(base::Error::FromErrno(errno, "open", dir));
  }
  std::string tmpl = dir + "/pipe-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "mkostemp", dir));
  ::unlink(tmpl.c_str());
  return fd;
}

}  // namespace

base::Result<std::string> PipeDir() {
  const std::string dir = TempRoot() + "/movrit-pipes-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno(errno, "mkdir", dir));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "lstat", dir));
  // Someone else's folder, or one others can enter, is not private.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::Fail(base::Errorf("pipe folder {} is not private to this user", dir));
  }
  return dir;
}

base::Result<PipeEnds> NewPipe() {
  ASSIGN_OR_RETURN(const std::string dir, PipeDir());
  ASSIGN_OR_RETURN(const int fd, OpenAnonymous(dir));
  auto state = std::make_shared<PipeState>();
  state->fd = fd;
  return PipeEnds{std::make_unique<PipeReader>(state), std::make_unique<PipeWriter>(state)};
}

void AbortPipe(const std::shared_ptr<PipeState>& s, const base::Error& err) {
  std::lock_guard lk(s->mu);
  if (!s->aborted) s->aborted = err ? err : ErrClosedPipe;
  if (!s->rclosed) {
    s->rclosed = true;
    s->rerr = err;
  }
  if (!s->wclosed) {
    s->wclosed = true;
    s->werr = err;
  }
  s->cv.notify_all();
  s->ReleaseLocked();
}

PipeReader::~PipeReader() {
  std::lock_guard lk(state_->mu);
  if (!state_->rclosed) {
    state_->rclosed = true;
    state_->rerr = ErrClosedPipe;
    state_->cv.notify_all();
  }
  state_->ReleaseLocked();
}

IOResult PipeReader::Read(std::span<uint8_t> buf) {
  IOResult r = ReadAt(buf, pos_);
  pos_ += int64_t(r.n);
  return r;
}

IOResult PipeReader::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, base::Error("pipe: negative offset")};
  PipeState& s = *state_;
  std::unique_lock lk(s.mu);
  if (s.aborted) return {0, s.aborted};
  if (s.rclosed) return {0, ErrClosedPipe};
  if (buf.empty()) return {};
  const int64_t end = offset + int64_t(buf.size());
  if (end > s.want) {
    s.want = end;
    s.cv.notify_all();
  }
  s.cv.wait(lk, [&] { return s.Contiguous() >= end || s.wclosed || s.rclosed; });
  if (s.aborted) return {0, s.aborted};
  if (s.rclosed) return {0, ErrClosedPipe};
  const int64_t have = s.Contiguous();
  const size_t avail = have > offset ? size_t(std::min<int64_t>(have - offset, int64_t(buf.size()))) : 0;
  ++s.active;
  const int fd = s.fd;
  lk.unlock();
  size_t got = 0;
  base::Error err;
  while (got < avail) {
    const ssize_t n = ::pread(fd, buf.data() + got, avail - got, offset + int64_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Error::FromErrno(errno, "read", "pipe");
      break;
    }
    if (n == 0) {
      err = ErrUnexpectedEOF;
      break;
    }
    got += size_t(n);
  }
  lk.lock();
  --s.active;
  if (!err && got < buf.size()) err = s.werr ? s.werr : ErrEOF;
  s.ReleaseLocked();
  return {got, err};
}

base::Status PipeReader::CloseWithError(const base::Error& err) {
  std::lock_guard lk(state_->mu);
  if (!state_->rclosed) {
    state_->rclosed = true;
    state_->rerr = err;
    state_->cv.notify_all();
  }
  state_->ReleaseLocked();
  return base::Ok();
}

PipeWriter::~PipeWriter() {
  std::lock_guard lk(state_->mu);
  if (!state_->wclosed) {
    state_->wclosed = true;
    state_->werr = ErrClosedPipe;
    state_->cv.notify_all();
  }
  state_->ReleaseLocked();
}

IOResult PipeWriter::Write(std::span<const uint8_t> buf) {
  IOResult r = WriteAt(buf, pos_);
  pos_ += int64_t(r.n);
  return r;
}

IOResult PipeWriter::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, base::Error("pipe: negative offset")};
  if (buf.empty()) return {};
  PipeState& s = *state_;
  std::unique_lock lk(s.mu);
  s.cv.wait(lk, [&] { return s.wclosed || s.rclosed || s.want > s.Contiguous(); });
  if (s.aborted) return {0, s.aborted};
  if (s.wclosed) return {0, ErrClosedPipe};
  // A reader that closed without an error wants no more: the writer sees end of data.
  if (s.rclosed) return {0, s.rerr ? s.rerr : ErrEOF};
  ++s.active;
  const int fd = s.fd;
  lk.unlock();
  size_t done = 0;
  base::Error err;
  while (done < buf.size()) {
    const ssize_t n = ::pwrite(fd, buf.data() + done, buf.size() - done, offset + int64_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Error::FromErrno(errno, "write", "pipe");
      break;
    }
    done += size_t(n);
  }
  lk.lock();
  --s.active;
  if (done > 0) {
    s.AddRange(offset, offset + int64_t(done));
    s.cv.notify_all();
  }
  s.ReleaseLocked();
  return {done, err};
}

base::Status PipeWriter::CloseWithError(const base::Error& err) {
  PipeState& s = *state_;
  std::unique_lock lk(s.mu);
  if (!s.wclosed) {
    s.wclosed = true;
    s.werr = err;
    s.cv.notify_all();
  }
  s.cv.wait(lk, [&] { return s.rclosed; });
  s.ReleaseLocked();
  return base::Ok();
}

base::Error PipeWriter::ReaderError() const {
  std::lock_guard lk(state_->mu);
  return state_->rerr;
}

}  // namespace kavel::pipedfile

namespace kavel::pipedfile {

bool PipeWriter::HasGap() const {
  std::lock_guard lk(state_->mu);
  return state_->ranges.size() > 1 || (state_->ranges.size() == 1 && state_->ranges.begin()->first != 0);
}

}  // namespace kavel::pipedfile
