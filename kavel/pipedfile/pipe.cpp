#include "kavel/pipedfile/pipe.h"

#include <fcntl.h>
#include <linux/falloc.h>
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
const base::Error ErrPipeSequential("pipe: this pipe takes only sequential reads and writes");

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
  // Ring mode: the file holds stream bytes at their offset modulo ring, and the reader's
  // position (everything before it may be overwritten).
  int64_t ring = 0;
  int64_t consumed = 0;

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

// Moves n bytes between buf and the stream offset off of the file, split where the ring wraps.
// Returns the bytes moved and the failure, if any.
template <bool kWrite>
std::pair<size_t, base::Error> FileIO(int fd, uint8_t* buf, size_t n, int64_t off, int64_t ring) {
  size_t done = 0;
  while (done < n) {
    int64_t at = off + int64_t(done);
    size_t chunk = n - done;
    if (ring > 0) {
      at %= ring;
      chunk = size_t(std::min<int64_t>(int64_t(chunk), ring - at));
    }
    const ssize_t r = kWrite ? ::pwrite(fd, buf + done, chunk, at) : ::pread(fd, buf + done, chunk, at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {done, base::Error::FromErrno(errno, kWrite ? "write" : "read", "pipe")};
    if (r == 0) return {done, ErrUnexpectedEOF};
    done += size_t(r);
  }
  return {done, {}};
}

}  // namespace

base::Result<std::string> PipeDir() {
  const std::string dir = TempRoot() + "/movrit-pipes-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno(errno, "mkdir", dir));
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "lstat", dir));
  // Someone else's folder (or a link) is refused; our own folder that others may enter is
  // made private again.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Fail(base::Errorf("pipe folder {} is not private to this user", dir));
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::Fail(base::Error::FromErrno(errno, "chmod", dir));
  }
  return dir;
}

base::Result<PipeEnds> NewPipe(int64_t ring_size) {
  ASSIGN_OR_RETURN(const std::string dir, PipeDir());
  ASSIGN_OR_RETURN(const int fd, OpenAnonymous(dir));
  auto state = std::make_shared<PipeState>();
  state->fd = fd;
  state->ring = ring_size > 0 ? ring_size : 0;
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
  IOResult r = ReadImpl(buf, pos_);
  pos_ += int64_t(r.n);
  if (state_->ring > 0 && r.n > 0) {
    std::lock_guard lk(state_->mu);
    state_->consumed = pos_;
    state_->cv.notify_all();
  }
  return r;
}

IOResult PipeReader::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (state_->ring > 0 || discard_) return {0, ErrPipeSequential};
  return ReadImpl(buf, offset);
}

IOResult PipeReader::ReadImpl(std::span<uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, base::Error("pipe: negative offset")};
  PipeState& s = *state_;
  // A ring holds at most ring bytes ahead of the reader.
  if (s.ring > 0 && int64_t(buf.size()) > s.ring) buf = buf.first(size_t(s.ring));
  std::unique_lock lk(s.mu);
  if (s.aborted) return {0, s.aborted};
  if (s.rclosed) return {0, ErrClosedPipe};
  if (buf.empty()) return {};
  const int64_t end = offset + int64_t(buf.size());
  if (end + read_ahead_ > s.want) {
    s.want = end + read_ahead_;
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
  auto [got, err] = FileIO<false>(fd, buf.data(), avail, offset, s.ring);
  if (discard_ && s.ring == 0) {
    // Give back whole units behind the reader (a file system without holes just keeps them);
    // large units keep the punching, which locks the file, from slowing the writer down.
    constexpr int64_t kUnit = 8 << 20;
    const int64_t upto = (offset + int64_t(got)) / kUnit * kUnit;
    if (upto > discarded_) {
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, discarded_, upto - discarded_);
      discarded_ = upto;
    }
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
  IOResult r = WriteImpl(buf, pos_);
  pos_ += int64_t(r.n);
  return r;
}

IOResult PipeWriter::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  if (state_->ring > 0) return {0, ErrPipeSequential};
  return WriteImpl(buf, offset);
}

IOResult PipeWriter::WriteImpl(std::span<const uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, base::Error("pipe: negative offset")};
  PipeState& s = *state_;
  size_t done = 0;
  // A ring takes the write in pieces as the reader makes room.
  while (done < buf.size()) {
    std::unique_lock lk(s.mu);
    const int64_t at = offset + int64_t(done);
    auto room = [&] { return s.ring == 0 ? int64_t(buf.size() - done) : s.consumed + s.ring - at; };
    s.cv.wait(lk, [&] { return s.wclosed || s.rclosed || (s.want > s.Contiguous() && room() > 0); });
    if (s.aborted) return {done, s.aborted};
    if (s.wclosed) return {done, ErrClosedPipe};
    // A reader that closed without an error wants no more: the writer sees end of data.
    if (s.rclosed) return {done, s.rerr ? s.rerr : ErrEOF};
    const size_t chunk = size_t(std::min<int64_t>(int64_t(buf.size() - done), room()));
    ++s.active;
    const int fd = s.fd;
    lk.unlock();
    auto [n, err] = FileIO<true>(fd, const_cast<uint8_t*>(buf.data()) + done, chunk, at, s.ring);
    lk.lock();
    --s.active;
    if (n > 0) {
      s.AddRange(at, at + int64_t(n));
      s.cv.notify_all();
    }
    s.ReleaseLocked();
    done += n;
    if (err) return {done, err};
  }
  return {done, {}};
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
