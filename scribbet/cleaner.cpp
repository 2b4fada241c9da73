/*
 * Decides which rotated log files to delete and gzips the ones that stay. Run copies the settings
 * under their lock, builds an entry for each candidate from the first line of the file, and sorts
 * the entries by the start of their chain or the time in their name. It then walks that order from
 * the oldest, deleting while a limit is exceeded, and last hands the uncompressed survivors to
 * background tasks. Files it finds protected are passed over in both walks. A process-wide set of
 * paths, claimed before a task starts and released when it ends, is shared by all cleaners.
 */
#include "nakku/durable_file.h"
#include "scribbet/cleaner.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "scribbet/time_text.h"

namespace scribbet::detail {
namespace {

// Bounds the memory and time spent on a file without line ends. Fields beyond this point read as
// absent.
constexpr size_t kFirstLineLimit = 65536;

bool EndsWithGz(std::string_view name) {
  if (name.size() < 3) return false;
  std::string_view tail = name.substr(name.size() - 3);
  return tail[0] == '.' && (tail[1] == 'g' || tail[1] == 'G') && (tail[2] == 'z' || tail[2] == 'Z');
}

// The value of "key":"... in a line, up to the next quote; empty when absent.
std::string RawField(std::string_view line, std::string_view key) {
  // The opening quote is part of the needle, so a search for time does not match inside "uptime".
  std::string needle = "\"" + std::string(key) + "\":\"";
  size_t at = line.find(needle);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  size_t end = line.find('"', at);
  if (end == std::string_view::npos) return {};
  return std::string(line.substr(at, end - at));
}

// Accepts plain decimal digits only, and refuses empty text. On failure v may hold the part read
// so far.
bool ParseUint(const std::string& s, uint64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    // A sum that wrapped past 64 bits no longer divides back to v. For 18446744073709551616 the
    // last step wraps to 0, and 0 / 10 is not 1844674407370955161.
    if (next / 10 != v) return false;
    v = next;
  }
  return true;
}

// Reads up to the first LF of the (decompressed) content, at most 64 KiB. False when nothing
// could be read.
bool FirstLine(const std::string& path, bool gz, bool& bad_header, std::string& line) {
  bad_header = false;
  char buf[4096];
  if (gz) {
    gzFile f = gzopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    bool ok = true;
    while (line.size() < kFirstLineLimit) {
      // The last read is shortened so that the line cannot grow past the limit.
      int want = static_cast<int>(std::min(sizeof buf, kFirstLineLimit - line.size()));
      int n = gzread(f, buf, static_cast<unsigned>(want));
      // Asked only after gzread, which has looked at the header by then. zlib would otherwise pass
      // plain bytes through as if they were decompressed content.
      if (gzdirect(f)) {  // not a gzip stream at all
        bad_header = true;
        ok = false;
        break;
      }
      // End of data or a read error. What was read before it is still used, and only an empty
      // result counts as a failure.
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
      if (line.find('\n') != std::string::npos) break;
    }
    gzclose(f);
    if (!ok) return false;
  } else {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    while (line.size() < kFirstLineLimit) {
      size_t want = std::min(sizeof buf, kFirstLineLimit - line.size());
      ssize_t n = ::read(fd, buf, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
      if (line.find('\n') != std::string::npos) break;
    }
    ::close(fd);
  }
  size_t lf = line.find('\n');
  if (lf != std::string::npos) line.resize(lf + 1);
  return !line.empty();
}

// Files handed to a compression task and not yet done, across every logger of the process:
// a file is never compressed by two tasks at once.
std::mutex g_compressing_mu;
std::set<std::string> g_compressing;
std::atomic<uint64_t> g_compressions_started{0};

bool ClaimCompression(const std::string& path) {
  std::lock_guard lk(g_compressing_mu);
  // insert reports true for the first caller only; a second one finds the path present and must
  // leave the file alone.
  return g_compressing.insert(path).second;
}

void ReleaseCompression(const std::string& path) {
  std::lock_guard lk(g_compressing_mu);
  g_compressing.erase(path);
}

bool IsDigits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return false;
  for (size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

std::string NameTime(std::string_view name) {
  // (\d{4}-\d{2}-\d{2})T(\d{2})-(\d{2})-(\d{2}), first match
  for (size_t i = 0; i + 19 <= name.size(); ++i) {
    if (IsDigits(name, i, 4) && name[i + 4] == '-' && IsDigits(name, i + 5, 2) && name[i + 7] == '-' &&
        IsDigits(name, i + 8, 2) && name[i + 10] == 'T' && IsDigits(name, i + 11, 2) && name[i + 13] == '-' &&
        IsDigits(name, i + 14, 2) && name[i + 16] == '-' && IsDigits(name, i + 17, 2)) {
      // Rewritten with a space and colons, the form of the "time" member in a signed file's first
      // line, so that both kinds of file can be ordered by comparing text.
      std::string out(name.substr(i, 10));
      out += ' ';
      out.append(name.substr(i + 11, 2));
      out += ':';
      out.append(name.substr(i + 14, 2));
      out += ':';
      out.append(name.substr(i + 17, 2));
      return out;
    }
  }
  return {};
}

RetentionEntry ReadRetentionEntry(const std::string& dir, const std::string& name, int64_t size) {
  RetentionEntry e;
  e.name = name;
  e.size = size;
  std::string path = dir + "/" + name;
  // A file that is gone or unreadable gets a plain entry, not an empty one, and so is not
  // protected by that flag.
  if (::access(path.c_str(), R_OK) != 0) return e;
  bool bad_header = false;
  std::string line;
  if (!FirstLine(path, EndsWithGz(name), bad_header, line)) {
    // An unreadable gzip header or no content: the file is protected as empty.
    e.empty = true;
    return e;
  }
  if (line.find("\"chain_init\":\"1\"") != std::string::npos && !RawField(line, "chain_v").empty()) {
    std::string id = RawField(line, "chain_id");
    uint64_t seq = 0;
    // A chain_seq that is not a number leaves the entry unsigned, and the file is then ordered by
    // its name.
    if (!id.empty() && ParseUint(RawField(line, "chain_seq"), seq)) {
      e.is_signed = true;
      e.chainID = id;
      e.seq = seq;
      e.start = RawField(line, "time");
    }
  }
  return e;
}

// Compression is housekeeping: its thread runs at the lowest priority, so that on a busy
// machine it takes only the time the logger's own process and the others leave, and a
// compressed file comes later rather than a request or a job. The nice value is the calling
// thread's own on Linux, and the thread ends with its task.
static void LowerThisThreadsPriority() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
}

uint64_t CompressionTasksStarted() {
  return g_compressions_started.load();
}

bool TryGzipFile(const std::string& path) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat sb;
  // The archive takes over the log's permission bits, less the umask, so a log readable by its
  // owner alone does not become an archive others can read.
  mode_t mode = ::fstat(in, &sb) == 0 ? (sb.st_mode & 0777) : 0644;
  std::string tmp = path + ".gz.tmp";
  // O_TRUNC lets a temporary file left behind by an interrupted attempt be reused.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib write a gzip header and trailer instead of
  // its own.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) ok = false;
  std::vector<unsigned char> ibuf(64 * 1024), obuf(64 * 1024);
  // Feeds the pending input to deflate and writes out what it produces. A completely filled output
  // buffer means more may be waiting, so it goes round again until space is left over.
  auto drain = [&](int flush) {
    do {
      zs.next_out = obuf.data();
      zs.avail_out = static_cast<uInt>(obuf.size());
      int rc = deflate(&zs, flush);
      if (rc == Z_STREAM_ERROR) return false;
      size_t have = obuf.size() - zs.avail_out;
      const unsigned char* p = obuf.data();
      while (have > 0) {
        // write may take only part of the buffer, so the rest is offered again.
        ssize_t n = ::write(out, p, have);
        if (n < 0) {
          if (errno == EINTR) continue;
          return false;
        }
        p += n;
        have -= static_cast<size_t>(n);
      }
    } while (zs.avail_out == 0);
    return true;
  };
  while (ok) {
    ssize_t n = ::read(in, ibuf.data(), ibuf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    zs.next_in = ibuf.data();
    zs.avail_in = static_cast<uInt>(n);
    // A read of 0 bytes is the end of the log: Z_FINISH then flushes what deflate still holds and
    // writes the trailer, for an empty log too.
    if (!drain(n == 0 ? Z_FINISH : Z_NO_FLUSH)) ok = false;
    if (n == 0) break;
  }
  deflateEnd(&zs);
  ::close(in);
  // The archive is synced, renamed and its name made durable before the log it replaces is
  // removed: a power cut never leaves an empty archive in place of a removed log.
  if (ok && !nakku::SyncDescriptor(out, tmp)) ok = false;
  // A late write error may surface only at close, so this is checked before the rename.
  if (::close(out) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), (path + ".gz").c_str()) != 0) ok = false;
  if (ok && !nakku::SyncParentFolder(path)) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  ::unlink(path.c_str());
  return true;
}

void Cleaner::Run(const std::string& base_path, const std::vector<FileCandidate>& candidates) {
  std::string log_dir;
  int max_files;
  int64_t max_total;
  std::chrono::nanoseconds max_age;
  bool gzip, local;
  Clock clock;
  std::shared_ptr<SigningWriter> signer;
  {
    // Copied in one go under the shared lock, so that the slow file work below does not hold up a
    // change of settings and one run uses one consistent set of limits.
    std::shared_lock lk(settings_->mu);
    log_dir = settings_->logDir;
    max_files = settings_->maxFilesToKeep;
    max_total = settings_->maxTotalBytes;
    max_age = settings_->maxAge;
    gzip = settings_->gzipOnRotation;
    local = settings_->useLocalTime;
    clock = settings_->clock;
    // Null when there is no signer or it is already destroyed; no file is then protected as the
    // active one.
    signer = settings_->signer.lock();
  }
  std::optional<std::pair<std::string, uint64_t>> active;
  if (signer) active = signer->Position();
  // The files live beside the base path (the directory the writer was built for).
  size_t slash = base_path.rfind('/');
  // "/var/log/svc.jsonl" gives "/var/log", "/svc.jsonl" gives "/", and a bare name gives the
  // working directory.
  std::string dir = slash == std::string::npos ? "." : base_path.substr(0, slash == 0 ? 1 : slash);

  std::string link_target;
  {
    char buf[4096];
    ssize_t n = ::readlink(base_path.c_str(), buf, sizeof buf);
    if (n > 0) {
      // readlink does not terminate the text, so its length has to come from n. Without a link
      // link_target stays empty and matches no file.
      link_target.assign(buf, static_cast<size_t>(n));
      size_t s = link_target.rfind('/');
      if (s != std::string::npos) link_target = link_target.substr(s + 1);
    }
  }

  std::vector<RetentionEntry> entries;
  int64_t total = 0;
  std::string newest;
  for (const auto& c : candidates) {
    entries.push_back(ReadRetentionEntry(dir, c.name, c.size));
    total += c.size;
    if (c.name > newest) newest = c.name;
  }
  // The earliest start time found for each chain. All its files sort under that one time, so they
  // stay together and in sequence order even if the clock was set back between them.
  std::map<std::string, std::string> chain_start;
  for (const auto& e : entries) {
    if (!e.is_signed) continue;
    auto it = chain_start.find(e.chainID);
    if (it == chain_start.end() || e.start < it->second) chain_start[e.chainID] = e.start;
  }
  auto key_of = [&](const RetentionEntry& e) {
    std::string k = e.is_signed ? chain_start[e.chainID] : NameTime(e.name);
    // The NUL sorts before any other character and keeps the time apart from the id or name. An
    // unsigned file without a stamp has an empty time, so it sorts first and is the first to go.
    k += '\0';
    k += e.is_signed ? e.chainID : e.name;
    return k;
  };
  std::vector<std::pair<std::string, RetentionEntry>> sorted;
  sorted.reserve(entries.size());
  // The key is a finished string before the move takes the fields of e, since both arguments are
  // evaluated before the pair is built.
  for (auto& e : entries) sorted.emplace_back(key_of(e), std::move(e));
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    if (a.second.seq != b.second.seq) return a.second.seq < b.second.seq;
    return a.second.name < b.second.name;
  });

  auto began = [&](const RetentionEntry& e) -> std::optional<std::chrono::system_clock::time_point> {
    if (e.is_signed && !e.start.empty()) {
      if (auto t = ParseLineTime(e.start, local)) return t;
    }
    std::string nt = NameTime(e.name);
    if (!nt.empty()) return ParseLineTime(nt, local);
    return std::nullopt;
  };
  auto is_protected = [&](const RetentionEntry& e) {
    return e.name == link_target || e.name == newest || e.empty ||
           (active && e.is_signed && e.chainID == active->first && e.seq == active->second);
  };

  const auto now = clock ? clock() : std::chrono::system_clock::now();
  // The extra 1 stands for the current file, which does not count towards the limit. 12 files with
  // a limit of 10 give an excess of 1.
  int64_t excess = static_cast<int64_t>(sorted.size()) - max_files - 1;
  std::vector<bool> removed(sorted.size(), false);
  for (size_t i = 0; i < sorted.size(); ++i) {
    const RetentionEntry& e = sorted[i].second;
    if (is_protected(e)) continue;
    bool remove = excess > 0 || (max_total > 0 && total > max_total);
    // A file's last line is no younger than the start of the file after it, so that start decides
    // the age. The last file in the order has no successor and cannot age out.
    if (!remove && max_age.count() > 0 && i + 1 < sorted.size()) {
      auto next_start = began(sorted[i + 1].second);
      if (next_start && now - *next_start > max_age) remove = true;
    }
    if (!remove) continue;
    std::string path = dir + "/" + e.name;
    // A file that another run has already deleted counts as removed. After any other failure the
    // counters stay as they are, so the next file in the order may go instead.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
      removed[i] = true;
      --excess;
      total -= e.size;
    }
  }
  if (!gzip) return;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const RetentionEntry& e = sorted[i].second;
    if (removed[i] || is_protected(e) || EndsWithGz(e.name)) continue;
    std::string path = dir + "/" + e.name;
    // Claimed here and not in the task, so that overlapping runs cannot both queue the same file.
    if (!ClaimCompression(path)) continue;  // another task is already on it
    g_compressions_started.fetch_add(1);
    // The path is captured by value because the task may outlive this call.
    compressions_.Spawn([path] {
      LowerThisThreadsPriority();
      TryGzipFile(path);
      // Released after a failure as well, so that a later run can try the file again.
      ReleaseCompression(path);
    });
  }
  (void)log_dir;
}

}  // namespace scribbet::detail
