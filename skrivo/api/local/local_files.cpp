/*
 * Wraps POSIX open, read, write, stat and close so that failures come back as values, and adds
 * trace lines, path splitting and random identifiers. Paths given to OpenFd and StatPath first
 * pass CheckPathText. OpenFd hands the descriptor to a UniqueFd, while WriteAll and ReadFull work
 * on the raw number and leave closing to its owner. The two identifier makers share SecureRandom,
 * which throws instead of returning an error.
 */
#include "skrivo/api/local/local_files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "base/hex.h"
#include "nakku/path.h"
#include "skrivo/api/local/local_functions.h"
#include "skrivo/engine/script_run.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/runtime.h"

namespace skrivo::api::local {
namespace {

// The digits stand in ascending ASCII order, so ids of equal length sort as text just as their
// numbers do.
constexpr std::string_view kBase62 = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// K-sortable ids count seconds from this instant (2014-05-13T16:53:20Z).
constexpr int64_t kIdEpoch = 1400000000;
constexpr size_t kIdBytes = 20;
// 62^27 exceeds 2^160 and 62^26 does not, so 27 digits are just enough for 20 bytes.
constexpr size_t kIdChars = 27;

void SecureRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw HostAbort(base::Error("secure random source failed"));
  }
}

// The 20 bytes as one big-endian number in base 62, padded with zeros to 27 characters.
std::string Base62(std::array<uint8_t, kIdBytes> n) {
  std::string out(kIdChars, '0');
  // Each pass divides the whole number by 62, leaving the quotient in n and the next digit from
  // the right in rem. As rem is at most 61, acc is at most 61 * 256 + 255 = 15871, and acc / 62 =
  // 255 still fits the byte.
  for (size_t pos = kIdChars; pos > 0; --pos) {
    uint32_t rem = 0;
    for (uint8_t& b : n) {
      uint32_t acc = rem * 256 + b;
      b = static_cast<uint8_t>(acc / 62);
      rem = acc % 62;
    }
    out[pos - 1] = kBase62[rem];
  }
  return out;
}

}  // namespace

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Status UniqueFd::Close(std::string_view path) {
  // The descriptor is given up before close runs, so the destructor cannot close it again, even
  // after a failure. A second Close does nothing and succeeds.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return base::Fail(base::Error::FromErrno(errno, "close", path));
  return base::Ok();
}

base::Status CheckPathText(std::string_view path) {
  if (path.find('\0') != std::string_view::npos)
    return base::Fail(base::Error::FromErrno(EINVAL, "open", path.substr(0, path.find('\0'))));
  return base::Ok();
}

base::Result<UniqueFd> OpenFd(const std::string& path, int flags, mode_t mode) {
  if (auto ok = CheckPathText(path); !ok) return base::Fail(ok.error());
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  return UniqueFd(fd);
}

base::Status WriteAll(int fd, std::span<const uint8_t> data, std::string_view path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "write", path));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data = data.subspan(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Result<size_t> ReadFull(int fd, std::span<uint8_t> buf, std::string_view path) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", path));
    }
    // End of file: a count below buf.size() is a success, so the caller must compare the two.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

base::Result<struct stat> StatPath(const std::string& path, bool follow_links) {
  if (auto ok = CheckPathText(path); !ok) return base::Fail(ok.error());
  struct stat st;
  int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return base::Fail(base::Error::FromErrno(errno, follow_links ? "stat" : "lstat", path));
  return st;
}

base::Status CheckNotSource(const std::string& source, const std::string& target) {
  auto a = StatPath(source);
  auto b = StatPath(target);
  // Device and inode together identify a file, so links and other spellings of the path are caught
  // too. When either query fails, for example because the target does not exist yet, the check
  // passes.
  if (a && b && a->st_dev == b->st_dev && a->st_ino == b->st_ino) {
    return base::Fail(base::Errorf("{} is the source file {}", target, source));
  }
  return base::Ok();
}

bool IsNotExist(const base::Error& err) {
  // ENOTDIR arises when a middle part of the path is a plain file, so nothing can exist below it.
  return err.code() == ENOENT || err.code() == ENOTDIR;
}

TraceScope::TraceScope(const engine::ScriptRun& se, std::string_view fn, std::string_view entry,
                       std::string exit)
    : se_(se), fn_(fn), exit_(std::move(exit)) {
  se_.logTrace(fn_, entry);
}

TraceScope::~TraceScope() {
  se_.logTrace(fn_, exit_);
}

void InterruptIfRunEnded(const engine::ScriptRun& se, Args& a) {
  if (se.RunContext()->Done()) a.runtime().Interrupt();
}

bool localFileExists(const std::string& path) {
  if (path.empty()) return false;
  auto st = StatPath(path);
  return st && !S_ISDIR(st->st_mode);
}

std::string ExtractPathOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" yields the root "/" and not an empty text.
  return nakku::CleanLocalPath(path.substr(0, slash + 1));
}

std::string ExtractNameOf(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ExtractExtOf(std::string_view path) {
  // Scanning from the end finds the last dot of the last element: "a.tar.gz" gives ".gz",
  // "dir.d/file" gives "".
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string shortUID() {
  std::array<uint8_t, kIdBytes> raw{};
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  uint32_t stamp = static_cast<uint32_t>(now - kIdEpoch);
  // The seconds go first, high byte first, so that later ids sort after earlier ones; within one
  // second the order is random.
  for (int i = 0; i < 4; ++i) raw[static_cast<size_t>(i)] = static_cast<uint8_t>(stamp >> (24 - 8 * i));
  SecureRandom(std::span<uint8_t>(raw).subspan(4));
  return Base62(raw);
}

std::string NewUUIDv4() {
  std::array<uint8_t, 16> b{};
  SecureRandom(b);
  // The high half of byte 6 becomes the version 4 (0xab turns into 0x4b); the top two bits of byte
  // 8 become the variant 10 (0xff turns into 0xbf).
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = base::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

void InstallFunctions(engine::ScriptRun& se, Runtime& rt, std::span<const NamedFn> fns) {
  for (const NamedFn& f : fns) {
    // The run is captured by reference and must outlive these globals; the function pointer is
    // copied.
    rt.SetGlobal(f.name, HostValue::Function([&se, fn = f.fn](Args& a) { return fn(se, a); }));
  }
}

}  // namespace skrivo::api::local
