#include "ostrel/db/docs/archive_io.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cstring>

#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

constexpr size_t kReadPiece = 1 << 16;

base::Error ZipError(zip_error_t* err) {
  return base::Error(zip_error_strerror(err));
}

base::Error ZipCodeError(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  auto e = ZipError(&err);
  zip_error_fini(&err);
  return e;
}

struct ZipDiscard {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

base::Status SyncFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::Error::FromErrno(saved, "fsync", path));
  return base::Ok();
}

class LibzipEntry final : public ZipEntry {
 public:
  explicit LibzipEntry(zip_file_t* f) : f_(f) {}
  ~LibzipEntry() override { zip_fclose(f_); }
  base::Result<size_t> Read(char* buf, size_t n) override {
    zip_int64_t got = zip_fread(f_, buf, n);
    if (got < 0) return base::Fail(ZipError(zip_file_get_error(f_)));
    return static_cast<size_t>(got);
  }

 private:
  zip_file_t* f_;
};

class LibzipArchive final : public ZipArchive {
 public:
  explicit LibzipArchive(ZipPtr za) : za_(std::move(za)) {}
  base::Status Load() {
    zip_int64_t n = zip_get_num_entries(za_.get(), 0);
    if (n < 0) return base::Fail(ZipError(zip_get_error(za_.get())));
    entries_.reserve(static_cast<size_t>(n));
    for (zip_int64_t i = 0; i < n; ++i) {
      zip_stat_t st;
      zip_stat_init(&st);
      auto idx = static_cast<zip_uint64_t>(i);
      if (zip_stat_index(za_.get(), idx, 0, &st) != 0) return base::Fail(ZipError(zip_get_error(za_.get())));
      Entry e;
      e.index = idx;
      e.name = (st.valid & ZIP_STAT_NAME) && st.name != nullptr ? st.name : "";
      e.is_dir = !e.name.empty() && e.name.back() == '/';
      e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
      e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
      zip_uint8_t opsys = 0;
      zip_uint32_t attr = 0;
      if (zip_file_get_external_attributes(za_.get(), idx, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX)
        e.unix_mode = (attr >> 16) & 07777;
      entries_.push_back(std::move(e));
    }
    return base::Ok();
  }
  const std::vector<Entry>& Entries() const override { return entries_; }
  base::Result<std::unique_ptr<ZipEntry>> OpenEntry(const Entry& e, const std::string& password) override {
    zip_file_t* f = password.empty() ? zip_fopen_index(za_.get(), e.index, 0)
                                     : zip_fopen_index_encrypted(za_.get(), e.index, 0, password.c_str());
    if (f == nullptr) return base::Fail(ZipError(zip_get_error(za_.get())));
    return std::unique_ptr<ZipEntry>(std::make_unique<LibzipEntry>(f));
  }

 private:
  ZipPtr za_;
  std::vector<Entry> entries_;
};

}  // namespace

base::Status LineReader::Fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + kReadPiece);
  auto got = read_(buf_.data() + old, kReadPiece);
  if (!got) {
    buf_.resize(old);
    return base::Fail(got.error());
  }
  buf_.resize(old + *got);
  if (*got == 0) eof_ = true;
  return base::Ok();
}

base::Result<bool> LineReader::Next(std::string& line) {
  size_t searched = pos_;
  for (;;) {
    size_t nl = buf_.find('\n', searched);
    if (nl != std::string::npos) {
      size_t len = nl - pos_;
      if (max_line_ > 0 && len > max_line_ + 1) return base::Fail(base::Error("line too long"));
      line.assign(buf_, pos_, len);
      pos_ = nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (max_line_ > 0 && line.size() > max_line_) return base::Fail(base::Error("line too long"));
      return true;
    }
    if (max_line_ > 0 && buf_.size() - pos_ > max_line_ + 1) return base::Fail(base::Error("line too long"));
    if (eof_) {
      if (pos_ >= buf_.size()) return false;
      line.assign(buf_, pos_);
      pos_ = buf_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    searched = buf_.size() - pos_;
    RETURN_IF_ERROR(Fill());
    // Fill moved the unread bytes to the front.
  }
}

base::Result<LineReader> OpenFileLines(const std::string& path, size_t max_line) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  auto owned = std::shared_ptr<int>(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  return LineReader(
      [owned](char* buf, size_t n) -> base::Result<size_t> {
        for (;;) {
          ssize_t got = ::read(*owned, buf, n);
          if (got >= 0) return static_cast<size_t>(got);
          if (errno != EINTR) return base::Fail(base::Error::FromErrno(errno, "read"));
        }
      },
      max_line);
}

base::Status WriteSingleEntryZip(const std::string& zip_path, const std::string& entry_name,
                                 const std::string& source_path, const std::string& password) {
  int code = 0;
  ZipPtr za(zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
  if (!za) return base::Fail(ZipCodeError(code));
  zip_source_t* src = zip_source_file(za.get(), source_path.c_str(), 0, -1);
  if (src == nullptr) return base::Fail(ZipError(zip_get_error(za.get())));
  zip_int64_t idx = zip_file_add(za.get(), entry_name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    return base::Fail(ZipError(zip_get_error(za.get())));
  }
  auto i = static_cast<zip_uint64_t>(idx);
  bool ok = zip_set_file_compression(za.get(), i, ZIP_CM_DEFLATE, 0) == 0;
  if (ok && !password.empty())
    ok = zip_file_set_encryption(za.get(), i, ZIP_EM_AES_256, password.c_str()) == 0;
  if (!ok) return base::Fail(ZipError(zip_get_error(za.get())));
  // libzip compresses and encrypts while it closes, so the work's failures show here.
  if (zip_close(za.get()) != 0) return base::Fail(ZipError(zip_get_error(za.get())));
  za.release();
  return SyncFile(zip_path);
}

base::Result<std::unique_ptr<ZipArchive>> ZipArchive::Open(const std::string& path) {
  int code = 0;
  ZipPtr za(zip_open(path.c_str(), ZIP_RDONLY, &code));
  if (!za) return base::Fail(ZipCodeError(code));
  auto archive = std::make_unique<LibzipArchive>(std::move(za));
  RETURN_IF_ERROR(archive->Load());
  return std::unique_ptr<ZipArchive>(std::move(archive));
}

base::Result<bool> IsZipFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::Fail(NewError("failed to open source file", base::Error::FromErrno(errno, "open", path)));
  char magic[4] = {};
  size_t have = 0;
  while (have < 4) {
    ssize_t n = ::read(fd, magic + have, 4 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (have < 4) return base::Fail(NewError("failed to read file header", base::Error("EOF")));
  return std::memcmp(magic, "PK\x03\x04", 4) == 0;
}

}  // namespace ostrel::db::docs
