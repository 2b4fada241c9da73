#include "movrit/server/console/console.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "nakku/durable_file.h"
#include "nakku/path.h"
#include "nakku/utf8.h"
#include "ui/ui.h"

namespace movrit::server {

namespace {

using TimePoint = std::chrono::system_clock::time_point;

// Files at least this large are also sent from a file (EmbeddedFile), which the kernel sends
// from without a copy; a smaller reply costs less as one write.
constexpr size_t kSentFromFileBytes = 16 << 10;
// The size of the pieces the page cache keeps the file in: a reply in pieces of a few pages is
// fewer fragments than one of single pages; the file written at once, in a few huge pieces that
// every reply in flight shares, was no faster than single pages.
constexpr size_t kWritePieceBytes = 64 << 10;

// The larger embedded files back to back in one unnamed file, made once for the process (as
// lasting as the embedded bytes), with each file's offset there. The file is a regular one in
// the temporary folder where that folder's file system takes one: its page cache keeps written
// bytes in large pieces, so a reply goes out in few socket buffer fragments, where the pages of
// an in-memory file are single pages (more work per reply, for the client as well). Elsewhere
// it is a sealed in-memory file.
class EmbeddedFile {
 public:
  static const EmbeddedFile& Get() {
    static const EmbeddedFile* file = new EmbeddedFile;
    return *file;
  }
  // Where a file's bytes lie; none when they are not in the file.
  web::BodyFile Find(std::string_view name) const {
    auto it = offsets_.find(name);
    if (fd_ < 0 || it == offsets_.end()) return {};
    return {fd_, it->second};
  }

 private:
  EmbeddedFile() {
    std::error_code ec;
    const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (!ec && Fill(::open(tmp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600), false)) return;
    (void)Fill(::memfd_create("movrit-console", MFD_CLOEXEC | MFD_ALLOW_SEALING), true);
  }

  // Writes the files into fd and keeps it, so that no write can change bytes that replies in
  // flight are sent from: an in-memory file sealed, a regular one opened again read-only (only
  // this process ever held it). False, with fd closed, when any step fails.
  bool Fill(int fd, bool seal) {
    if (fd < 0) return false;
    const size_t page = static_cast<size_t>(std::max<long>(4096, ::sysconf(_SC_PAGESIZE)));
    std::string bytes;
    for (const auto& f : ui::Files()) {
      if (f.data.size() < kSentFromFileBytes) continue;
      // Each file starts on a page: a reply then takes whole pages rather than straddling
      // its neighbour's last page.
      bytes.resize((bytes.size() + page - 1) / page * page, '\0');
      offsets_.emplace(f.name, static_cast<int64_t>(bytes.size()));
      bytes.append(f.data);
    }
    // Written in pieces of kWritePieceBytes, which the page cache keeps as pieces of that size.
    for (size_t at = 0; at < bytes.size(); at += kWritePieceBytes) {
      if (!nakku::WriteAll(fd, std::string_view(bytes).substr(at, kWritePieceBytes), "movrit-console")) {
        return Abandon(fd);
      }
    }
    if (seal) {
      if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return Abandon(fd);
    } else {
      const int read_only = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_RDONLY | O_CLOEXEC);
      if (read_only < 0) return Abandon(fd);
      ::close(fd);
      fd = read_only;
    }
    fd_ = fd;
    return true;
  }
  bool Abandon(int fd) {
    ::close(fd);
    offsets_.clear();
    return false;
  }

  int fd_ = -1;
  std::unordered_map<std::string_view, int64_t> offsets_;
};

class Embedded : public FileTree {
 public:
  Embedded() {
    const EmbeddedFile& in_file = EmbeddedFile::Get();
    for (const auto& f : ui::Files()) {
      files_.emplace(f.name, Entry{f.data, in_file.Find(f.name)});
      for (size_t slash = f.name.find('/'); slash != std::string_view::npos; slash = f.name.find('/', slash + 1))
        dirs_.insert(f.name.substr(0, slash));
    }
  }
  std::optional<ConsoleFile> Open(std::string_view name) const override {
    if (!ValidPath(name)) return std::nullopt;
    if (auto it = files_.find(name); it != files_.end()) {
      return ConsoleFile{false, it->second.data, std::nullopt, nullptr, it->second.file};
    }
    if (dirs_.contains(name)) return ConsoleFile{true, {}, std::nullopt, nullptr, {}};
    return std::nullopt;
  }

 private:
  struct Entry {
    std::string_view data;
    web::BodyFile file;
  };
  std::unordered_map<std::string_view, Entry> files_;
  std::unordered_set<std::string_view> dirs_;
};

class Dir : public FileTree {
 public:
  explicit Dir(std::string root) : root_(std::move(root)) {}
  std::optional<ConsoleFile> Open(std::string_view name) const override {
    if (!ValidPath(name)) return std::nullopt;
    std::string path = root_ + "/" + std::string(name);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    ConsoleFile f;
    f.mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (S_ISDIR(st.st_mode)) {
      f.is_dir = true;
      return f;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    f.owned = std::make_shared<const std::string>(std::move(buf).str());
    f.data = *f.owned;
    return f;
  }

 private:
  std::string root_;
};

// RFC 7231 IMF-fixdate.
std::string HTTPDate(TimePoint t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<TimePoint> ParseHTTPDate(std::string_view text) {
  struct tm tm = {};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

struct ByteRange {
  size_t start = 0;
  size_t length = 0;
};

// A single "bytes=a-b", "bytes=a-" or "bytes=-n" range; nullopt for anything else (served
// whole), an empty length when it lies outside the content.
std::optional<std::optional<ByteRange>> ParseRange(std::string_view header, size_t size) {
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::optional<ByteRange>();
  auto number = [](std::string_view s, size_t& out) {
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return false;
      out = out * 10 + static_cast<size_t>(ch - '0');
    }
    return true;
  };
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  size_t first = 0, last = 0;
  if (a.empty()) {
    if (!number(b, last) || last == 0) return std::optional<ByteRange>();
    last = std::min(last, size);
    return std::optional<ByteRange>(ByteRange{size - last, last});
  }
  if (!number(a, first) || first >= size) return std::optional<ByteRange>();
  if (b.empty()) {
    last = size - 1;
  } else if (!number(b, last) || last < first) {
    return std::optional<ByteRange>();
  }
  last = std::min(last, size - 1);
  return std::optional<ByteRange>(ByteRange{first, last - first + 1});
}

// No control bytes other than white space among the first 512 bytes.
bool LooksLikeText(std::string_view data) {
  for (unsigned char ch : data.substr(0, 512)) {
    if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f') return false;
  }
  return true;
}

// Whether the request's Accept-Encoding takes gzip (not refused with q=0).
bool AcceptsGzip(const web::Request& req) {
  for (std::string_view header : req.headers.Values("Accept-Encoding")) {
    while (!header.empty()) {
      size_t comma = header.find(',');
      std::string_view item = header.substr(0, comma);
      header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
      size_t semi = item.find(';');
      std::string_view coding = nakku::TrimSpace(item.substr(0, semi));
      if (!nakku::AsciiEqualFold(coding, "gzip")) continue;
      if (semi == std::string_view::npos) return true;
      std::string_view param = nakku::TrimSpace(item.substr(semi + 1));
      return !(param == "q=0" || param == "q=0.0" || param == "q=0.00" || param == "q=0.000");
    }
  }
  return false;
}

std::string WithQuery(std::string location, const web::Request& req) {
  if (!req.raw_query.empty()) location += "?" + req.raw_query;
  return location;
}

}  // namespace

std::string_view CacheControlFor(std::string_view name) {
  static constexpr std::string_view kForever = "public, max-age=31536000, immutable";
  static constexpr std::string_view kRevalidate = "no-cache";
  if (!name.starts_with("assets/") || name.find('/', 7) != std::string_view::npos) return kRevalidate;
  // The hash may itself hold "-": it is the 8 characters before the extension, after a "-".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 7 + 9 || name[dot - 9] != '-') return kRevalidate;
  for (char ch : name.substr(dot - 8, 8)) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_' ||
              ch == '-';
    if (!ok) return kRevalidate;
  }
  return kForever;
}

bool ValidPath(std::string_view name) {
  if (name.empty()) return false;
  while (true) {
    size_t slash = name.find('/');
    std::string_view elem = name.substr(0, slash);
    if (elem.empty() || elem == "." || elem == ".." || elem.find('\0') != std::string_view::npos)
      return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

std::unique_ptr<FileTree> EmbeddedTree() {
  return std::make_unique<Embedded>();
}
std::unique_ptr<FileTree> DirTree(std::string root) {
  return std::make_unique<Dir>(std::move(root));
}

std::string_view ContentTypeFor(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".webmanifest", "application/manifest+json"},
  }};
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string_view ext = name.substr(dot);
  for (const auto& [e, type] : kTypes) {
    if (nakku::AsciiEqualFold(e, ext)) return type;
  }
  return {};
}

void ServeFile(web::Ctx& c, const FileTree& tree, std::string_view name, ConsoleFile file) {
  const web::Request& req = c.req();
  const std::string& url = req.path;
  if (url.ends_with("/index.html")) {
    c.Redirect(301, WithQuery(url.substr(0, url.size() - std::string_view("index.html").size()), req));
    return;
  }
  if (file.is_dir) {
    if (!url.ends_with("/")) {
      c.Redirect(301, WithQuery(url + "/", req));
      return;
    }
    auto index = tree.Open(std::string(name) + "/index.html");
    if (!index || index->is_dir) {
      c.Text(404, "404 page not found\n");
      return;
    }
    file = std::move(*index);
  }
  auto& headers = c.res().headers;
  headers.Set("Cache-Control", std::string(CacheControlFor(name)));
  if (file.mtime) {
    auto since = ParseHTTPDate(req.headers.Get("If-Modified-Since"));
    auto mtime = std::chrono::floor<std::chrono::seconds>(*file.mtime);
    if (since && mtime <= *since && (req.method == "GET" || req.method == "HEAD")) {
      headers.Set("Last-Modified", HTTPDate(mtime));
      c.NoContent(304);
      return;
    }
    headers.Set("Last-Modified", HTTPDate(mtime));
  }
  std::string_view type = ContentTypeFor(name);
  if (type.empty()) {
    type = LooksLikeText(file.data) ? "text/plain; charset=utf-8" : "application/octet-stream";
  }
  std::string_view range = req.headers.Get("Range");
  // The build leaves a gzip copy ("<name>.gz") beside the larger text files; it is sent to
  // clients that take gzip, whole (a range of the compressed form would mean nothing to them).
  if (range.empty() && !name.ends_with(".gz")) {
    if (auto gz = tree.Open(std::string(name) + ".gz"); gz && !gz->is_dir) {
      headers.Set("Vary", "Accept-Encoding");
      if (AcceptsGzip(req)) {
        headers.Set("Content-Encoding", "gzip");
        c.BorrowedBlob(200, type, gz->data, gz->owned, gz->file);
        return;
      }
    }
  }
  headers.Set("Accept-Ranges", "bytes");
  if (!range.empty()) {
    if (auto r = ParseRange(range, file.data.size())) {
      if (!*r) {
        headers.Set("Content-Range", "bytes */" + std::to_string(file.data.size()));
        c.Text(416, "invalid range: failed to overlap\n");
        return;
      }
      headers.Set("Content-Range", "bytes " + std::to_string((*r)->start) + "-" +
                                       std::to_string((*r)->start + (*r)->length - 1) + "/" +
                                       std::to_string(file.data.size()));
      web::BodyFile part = file.file;
      part.offset += static_cast<int64_t>((*r)->start);
      c.BorrowedBlob(206, type, file.data.substr((*r)->start, (*r)->length), file.owned, part);
      return;
    }
  }
  c.BorrowedBlob(200, type, file.data, file.owned, file.file);
}

Console::Console(std::string ui_dir)
    : ui_dir_(std::move(ui_dir)), embedded_(EmbeddedTree()), dir_(DirTree(ui_dir_)) {
  const size_t slash = ui_dir_.rfind('/');
  if (slash == std::string::npos || slash + 1 == ui_dir_.size()) return;
  leaf_ = ui_dir_.substr(slash + 1);
  if (leaf_ == "." || leaf_ == "..") return;
  const std::string parent = slash == 0 ? "/" : ui_dir_.substr(0, slash);
  parent_fd_ = ::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

Console::~Console() {
  if (parent_fd_ >= 0) ::close(parent_fd_);
}

const FileTree& Console::Tree() const {
  if (parent_fd_ < 0) return nakku::DirExists(ui_dir_) ? *dir_ : *embedded_;
  struct stat st;
  return ::fstatat(parent_fd_, leaf_.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode) ? *dir_ : *embedded_;
}

web::Status Console::handleVueApp(web::Ctx& c) const { return ServeStartPage(c, Tree()); }

web::Status Console::ServeStartPage(web::Ctx& c, const FileTree& tree) {
  auto index = tree.Open("index.html");
  if (!index) {
    c.Text(404, "Vue app not found");
    return web::Ok();
  }
  if (index->is_dir) {
    c.Text(500, "Failed to read Vue app");
    return web::Ok();
  }
  c.res().headers.Set("Cache-Control", std::string(CacheControlFor("index.html")));
  c.BorrowedBlob(200, "text/html; charset=UTF-8", index->data, index->owned, index->file);
  return web::Ok();
}

web::Status Console::serveUI(web::Ctx& c) const {
  std::string_view name = c.req().path;
  if (name.starts_with("/")) name.remove_prefix(1);
  const FileTree& tree = Tree();  // once per request: it looks at the folder
  auto file = tree.Open(name);
  if (!file) return ServeStartPage(c, tree);
  ServeFile(c, tree, name, std::move(*file));
  return web::Ok();
}

}  // namespace movrit::server
