// Script functions on single local files, and the installer of the local file and
// file-system families.
#include <fcntl.h>
#include <fmt/format.h>
#include <magic.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <vector>

#include "base/hex.h"
#include "kavel/localfs/local_fs_hash.h"
#include "nakku/dir.h"
#include "nakku/path.h"
#include "skrivo/api/files/files.h"
#include "skrivo/api/files/fs_functions.h"
#include "skrivo/api/local/local_files.h"
#include "skrivo/api/local/local_functions.h"
#include "skrivo/api/vfs/kavel_bridge.h"
#include "skrivo/engine/script_run.h"
#include "skrivo/jsapi/dir_list_item.h"

namespace skrivo::api::files {
namespace {

using SysClock = std::chrono::system_clock;

// Gives scripts calls that test, identify, read, write, hash, measure, wait for and split local
// files, and registers them together with the directory functions. A call takes its arguments from
// Args, works through a file descriptor or a stat result and returns a plain value. Failure to
// open or read comes back as false, "", "unknown", -1 or null, so a script that needs the reason
// must look in the log where one is written. File contents move in bounded pieces, and a piece
// shorter than asked for marks the end of the file. Writers check the close as well as the writes.
constexpr size_t kTypeProbeBytes = 261;
constexpr size_t kHashPiece = 32 * 1024;
constexpr size_t kMaxLine = 64 * 1024;   // a line with its break
constexpr size_t kSplitPiece = 1 << 20;  // size splits stream through this much at a time

// Adds seconds and nanoseconds before the cast, so the fraction survives as far as the system
// clock's own tick allows; a coarser clock drops the rest.
SysClock::time_point ModTime(const struct stat& st) {
  return SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// One libmagic handle per thread (a handle is not safe to share), loaded on first use.
const char* DetectMediaType(std::span<const uint8_t> probe) {
  // Lives as long as its thread. A failed open or load is not tried again on that thread, so each
  // later probe there also gets nullptr and ends as "unknown".
  struct Handle {
    magic_t m = magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR);
    bool loaded = m != nullptr && magic_load(m, nullptr) == 0;
    ~Handle() {
      if (m) magic_close(m);
    }
  };
  // Built by the first call on the thread, because loading the magic database for each probe would
  // be slow.
  thread_local Handle handle;
  if (!handle.loaded) return nullptr;
  // The text belongs to the handle and lasts until its next use, which is why MediaTypeOf copies
  // it before returning.
  return magic_buffer(handle.m, probe.data(), probe.size());
}

// The detector's answer, or "" when it recognises nothing more than some bytes or text.
std::string MediaTypeOf(std::span<const uint8_t> probe) {
  const char* type = DetectMediaType(probe);
  if (type == nullptr) return "";
  std::string_view t(type);
  // Plain text, raw bytes and empty input count as unrecognised, so "text/html" gives "" just as
  // "text/plain" does, while "image/png" is passed on.
  if (t == "application/octet-stream" || t.starts_with("text/") || t == "application/x-empty") return "";
  return std::string(t);
}

// Digest words and the digests behind them.
std::string DigestNameOf(std::string_view word) {
  // The words are matched exactly, case included: "sha3256" finds "sha3-256", but "SHA256" and
  // "sha-256" find nothing. The empty answer makes HashFile refuse the word, so DigestFile is
  // reached only with a name from the second column.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kWords = {{
      {"md5", "md5"},
      {"sha1", "sha1"},
      {"sha256", "sha256"},
      {"sha384", "sha384"},
      {"sha512", "sha512"},
      {"sha3256", "sha3-256"},
      {"sha3384", "sha3-384"},
      {"sha3512", "sha3-512"},
  }};
  for (const auto& [w, name] : kWords) {
    if (w == word) return std::string(name);
  }
  return "";
}

// The folder the temporary names of this account live in, in the system's temporary folder.
std::string PrivateTempFolderName() {
  std::error_code ec;
  // Follows TMPDIR on POSIX systems and reports an error when that folder does not exist; then
  // "/tmp" is used.
  std::filesystem::path sys = std::filesystem::temp_directory_path(ec);
  if (ec) sys = "/tmp";
  // The effective user id keeps accounts apart: id 1000 gets "dorvik-1000". EnsurePrivateFolder
  // compares the owner with the same id, so the two must stay in step.
  return (sys / fmt::format("dorvik-{}", geteuid())).string();
}

// Makes the folder when missing and checks that it is private to this account (0700, owned by
// it), so no other account can take or swap a name in it.
base::Status EnsurePrivateFolder(const std::string& folder) {
  // An existing entry is no failure here, since the folder is reused from call to call. Who owns
  // it and what it is are settled by the checks below, which run for a new folder too.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::Error::FromErrno(errno, "mkdir", folder));
  }
  auto st = local::StatPath(folder, false);
  if (!st) return base::Fail(st.error());
  // Any permission bit for group or others refuses the folder: 0750 & 077 leaves 050, while 0700 &
  // 077 leaves 0. The test comes after mkdir, so a folder that was already there gets no
  // exemption.
  if (!S_ISDIR(st->st_mode) || st->st_uid != geteuid() || (st->st_mode & 077) != 0) {
    return base::Fail(base::Errorf("{} is not a private folder of this account", folder));
  }
  return base::Ok();
}

// The chunk file of a split: destination/<stem>_<number><ext>.
std::string ChunkPath(const std::string& dest, const std::string& source, int64_t number) {
  // For source "/data/report.csv" and number 1 the base is "report.csv", the extension ".csv" and
  // the stem "report", giving "<dest>/report_0001.csv". Only the last extension moves behind the
  // number: "a.tar.gz" becomes "a.tar_0001.gz". Four digits are a minimum width, so chunk 10000
  // simply gets a longer name.
  std::string base = local::ExtractNameOf(source);
  std::string ext = local::ExtractExtOf(base);
  std::string stem = base.substr(0, base.size() - ext.size());
  return nakku::CleanLocalPath(fmt::format("{}/{}_{:04d}{}", dest, stem, number, ext));
}

// Reads lines of at most kMaxLine bytes with their break; the break and one "\r" before it go.
class LineReader {
 public:
  // Borrows the descriptor, which must stay open as long as the reader is used; the path serves
  // error messages only.
  LineReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // True with a line, false at the end; an error for a read failure or an over-long line.
  base::Result<bool> Next(std::string& line) {
    while (true) {
      size_t nl = buf_.find('\n', pos_);
      // The break counts towards the limit: a "\n" at offset 65535 from pos_ still passes, as the
      // line and its break then fill exactly 65536 bytes.
      if (nl != std::string::npos && nl - pos_ < kMaxLine) return Take(line, nl, 1);
      // Reached when no break lies within the limit. Failing here, before another Fill, keeps a
      // file without line breaks from being collected in memory.
      if (buf_.size() - pos_ >= kMaxLine) return base::Fail(base::Error("bufio.Scanner: token too long"));
      // Tested after the search for a break, so lines still buffered when the end was seen are
      // handed out first. Text that ends in "\n" yields no extra empty line; a rest without a
      // break is returned as the last line.
      if (eof_) {
        if (pos_ == buf_.size()) return false;
        return Take(line, buf_.size(), 0);
      }
      auto filled = Fill();
      if (!filled) return base::Fail(filled.error());
    }
  }

 private:
  // Copies the bytes from pos_ up to end and steps over brk more bytes, 1 for "\n" and 0 at the
  // end of the file. One "\r" goes in both cases: "a\r\r\n" gives "a\r". A blank line still counts
  // as a line, so the result is true with an empty text.
  bool Take(std::string& line, size_t end, size_t brk) {
    line.assign(buf_, pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    pos_ = end + brk;
    return true;
  }
  base::Status Fill() {
    // Drops the lines already handed out. Next calls this only with fewer than 65536 unread bytes,
    // so the buffer never holds more than that rest plus one piece. Positions found before the
    // call are no longer valid after it.
    buf_.erase(0, pos_);
    pos_ = 0;
    char piece[65536];
    ssize_t n;
    do {
      n = ::read(fd_, piece, sizeof piece);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read", path_));
    // Zero bytes mean the end of the file. The flag only tells Next to stop filling; what is left
    // in the buffer still has to be delivered.
    if (n == 0) eof_ = true;
    buf_.append(piece, static_cast<size_t>(n));
    return base::Ok();
  }

  int fd_;
  std::string path_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

// The caller's flag decides between replacing (O_TRUNC) and adding (O_APPEND); a missing file is
// created either way. Truncation happens at the open, so when a later write fails the old content
// is already gone.
base::Status WriteText(const std::string& path, const std::string& text, int extra_flags) {
  auto fd = local::OpenFd(path, O_WRONLY | O_CREAT | extra_flags, 0777);
  if (!fd) return base::Fail(fd.error());
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto st = local::WriteAll(fd->get(), bytes, path); !st) return st;
  // Some file systems report a failed write only at close, so the close result is part of the
  // answer.
  return fd->Close(path);
}

// Shared body of WriteTextToFile and AppendTextToFile. The flag picks the log name, the wording
// and the open mode together, so the lines in the log always match what was done to the file.
HostValue WriteTextCall(engine::ScriptRun& se, Args& a, bool append) {
  std::string_view fn = append ? "AppendTextToFile" : "WriteTextToFile";
  std::string path = a.Text(0);
  std::string text = a.Text(1);
  // Logs the first message now and the exit message when the scope ends, so that line follows the
  // result on each return path.
  local::TraceScope trace(se, fn, fmt::format("{} text to file: {}", append ? "appending" : "writing", path),
                          append ? "text append function exit [done]" : "text write function exit [done]");
  base::Status st = WriteText(path, text, append ? O_APPEND : O_TRUNC);
  if (!st) {
    se.logError(
        fn, fmt::format("{}: {} [{}]", append ? "failed to append to text file" : "failed to write text file",
                        path, st.error().message()));
    return false;
  }
  se.logDebug(fn, append ? fmt::format("successfully appended to text file: {}", path)
                         : fmt::format("text file successfully written: {}", path));
  return true;
}

// A file's digest in pieces of 32 KiB.
base::Result<std::string> DigestFile(const std::string& path, const std::string& digest_name,
                                     bool& open_failed) {
  auto fd = local::OpenFd(path, O_RDONLY);
  // Set before the first return, so the caller can tell a failed open from a failed read when it
  // words its message.
  open_failed = !fd;
  if (!fd) return base::Fail(fd.error());
  // Only a hint to the kernel to read ahead; its result is ignored because the digest does not
  // depend on it.
  posix_fadvise(fd->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  auto digest = kavel::localfs::DigestByName(digest_name);
  std::vector<uint8_t> buf(kHashPiece);
  while (true) {
    auto n = local::ReadFull(fd->get(), buf, path);
    if (!n) return base::Fail(n.error());
    digest->Update(buf.data(), *n);
    // A short piece is the last one: 70000 bytes arrive as 32768, 32768 and 4464. A file of
    // exactly 32768 bytes takes a second round with zero bytes, and an empty file gives the digest
    // of no data.
    if (*n < buf.size()) break;
  }
  return kavel::localfs::HexFinal(*digest);
}

}  // namespace

// Answers false for a directory as well as for a missing path; DirExists is the counterpart.
HostValue FileExists(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  local::TraceScope trace(se, "FileExists", "checking file existence: " + path,
                          "file existence check [done]");
  bool exists = local::localFileExists(path);
  se.logDebug("FileExists", fmt::format("checked file existence: {} [{}]", path, exists));
  return exists;
}

HostValue DirExists(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  local::TraceScope trace(se, "DirExists", "checking directory existence: " + path,
                          "directory existence check [done]");
  // "." counts as existing without a stat. The default-made result merely fills the other branch
  // and is not looked at, because the next line tests for "." first.
  auto st = path == "." ? base::Result<struct stat>() : local::StatPath(path);
  bool exists = path == "." || (st && S_ISDIR(st->st_mode));
  se.logDebug("DirExists", fmt::format("checked directory existence: {} [{}]", path, exists));
  return exists;
}

// Judges by the leading bytes, not by the extension. "unknown" covers four cases, told apart in
// the log: the file cannot be opened, gives no bytes, fails to read, or holds nothing the detector
// names.
HostValue FileType(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  local::TraceScope trace(se, "FileType", "inferring file type for: " + path,
                          "file type inference exit [done]");
  auto fd = local::OpenFd(path, O_RDONLY);
  if (!fd) {
    se.logError("FileType", fmt::format("cannot open file: {} [{}]", path, fd.error().message()));
    return "unknown";
  }
  std::array<uint8_t, kTypeProbeBytes> probe{};
  ssize_t n;
  do {
    n = ::read(fd->get(), probe.data(), probe.size());
  } while (n < 0 && errno == EINTR);
  // An empty file is an ordinary answer here, so this is logged at debug level, unlike the failed
  // open above.
  if (n <= 0) {
    std::string why = n == 0 ? "EOF" : base::Error::FromErrno(errno, "read", path).message();
    se.logDebug("FileType", fmt::format("cannot read first 261 bytes of file: {} [{}]", path, why));
    return "unknown";
  }
  std::string type = MediaTypeOf(probe);
  if (type.empty()) {
    se.logDebug("FileType", "unknown file type: " + path);
    return "unknown";
  }
  se.logDebug("FileType", fmt::format("file type identified: {} [{}]", path, type));
  return type;
}

// Returns the bytes without changing line breaks. A failure also gives "", the same value as an
// empty file, and only the error line in the log tells them apart.
HostValue ReadTextFile(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  local::TraceScope trace(se, "ReadTextFile", "reading text file: " + path, "text read function exit [done]");
  auto fail = [&](const base::Error& err) {
    se.logError("ReadTextFile", fmt::format("failed to read text file: {} [{}]", path, err.message()));
    return HostValue("");
  };
  auto fd = local::OpenFd(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  std::string text;
  std::vector<uint8_t> piece(1 << 16);
  while (true) {
    auto n = local::ReadFull(fd->get(), piece, path);
    if (!n) return fail(n.error());
    text.append(reinterpret_cast<const char*>(piece.data()), *n);
    // A text of exactly 65536 bytes fills the first piece and needs a second, empty round to find
    // the end.
    if (*n < piece.size()) break;
  }
  se.logDebug("ReadTextFile", "text file read: " + path);
  return text;
}

HostValue WriteTextToFile(engine::ScriptRun& se, Args& a) {
  return WriteTextCall(se, a, false);
}
HostValue AppendTextToFile(engine::ScriptRun& se, Args& a) {
  return WriteTextCall(se, a, true);
}

// Returns the path of an empty file that already exists, or "" on failure. The file is left in
// place, so removing it is up to the script.
HostValue GetTempFileName(engine::ScriptRun& se, Args&) {
  local::TraceScope trace(se, "GetTempFileName", "creating temporary file name",
                          "temporary file function exit [done]");
  const std::string folder = PrivateTempFolderName();
  // Must come before the file is made: the name is protected by the folder, which no other account
  // may write to.
  if (auto made = EnsurePrivateFolder(folder); !made) {
    se.logError("GetTempFileName",
                fmt::format("failed to create temporary directory: {} [{}]", folder, made.error().message()));
    return "";
  }
  // The file is made here, exclusively, so the name is ours before the script uses it.
  std::string path = folder + "/" + local::shortUID();
  // O_EXCL makes an existing name an error instead of opening it, and O_NOFOLLOW refuses a
  // symbolic link in its place. Mode 0600 keeps the content to this account.
  auto fd = local::OpenFd(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    se.logError("GetTempFileName",
                fmt::format("failed to create temporary file: {} [{}]", path, fd.error().message()));
    return "";
  }
  se.logDebug("GetTempFileName", "temporary file name: " + path);
  return path;
}

// Works for files and directories alike. The name in the record is the last element of the path as
// given, and a path that cannot be read gives null, which a script must test before using a field.
HostValue StatFileSystemObject(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  local::TraceScope trace(se, "StatFileSystemObject", "getting file system object information: " + path,
                          "file system object information function exit [done]");
  auto st = local::StatPath(path);
  if (!st) {
    se.logError("StatFileSystemObject", fmt::format("failed to get file system object information: {} [{}]",
                                                    path, st.error().message()));
    return HostValue::Null{};
  }
  se.logDebug("StatFileSystemObject", "file system object information: " + path);
  return DirListItemValue(jsapi::FileInfoToDirListItem(local::ExtractNameOf(path), st->st_size, ModTime(*st),
                                                       S_ISDIR(st->st_mode)));
}

HostValue ReadFileAsHex(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  // Out-of-range arguments are corrected, not refused: an offset of -5 becomes 0, and a length of
  // 0 or less becomes 1. Called with the path alone, it therefore reads the first byte.
  int64_t offset = std::max<int64_t>(a.Int(1), 0);
  int64_t length = a.Int(2);
  if (length <= 0) length = 1;
  local::TraceScope trace(se, "ReadFileAsHex", "reading file as hex: " + path,
                          "hex file read function exit [done]");
  auto fd = local::OpenFd(path, O_RDONLY);
  if (!fd) {
    se.logError("ReadFileAsHex", fmt::format("failed to open file: {} [{}]", path, fd.error().message()));
    return "";
  }
  // Seeking past the end is allowed for regular files, so a large offset does not fail here but
  // shows up below as zero bytes read.
  if (::lseek(fd->get(), offset, SEEK_SET) < 0) {
    se.logError("ReadFileAsHex", fmt::format("failed to seek file position {}: {} [{}]", offset, path,
                                             base::Error::FromErrno(errno, "seek", path).message()));
    return "";
  }
  // Grows with what is read, so a huge length costs no more than the file holds.
  std::vector<uint8_t> data;
  std::vector<uint8_t> piece(1 << 16);
  while (static_cast<int64_t>(data.size()) < length) {
    // Asks for no more than is still missing: a length of 100000 is read as 65536 and then 34464
    // bytes.
    size_t want =
        static_cast<size_t>(std::min<int64_t>(length - static_cast<int64_t>(data.size()), piece.size()));
    auto n = local::ReadFull(fd->get(), std::span(piece).first(want), path);
    if (!n) {
      se.logError("ReadFileAsHex", fmt::format("failed to read file: {} [{}]", path, n.error().message()));
      return "";
    }
    data.insert(data.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(*n));
    if (*n < want) break;
  }
  // Nothing read at all counts as success with "", a part of the range as an error. In a 4-byte
  // file, offset 4 with length 2 returns "" quietly, while offset 3 with length 5 gets one byte
  // and fails.
  if (!data.empty() && static_cast<int64_t>(data.size()) < length) {
    se.logError("ReadFileAsHex", fmt::format("failed to read file: {} [unexpected EOF]", path));
    return "";
  }
  se.logDebug("ReadFileAsHex", fmt::format("{} file bytes read: {}", data.size(), path));
  return base::HexEncode(data);
}

HostValue HashFile(engine::ScriptRun& se, Args& a) {
  std::string word = a.Text(0);
  std::string path = a.Text(1);
  local::TraceScope trace(se, "HashFile", fmt::format("computing {} hash for file: {}", word, path),
                          "file hashing function exit [done]");
  // Comes before the digest word is looked at, so a missing file is reported even when the word is
  // wrong too. A directory is also "not found" here.
  if (!local::localFileExists(path)) {
    se.logError("HashFile", "file not found: " + path);
    return "";
  }
  std::string digest_name = DigestNameOf(word);
  if (digest_name.empty()) {
    se.logError("HashFile",
                fmt::format("unknown digest: {} (md5, sha1, sha256, sha384, sha512, sha3256, sha3384 or "
                            "sha3512)",
                            word));
    return "";
  }
  bool open_failed = false;
  auto hex = DigestFile(path, digest_name, open_failed);
  if (!hex) {
    se.logError("HashFile",
                fmt::format("{}: {} [{}]", open_failed ? "failed to open file" : "failed to read file", path,
                            hex.error().message()));
    return "";
  }
  se.logDebug("HashFile", "file hash computed: " + path);
  return *hex;
}

// The result has a fraction and compares wall-clock times, so a file dated in the future gives a
// negative age. Neither this nor FileSizeOf writes a log line.
HostValue FileAgeSecs(engine::ScriptRun&, Args& a) {
  auto st = local::StatPath(a.Text(0));
  if (!st) return -1;
  return std::chrono::duration<double>(SysClock::now() - ModTime(*st)).count();
}

// Keeps -1 for a path that cannot be read, so 0 means an object that exists and has no bytes.
HostValue FileSizeOf(engine::ScriptRun&, Args& a) {
  auto st = local::StatPath(a.Text(0));
  if (!st) return -1;
  return static_cast<int64_t>(st->st_size);
}

// Polls until something exists at the path, of whatever kind. It says nothing about whether a
// writer has finished with the file.
HostValue WaitForFile(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  int64_t timeout_ms = a.Int(1);
  int64_t poll_ms = a.Int(2);
  if (poll_ms <= 0) poll_ms = 500;
  // The steady clock keeps the deadline right when the system time is changed during the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  const base::ContextPtr& ctx = se.WaitContext();
  // The path is tested before the deadline, so a timeout of 0 still gets one look. The pause is
  // not shortened to fit: with a timeout of 700 ms and a poll of 500 ms the looks come at about 0,
  // 500 and 1000 ms, and false is returned after the third.
  while (true) {
    if (local::StatPath(path)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    // The run's end (time-out, cancellation) or a halt request ends the wait at once.
    if (ctx->WaitFor(std::chrono::milliseconds(poll_ms))) {
      local::InterruptIfRunEnded(se, a);
      return false;
    }
  }
}

// Returns the number of chunk files made, 0 for an empty source and -1 on failure. Chunks written
// before a failure are not removed.
HostValue SplitFileByLines(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  int64_t per_chunk = a.Int(1);
  std::string dest = a.Text(2);
  local::TraceScope trace(se, "SplitFileByLines",
                          fmt::format("splitting {} by lines ({} per chunk)", path, per_chunk),
                          "split-by-lines function exit [done]");
  if (per_chunk <= 0) {
    se.logError("SplitFileByLines", "linesPerChunk must be > 0");
    return -1;
  }
  auto src = local::OpenFd(path, O_RDONLY);
  if (!src) {
    se.logError("SplitFileByLines", fmt::format("cannot open file: {} [{}]", path, src.error().message()));
    return -1;
  }
  LineReader reader(src->get(), path);
  local::UniqueFd chunk;
  std::string chunk_path;
  int64_t chunks = 0;
  std::string line;
  for (int64_t n = 0;; ++n) {
    // Reading comes before opening a chunk, so a chunk file is created only when there is a line
    // to put in it.
    auto more = reader.Next(line);
    if (!more) {
      se.logError("SplitFileByLines", "scanner error: " + more.error().message());
      return -1;
    }
    if (!*more) break;
    // Starts a new chunk at each multiple of per_chunk: five lines at two per chunk open files at
    // n = 0, 2 and 4.
    if (n % per_chunk == 0) {
      // Closes the finished chunk while chunk_path still names it, so a late write error is
      // reported for the right file. In the first round no chunk is open and the close has nothing
      // to do.
      if (auto st = chunk.Close(chunk_path); !st) {
        se.logError("SplitFileByLines", "cannot write chunk: " + st.error().message());
        return -1;
      }
      chunk_path = ChunkPath(dest, path, ++chunks);
      auto made = local::OpenFd(chunk_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (!made) {
        se.logError("SplitFileByLines", "cannot create chunk file: " + made.error().message());
        return -1;
      }
      chunk = std::move(*made);
    }
    // The reader removed the break, so each line gets a plain "\n": "\r\n" is not kept, and a last
    // line without a break gains one. The chunks joined together can thus differ from the source.
    line += '\n';
    auto st = local::WriteAll(
        chunk.get(), std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()), chunk_path);
    if (!st) {
      se.logError("SplitFileByLines", "cannot write chunk: " + st.error().message());
      return -1;
    }
  }
  // The last chunk has no successor to close it, so its close is checked here before the count is
  // returned.
  if (auto st = chunk.Close(chunk_path); !st) {
    se.logError("SplitFileByLines", "cannot write chunk: " + st.error().message());
    return -1;
  }
  return chunks;
}

// Cuts the bytes as they are, so the chunks joined in order give back the source. Ten bytes at
// four per chunk make files of 4, 4 and 2 bytes and return 3.
HostValue SplitFileBySize(engine::ScriptRun& se, Args& a) {
  std::string path = a.Text(0);
  int64_t per_chunk = a.Int(1);
  std::string dest = a.Text(2);
  local::TraceScope trace(se, "SplitFileBySize",
                          fmt::format("splitting {} by size ({} bytes per chunk)", path, per_chunk),
                          "split-by-size function exit [done]");
  if (per_chunk <= 0) {
    se.logError("SplitFileBySize", "bytesPerChunk must be > 0");
    return -1;
  }
  auto src = local::OpenFd(path, O_RDONLY);
  if (!src) {
    se.logError("SplitFileBySize", fmt::format("cannot open file: {} [{}]", path, src.error().message()));
    return -1;
  }
  // Chunks stream through one bounded buffer, whatever their size.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(per_chunk, kSplitPiece)));
  int64_t chunks = 0;
  while (true) {
    local::UniqueFd chunk;
    std::string chunk_path;
    int64_t left = per_chunk;
    while (left > 0) {
      // Limited by what the chunk still lacks, so a piece never crosses into the next chunk. A
      // chunk of 2.5 MiB is copied as 1 MiB, 1 MiB and 0.5 MiB.
      auto piece = std::span(buf).first(static_cast<size_t>(std::min<int64_t>(left, buf.size())));
      auto n = local::ReadFull(src->get(), piece, path);
      if (n && *n == 0) break;
      size_t got = n ? *n : 0;
      // The file is opened with its first bytes. When the source ended exactly at the previous
      // chunk's end, this pass reads nothing and leaves no empty file behind.
      if (got > 0 && chunk.get() < 0) {
        chunk_path = ChunkPath(dest, path, ++chunks);
        auto made = local::OpenFd(chunk_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (!made) {
          se.logError("SplitFileBySize", "cannot write chunk: " + made.error().message());
          return -1;
        }
        chunk = std::move(*made);
      }
      if (got > 0) {
        if (auto st = local::WriteAll(chunk.get(), piece.first(got), chunk_path); !st) {
          se.logError("SplitFileBySize", "cannot write chunk: " + st.error().message());
          return -1;
        }
      }
      // A failed read counts as zero bytes above, so nothing is opened or written for it before
      // the error is reported here.
      if (!n) {
        se.logError("SplitFileBySize", "read error: " + n.error().message());
        return -1;
      }
      left -= static_cast<int64_t>(got);
      // A short piece is smaller than left was, so left stays above zero and the test after the
      // close ends the function.
      if (got < piece.size()) break;
    }
    if (auto st = chunk.Close(chunk_path); !st) {
      se.logError("SplitFileBySize", "cannot write chunk: " + st.error().message());
      return -1;
    }
    // A full chunk leaves 0 and starts another pass, even at the exact end of the source. Eight
    // bytes at four per chunk take a third pass that reads nothing, keeps left at 4 and returns 2.
    if (left > 0) return chunks;  // the source ended inside this chunk
  }
}

namespace {
// Runs one of the path helpers between the usual log lines. The word in what goes into all three
// messages, as in "name extracted: b.txt", and fn is the name they are logged under.
HostValue ExtractCall(engine::ScriptRun& se, Args& a, std::string_view fn, std::string_view what,
                      std::string (*extract)(std::string_view)) {
  std::string path = a.Text(0);
  local::TraceScope trace(se, fn, fmt::format("extracting {} from: {}", what, path),
                          fmt::format("{} extracted [done]", what));
  std::string out = extract(path);
  se.logDebug(fn, fmt::format("{} extracted: {}", what, out));
  return out;
}
}  // namespace

HostValue ExtractPath(engine::ScriptRun& se, Args& a) {
  return ExtractCall(se, a, "ExtractPath", "path", local::ExtractPathOf);
}
HostValue ExtractName(engine::ScriptRun& se, Args& a) {
  return ExtractCall(se, a, "ExtractName", "name", local::ExtractNameOf);
}
HostValue ExtractExt(engine::ScriptRun& se, Args& a) {
  return ExtractCall(se, a, "ExtractExt", "extension", local::ExtractExtOf);
}

// Ties script names to the functions behind them. The functions log under names written out in
// their own bodies, so renaming an entry here means changing those as well.
void InstallFileSystemFuncs(Runtime& rt, engine::ScriptRun& run) {
  static constexpr local::NamedFn kFns[] = {
      {"ListDir", ListDir},
      {"ListDirR", ListDirR},
      {"CopyFile", CopyFile},
      {"MoveFile", MoveFile},
      {"DelFile", DelFile},
      {"MakeDir", MakeDir},
      {"DelDir", DelDir},
      {"DelTree", DelTree},
      {"SecureErase", SecureErase},
      {"FileExists", FileExists},
      {"DirExists", DirExists},
      {"FileType", FileType},
      {"ReadTextFile", ReadTextFile},
      {"WriteTextToFile", WriteTextToFile},
      {"AppendTextToFile", AppendTextToFile},
      {"GetTempFileName", GetTempFileName},
      {"Chown", Chown},
      {"StatFileSystemObject", StatFileSystemObject},
      {"ReadFileAsHex", ReadFileAsHex},
      {"HashFile", HashFile},
      {"FileAgeSecs", FileAgeSecs},
      {"FileSizeOf", FileSizeOf},
      {"WaitForFile", WaitForFile},
      {"SplitFileByLines", SplitFileByLines},
      {"SplitFileBySize", SplitFileBySize},
      {"ExtractPath", ExtractPath},
      {"ExtractName", ExtractName},
      {"ExtractExt", ExtractExt},
  };
  local::InstallFunctions(run, rt, kFns);
}

}  // namespace skrivo::api::files
