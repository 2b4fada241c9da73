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
#include <tuple>
#include <vector>

namespace kavel::pipedfile {

const base::Error ErrClosedPipe("io: read/write on closed pipe");
const base::Error ErrPipeGap("pipe: bytes were written after a gap that was never filled");
const base::Error ErrPipeSequential("pipe: this pipe takes only sequential reads");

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
  // Ring mode: the first ring bytes of the file hold stream bytes at their offset modulo ring;
  // consumed is the reader's position (everything before it may be overwritten). A write
  // that cannot wait for room (it lies beyond a gap, which the same writer may fill later)
  // and does not fit goes to the spill area after the ring, at ring + its stream offset;
  // spilled lists the stream bytes whose newest copy is there.
  int64_t ring = 0;
  int64_t consumed = 0;
  std::map<int64_t, int64_t> spilled;

  ~PipeState() {
    if (fd >= 0) ::close(fd);
  }

  // The end of the bytes written without gaps from 0.
  int64_t Contiguous() const {
    auto it = ranges.begin();
    return it != ranges.end() && it->first == 0 ? it->second : 0;
  }

  void AddRange(int64_t start, int64_t end) { AddTo(ranges, start, end); }

  static void AddTo(std::map<int64_t, int64_t>& ranges, int64_t start, int64_t end) {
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

  static void RemoveFrom(std::map<int64_t, int64_t>& ranges, int64_t start, int64_t end) {
    auto it = ranges.upper_bound(start);
    if (it != ranges.begin()) --it;
    while (it != ranges.end() && it->first < end) {
      const int64_t a = it->first;
      const int64_t b = it->second;
      if (b <= start) {
        ++it;
        continue;
      }
      it = ranges.erase(it);
      if (a < start) ranges.emplace(a, start);
      if (b > end) ranges.emplace(end, b);
    }
  }

  // Where the stream bytes [start, end) of a ring pipe live: pieces of (stream offset, length,
  // file offset).
  struct Piece {
    int64_t off;
    size_t len;
    bool spill;
  };
  std::vector<Piece> Pieces(int64_t start, int64_t end) const {
    std::vector<Piece> out;
    int64_t pos = start;
    auto it = spilled.upper_bound(start);
    if (it != spilled.begin() && std::prev(it)->second > start) --it;
    for (; pos < end && it != spilled.end() && it->first < end; ++it) {
      if (it->first > pos) out.push_back({pos, size_t(it->first - pos), false});
      const int64_t a = std::max(pos, it->first);
      const int64_t b = std::min(end, it->second);
      if (b > a) out.push_back({a, size_t(b - a), true});
      pos = std::max(pos, b);
    }
    if (pos < end) out.push_back({pos, size_t(end - pos), false});
    return out;
  }

  // The temporary file goes once both sides are closed and nothing uses it.
  void ReleaseLocked() {
    if (rclosed && wclosed && active == 0 && fd >= 0) {
      ::close(fd);
      fd = -1;
      ranges.clear();
      spilled.clear();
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
  if (s->aborted.ok()) s->aborted = !err.ok() ? err : ErrClosedPipe;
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
  if (!s.aborted.ok()) return {0, s.aborted};
  if (s.rclosed) return {0, ErrClosedPipe};
  if (buf.empty()) return {};
  const int64_t end = offset + int64_t(buf.size());
  if (end + read_ahead_ > s.want) {
    s.want = end + read_ahead_;
    s.cv.notify_all();
  }
  s.cv.wait(lk, [&] { return s.Contiguous() >= end || s.wclosed || s.rclosed; });
  if (!s.aborted.ok()) return {0, s.aborted};
  if (s.rclosed) return {0, ErrClosedPipe};
  const int64_t have = s.Contiguous();
  const size_t avail = have > offset ? size_t(std::min<int64_t>(have - offset, int64_t(buf.size()))) : 0;
  ++s.active;
  const int fd = s.fd;
  std::vector<PipeState::Piece> pieces;
  if (s.ring > 0) pieces = s.Pieces(offset, offset + int64_t(avail));
  lk.unlock();
  size_t got = 0;
  base::Error err;
  if (s.ring == 0) {
    std::tie(got, err) = FileIO<false>(fd, buf.data(), avail, offset, 0);
  } else {
    for (const auto& p : pieces) {
      uint8_t* dst = buf.data() + (p.off - offset);
      auto [n, e] = p.spill ? FileIO<false>(fd, dst, p.len, s.ring + p.off, 0) : FileIO<false>(fd, dst, p.len, p.off, s.ring);
      got += n;
      if (!e.ok()) {
        err = e;
        break;
      }
    }
  }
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
  if (err.ok() && got < buf.size()) err = !s.werr.ok() ? s.werr : ErrEOF;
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

IOResult PipeWriter::WriteAt(std::span<const uint8_t> buf, int64_t offset) { return WriteImpl(buf, offset); }

IOResult PipeWriter::WriteImpl(std::span<const uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, base::Error("pipe: negative offset")};
  PipeState& s = *state_;
  size_t done = 0;
  while (done < buf.size()) {
    std::unique_lock lk(s.mu);
    const int64_t at = offset + int64_t(done);
    const int64_t rem = int64_t(buf.size() - done);
    // A write continuing the gap-free bytes may wait for room in a ring; the reader consumes
    // without it. Any other write must not wait for room: its gap may be this writer's to fill.
    const bool continues = at == s.Contiguous();
    auto room = [&] { return s.consumed + s.ring - at; };
    s.cv.wait(lk, [&] {
      return s.wclosed || s.rclosed ||
             (s.want > s.Contiguous() && (s.ring == 0 || !continues || at < s.consumed || room() > 0));
    });
    if (!s.aborted.ok()) return {done, s.aborted};
    if (s.wclosed) return {done, ErrClosedPipe};
    // A reader that closed without an error wants no more: the writer sees end of data.
    if (s.rclosed) return {done, !s.rerr.ok() ? s.rerr : ErrEOF};
    size_t chunk = size_t(rem);
    bool spill = false;
    if (s.ring > 0) {
      if (at < s.consumed) {
        // Behind a sequential reader: nothing will read these bytes again.
        done += size_t(std::min<int64_t>(rem, s.consumed - at));
        continue;
      }
      if (at + rem > s.consumed + s.ring) {
        if (continues) {
          chunk = size_t(room());
        } else {
          spill = true;
        }
      }
    }
    ++s.active;
    const int fd = s.fd;
    lk.unlock();
    auto* src = const_cast<uint8_t*>(buf.data()) + done;
    auto [n, err] = spill ? FileIO<true>(fd, src, chunk, s.ring + at, 0) : FileIO<true>(fd, src, chunk, at, s.ring);
    lk.lock();
    --s.active;
    if (n > 0) {
      // Only now may the reader look for these bytes where they were put.
      if (spill) {
        PipeState::AddTo(s.spilled, at, at + int64_t(n));
      } else if (!s.spilled.empty()) {
        PipeState::RemoveFrom(s.spilled, at, at + int64_t(n));
      }
      s.AddRange(at, at + int64_t(n));
      s.cv.notify_all();
    }
    s.ReleaseLocked();
    done += n;
    if (!err.ok()) return {done, err};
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

bool PipeWriter::ReaderClosedCleanly() const {
  std::lock_guard lk(state_->mu);
  return state_->rclosed && state_->rerr.ok() && state_->aborted.ok();
}

}  // namespace kavel::pipedfile

namespace kavel::pipedfile {

bool PipeWriter::HasGap() const {
  std::lock_guard lk(state_->mu);
  return state_->ranges.size() > 1 || (state_->ranges.size() == 1 && state_->ranges.begin()->first != 0);
}

}  // namespace kavel::pipedfile
