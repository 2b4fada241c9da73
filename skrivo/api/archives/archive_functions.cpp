// Script functions for zip archives (Zip, Unzip) and gzip files (GzipFile, GunzipFile).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/quote.h"
#include "kavel/localfs/os_util.h"
#include "nakku/path.h"
#include "skrivo/api/archives/archives.h"
#include "skrivo/api/archives/zip_codecs.h"
#include "skrivo/api/local/local_files.h"
#include "skrivo/api/local/local_functions.h"
#include "skrivo/engine/script_run.h"
#include "skrivo/host/arg_utils.h"

namespace skrivo::api::archives {
namespace {

// Buffer size for copying, 131072 bytes. The gzip functions also take a read that returns less
// than a full piece as the end of the source.
constexpr size_t kPiece = 1 << 17;

// Extensions whose data is compressed already: stored as they are.
constexpr std::array<std::string_view, 32> kStoredExtensions = {
    ".7z",  ".avi", ".br",   ".bz2", ".cab", ".docx", ".gif",  ".gz",   ".jar", ".jpeg", ".jpg",
    ".lz",  ".lz4", ".lzma", ".m4v", ".mov", ".mp3",  ".mp4",  ".mpeg", ".mpg", ".png",  ".pptx",
    ".rar", ".sz",  ".tbz2", ".tgz", ".tsz", ".txz",  ".xlsx", ".xz",   ".zip", ".zipx"};

// Chooses the compression method for a file. The extension comes first, so photo.JPG is stored
// even when the word asks for zstd; an empty or unknown word gives deflate.
int32_t MethodFor(const std::string& name, const std::string& word) {
  std::string ext = local::ExtractExtOf(name);
  // Lower case makes the lookup independent of spelling. The unsigned char parameter matters
  // because tolower is undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (std::find(kStoredExtensions.begin(), kStoredExtensions.end(), ext) != kStoredExtensions.end()) {
    return ZIP_CM_STORE;
  }
  if (word == "store") return ZIP_CM_STORE;
  if (word == "bzip2") return ZIP_CM_BZIP2;
  if (word == "zstd") return kZipMethodZstd;
  if (word == "xz") return kZipMethodXz;
  return ZIP_CM_DEFLATE;
}

// Returns a copy, since the text from libzip belongs to the archive and goes away with it.
std::string ZipErrorText(zip_t* za) {
  return zip_strerror(za);
}

// For a failed zip_open, where there is only an error code and no archive to ask. The text is
// copied before zip_error_fini releases the error.
std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// Drops the archive without writing it, so an early return on a failed step never saves a
// half-built archive.
struct ZipCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Writes the archive: libzip compresses and encrypts while it finishes, so a failure of the
// work shows here.
base::Status FinishZip(ZipPtr& za) {
  // A successful zip_close frees the handle, so ownership must be released or the deleter would
  // free it again. After a failure the handle is still valid: its error text is read here and the
  // owner discards it later.
  if (zip_close(za.get()) != 0) return base::Fail(base::Error(ZipErrorText(za.get())));
  za.release();
  return base::Ok();
}

// Adds the one entry of a Zip call: named by the source's base name, with its time and mode.
base::Status AddEntry(zip_t* za, const std::string& source, const struct stat& st, int32_t method,
                      const std::string& password, const std::string& temp_dir) {
  zip_source_t* src = nullptr;
  // Methods of this group are compressed ahead of time by PrecompressedZipSource, which gets the
  // folder for its temporary data. For the others libzip reads the source file itself.
  if (IsPrecompressedZipMethod(method)) {
    auto made = PrecompressedZipSource(za, source, static_cast<uint16_t>(method), temp_dir, st.st_mtime);
    if (!made) return base::Fail(made.error());
    src = *made;
  } else {
    // Offset 0 and length -1 cover the whole file. The data is read only when the archive is
    // closed, so the source must stay in place until then.
    src = zip_source_file(za, source.c_str(), 0, -1);
    if (src == nullptr) return base::Fail(base::Error(ZipErrorText(za)));
  }
  zip_int64_t idx =
      zip_file_add(za, local::ExtractNameOf(source).c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  // The archive takes ownership of src only when the add succeeds; after a failure it has to be
  // freed here.
  if (idx < 0) {
    zip_source_free(src);
    return base::Fail(base::Error(ZipErrorText(za)));
  }
  // The steps below are chained through ok, so the first failure skips the rest and its error text
  // is still the one held by the archive.
  auto i = static_cast<zip_uint64_t>(idx);
  bool ok = true;
  // Precompressed data must not be given a method for libzip to apply, as the source already
  // delivers the final bytes.
  if (!IsPrecompressedZipMethod(method)) ok = zip_set_file_compression(za, i, method, 0) == 0;
  ok = ok && zip_file_set_mtime(za, i, st.st_mtime, 0) == 0;
  // The Unix mode sits in the upper 16 bits of the attributes: 0100644, which is 0x81A4, becomes
  // 0x81A40000. Extractor::One shifts it back.
  ok = ok && zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX,
                                              static_cast<zip_uint32_t>(st.st_mode) << 16) == 0;
  // A password protects the entry with WinZip AES-256, not the weak traditional cipher.
  if (ok && !password.empty()) ok = zip_file_set_encryption(za, i, ZIP_EM_AES_256, password.c_str()) == 0;
  if (!ok) return base::Fail(base::Error(ZipErrorText(za)));
  return base::Ok();
}

// Creates or truncates the zip file and opens it as a new archive.
base::Result<ZipPtr> CreateArchive(const std::string& path, const std::string& source, bool exclusive) {
  // Has to come before the open below, because O_TRUNC would empty the source if both paths name
  // the same file.
  if (auto other = local::CheckNotSource(source, path); !other) return base::Fail(other.error());
  // Opening the file first gives a plain system error when the path cannot be created. With
  // exclusive set, an existing file makes this fail instead of being emptied.
  auto fd = local::OpenFd(path, O_RDWR | O_CREAT | (exclusive ? O_EXCL : O_TRUNC), 0666);
  if (!fd) return base::Fail(fd.error());
  int err = 0;
  // libzip opens the file by its path and not through fd. ZIP_TRUNCATE makes it ignore whatever
  // the file holds.
  zip_t* za = zip_open(path.c_str(), ZIP_TRUNCATE, &err);
  if (za == nullptr) return base::Fail(base::Errorf("open {}: {}", path, ZipErrorText(err)));
  return ZipPtr(za);
}

// Zips one file without a password, replacing an existing archive. A missing source is only noted
// at debug level, while the later failures are logged as errors.
HostValue ZipPlain(engine::ScriptRun& se, const std::string& source, const std::string& zip_path,
                   const std::string& word) {
  if (!local::localFileExists(source)) {
    se.logDebug("Zip", "file not found: " + source);
    return false;
  }
  auto st = local::StatPath(source);
  if (!st) {
    se.logError("Zip", fmt::format("failed to get file info: {} [{}]", source, st.error().message()));
    return false;
  }
  auto za = CreateArchive(zip_path, source, false);
  if (!za) {
    se.logError("Zip", fmt::format("failed to create zip file: {} [{}]", zip_path, za.error().message()));
    return false;
  }
  // The archive's own folder serves as the place for temporary data.
  base::Status added =
      AddEntry(za->get(), source, *st, MethodFor(source, word), "", local::ExtractPathOf(zip_path));
  // The archive is written only after the entry was added; otherwise za goes out of scope and the
  // changes are discarded.
  if (added) added = FinishZip(*za);
  if (!added) {
    se.logError("Zip", fmt::format("failed to zip file(s): {} [{}]", source, added.error().message()));
    return false;
  }
  return true;
}

// Zips one file with a password. Unlike ZipPlain it refuses to replace an existing archive, uses
// deflate whatever the extension, and reports its failures at debug level only.
HostValue ZipEncrypted(engine::ScriptRun& se, const std::string& source, const std::string& zip_path,
                       const std::string& password) {
  if (!local::localFileExists(source)) {
    se.logDebug("Zip", "file not found: " + source);
    return false;
  }
  // Gives a clear message for the common case. The exclusive open in CreateArchive still catches a
  // file that appears after this check.
  if (local::localFileExists(zip_path)) {
    se.logDebug("Zip", "zip file already exists: " + zip_path);
    return false;
  }
  auto st = local::StatPath(source);
  if (!st) {
    se.logDebug("Zip", fmt::format("failed to open file: {} [{}]", source, st.error().message()));
    return false;
  }
  auto za = CreateArchive(zip_path, source, true);
  if (!za) {
    se.logDebug("Zip", fmt::format("failed to create zip file: {} [{}]", zip_path, za.error().message()));
    return false;
  }
  if (auto added = AddEntry(za->get(), source, *st, ZIP_CM_DEFLATE, password, local::ExtractPathOf(zip_path));
      !added) {
    se.logDebug("Zip", added.error().message());
    return false;
  }
  // The entry carries no modification time: its DOS time and date fields are 0.
  base::Status done = FinishZip(*za);
  // Works on the finished file, so it has to follow FinishZip, which writes the archive.
  if (done) done = ClearZipEntryTimes(zip_path);
  if (!done) {
    se.logDebug("Zip",
                fmt::format("failed to copy file to zip archive: {} [{}]", source, done.error().message()));
    return false;
  }
  return true;
}

// ---- extraction ----

// The entry name as a relative path below the destination, or "" when it would leave it
// (absolute, "..", or naming the destination itself). Backslashes count as separators.
std::string ContainedName(std::string name) {
  // The separators are unified first, so that the checks below also see names written with
  // backslashes.
  std::replace(name.begin(), name.end(), '\\', '/');
  // A colon in second place is refused as a drive prefix, as in C:/x.
  if (name.empty() || name.front() == '/' || (name.size() >= 2 && name[1] == ':')) return "";
  // The checks for a leading ".." run on the cleaned name, because a/../../b leaves the
  // destination without starting that way.
  std::string clean = nakku::CleanLocalPath(name);
  if (clean == "." || clean == ".." || clean.starts_with("../")) return "";
  return clean;
}

// Opens (creating when missing) each folder of rel below dirfd without following links.
base::Result<local::UniqueFd> OpenDirs(int dirfd, std::string_view rel, mode_t mode,
                                       const std::string& shown) {
  // Works on a duplicate so that the caller's descriptor stays open. An empty rel skips the loop
  // and returns the starting folder itself.
  local::UniqueFd current(::dup(dirfd));
  while (!rel.empty()) {
    // Takes one component per round: for a/b/c the first part is a and b/c remains.
    size_t slash = rel.find('/');
    std::string part(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    // An existing entry is fine at this point and keeps its mode; the openat below decides whether
    // it is really a folder.
    if (::mkdirat(current.get(), part.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(base::Error::FromErrno(errno, "mkdir", shown));
    }
    // O_NOFOLLOW covers only the last component of a path, which is why the folders are opened one
    // by one. A link in any place fails here.
    int next = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::Fail(base::Error::FromErrno(errno, "mkdir", shown));
    current = local::UniqueFd(next);
  }
  return current;
}

// Extracts all entries of an open archive below one destination folder. Run opens that folder and
// calls One for each entry; One checks the name and creates folders, and Write copies the data of
// a file. The script run and the archive are borrowed and must outlive this object.
class Extractor {
 public:
  Extractor(engine::ScriptRun& se, zip_t* za, std::string dest, std::string password)
      : se_(se), za_(za), dest_(std::move(dest)), password_(std::move(password)) {}

  bool Run() {
    // The destination itself may be reached through links; nothing below it is.
    std::string top = dest_.empty() ? "." : dest_;
    auto root = local::OpenFd(top, O_RDONLY | O_DIRECTORY);
    // A missing destination is created and then opened again. If creating it fails, root still
    // holds the first error for the message below.
    if (!root && local::IsNotExist(root.error()) && kavel::localfs::MkdirAllOS(top, 0755)) {
      root = local::OpenFd(top, O_RDONLY | O_DIRECTORY);
    }
    if (!root) return Fail(fmt::format("failed to create directory {}: {}", dest_, root.error().message()));
    root_ = std::move(*root);
    zip_int64_t n = zip_get_num_entries(za_, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      // The first entry that fails ends the extraction; entries written before it stay on disk.
      if (!One(static_cast<zip_uint64_t>(i))) return false;
    }
    return true;
  }

 private:
  bool Fail(const std::string& text) {
    se_.logError("Unzip", text);
    return false;
  }

  bool One(zip_uint64_t i) {
    zip_stat_t st;
    if (zip_stat_index(za_, i, 0, &st) != 0)
      return Fail(fmt::format("failed to open entry {}: {}", i, ZipErrorText(za_)));
    std::string name = st.name;
    std::string rel = ContainedName(name);
    if (rel.empty())
      return Fail(fmt::format("refusing to extract {}: path traversal detected", base::QuoteText(name)));
    // This path appears in messages only. Files and folders are opened through descriptors below
    // root_.
    std::string path = nakku::CleanLocalPath((dest_.empty() ? "." : dest_) + "/" + rel);
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    zip_file_get_external_attributes(za_, i, 0, &opsys, &attrs);
    // The upper bits hold a Unix mode only if the entry was made on such a system. Otherwise the
    // mode is 0 and just a trailing separator marks a folder.
    mode_t mode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attrs >> 16) : 0;
    if (name.ends_with('/') || name.ends_with('\\') || S_ISDIR(mode)) {
      // An entry without permission bits gets 0755. The same mode goes to each missing folder on
      // the way to this one.
      mode_t perm = (mode & 0777) != 0 ? (mode & 0777) : 0755;
      if (auto dir = OpenDirs(root_.get(), rel, perm, path); !dir) {
        return Fail(fmt::format("failed to create directory {}: {}", path, dir.error().message()));
      }
      return true;
    }
    // For a/b/c.txt this is a/b; for a name without a slash it is empty, and OpenDirs then returns
    // the root folder.
    std::string_view parent_rel =
        rel.rfind('/') == std::string::npos ? "" : std::string_view(rel).substr(0, rel.rfind('/'));
    // Archives need not list their folders, or may list them after the files inside, so missing
    // parents are created here.
    auto parent = OpenDirs(root_.get(), parent_rel, 0755, path);
    if (!parent)
      return Fail(
          fmt::format("failed to create parent directory for {}: {}", path, parent.error().message()));
    return Write(i, st, name, path, parent->get(), local::ExtractNameOf(rel));
  }

  bool Write(zip_uint64_t i, const zip_stat_t& st, const std::string& name, const std::string& path,
             int parent, const std::string& leaf) {
    // comp_method may be read only when libzip marks it as valid.
    bool own = (st.valid & ZIP_STAT_COMP_METHOD) && IsOwnZipMethod(st.comp_method);
    // ZIP_FL_COMPRESSED asks for the data as stored, because these methods are decompressed by
    // CopyOwnMethod and not by libzip.
    zip_flags_t flags = own ? ZIP_FL_COMPRESSED : 0;
    zip_file_t* zf =
        zip_fopen_index_encrypted(za_, i, flags, password_.empty() ? nullptr : password_.c_str());
    if (zf == nullptr) return Fail(fmt::format("failed to open entry {}: {}", name, ZipErrorText(za_)));
    // Closes the entry on every way out of the function.
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> entry(zf, zip_fclose);
    // Never through a link: an existing link at the name fails instead of being followed.
    int fd = ::openat(parent, leaf.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
      return Fail(fmt::format("failed to create file {}: {}", path,
                              base::Error::FromErrno(errno, "open", path).message()));
    local::UniqueFd out(fd);
    base::Status copied = own ? CopyOwnMethod(zf, st, out.get(), path) : CopyEntry(zf, out.get(), path);
    // Closed explicitly, because a write error may show up only at this point and the entry must
    // then count as failed.
    if (copied) copied = out.Close(path);
    if (!copied) return Fail(fmt::format("failed to write {}: {}", path, copied.error().message()));
    return true;
  }

  // Returns the bytes read, with 0 at the end of the entry. Both copy functions use it, so libzip
  // read errors come out in one form.
  static base::Result<size_t> ReadEntry(zip_file_t* zf, std::span<uint8_t> buf) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return base::Fail(base::Error(zip_file_strerror(zf)));
    return static_cast<size_t>(n);
  }

  // Reads until 0 even if the size is known: libzip compares the CRC when it reaches the end of
  // the data, and a mismatch arrives as a failed read.
  static base::Status CopyEntry(zip_file_t* zf, int fd, const std::string& path) {
    std::vector<uint8_t> buf(kPiece);
    while (true) {
      auto n = ReadEntry(zf, buf);
      if (!n) return base::Fail(n.error());
      if (*n == 0) return base::Ok();
      if (auto st = local::WriteAll(fd, std::span(buf).first(*n), path); !st) return st;
    }
  }

  // Zstandard and xz entries: libzip hands over the (decrypted) compressed bytes.
  static base::Status CopyOwnMethod(zip_file_t* zf, const zip_stat_t& st, int fd, const std::string& path) {
    // Pulls compressed bytes through the first function, pushes the decompressed ones through the
    // second, and returns the checksum to compare below.
    auto crc = DecompressOwnMethod(
        st.comp_method, [zf](std::span<uint8_t> buf) { return ReadEntry(zf, buf); },
        [fd, &path](std::span<const uint8_t> data) { return local::WriteAll(fd, data, path); });
    if (!crc) return base::Fail(crc.error());
    // AES entries are authenticated by their MAC (and may carry no CRC); others by the CRC.
    bool aes = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE &&
               st.encryption_method != ZIP_EM_TRAD_PKWARE;
    if (!aes && (st.valid & ZIP_STAT_CRC) && *crc != st.crc) return base::Fail(base::Error("CRC error"));
    return base::Ok();
  }

  engine::ScriptRun& se_;
  zip_t* za_;
  std::string dest_;
  std::string password_;
  // The destination folder, held open during the run, so that each entry is resolved from the same
  // folder.
  local::UniqueFd root_;
};

// ---- gzip ----

// The base name in ISO 8859-1 for the gzip header; fails for characters outside it.
base::Result<std::string> Latin1Name(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    auto c = static_cast<unsigned char>(utf8[i]);
    // ASCII is the same in both encodings.
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if ((c == 0xc2 || c == 0xc3) && i + 1 < utf8.size()) {
      // The lead bytes C2 and C3 cover U+0080 to U+00FF. For C3 A9 the low two bits give 0xC0 and
      // the second byte adds 0x29, which makes 0xE9. Any other lead byte, or one with nothing
      // after it, fails.
      out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f));
      i += 2;
    } else {
      return base::Fail(base::Error("gzip.Write: non-Latin-1 header string"));
    }
  }
  return out;
}

// Owns a zlib compressor. The flag ready keeps deflateEnd away from a stream that was never set
// up. zlib keeps a pointer back to zs, so the object must not be copied or moved once it is
// started.
struct Deflater {
  z_stream zs{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

// Compresses in into out; the failure tells whether it came while finishing.
base::Status GzipStream(int in, int out, const std::string& src, const std::string& dst, bool& finishing) {
  std::vector<uint8_t> ibuf(kPiece), obuf(kPiece);
  // The first piece is read before the name is converted, so a read error is reported ahead of a
  // name error, and the name error can tell whether the source is empty.
  auto first = local::ReadFull(in, ibuf, src);
  finishing = false;
  if (!first) return base::Fail(first.error());
  // The header goes out with the first compressed data, or at the finish of an empty source.
  auto name = Latin1Name(local::ExtractNameOf(src));
  if (!name) {
    finishing = *first == 0;
    return base::Fail(name.error());
  }
  Deflater d;
  // Level 6 with the largest window, 15 bits; the added 16 asks zlib for a gzip header and
  // trailer.
  if (deflateInit2(&d.zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return base::Fail(base::Error("zlib: cannot start the compressor"));
  }
  d.ready = true;
  gz_header header{};
  // zlib keeps pointers to header and to the name, so both have to live until the header has been
  // written.
  header.name = reinterpret_cast<Bytef*>(name->data());
  // 255 means an unknown system in the gzip format. The time field stays 0, which stands for no
  // time stamp.
  header.os = 255;
  deflateSetHeader(&d.zs, &header);
  for (base::Result<size_t> n = std::move(first);; n = local::ReadFull(in, ibuf, src)) {
    if (!n) return base::Fail(n.error());
    // A short piece is the last one. A source of exactly 131072 bytes gives a full piece first and
    // then an empty one, which finishes the stream.
    bool last = *n < ibuf.size();
    finishing = last;
    d.zs.next_in = ibuf.data();
    d.zs.avail_in = static_cast<uInt>(*n);
    int rc;
    do {
      d.zs.next_out = obuf.data();
      d.zs.avail_out = static_cast<uInt>(obuf.size());
      rc = deflate(&d.zs, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return base::Fail(base::Error("zlib: stream error"));
      if (auto st = local::WriteAll(out, std::span(obuf).first(obuf.size() - d.zs.avail_out), dst); !st)
        return st;
    } while (d.zs.avail_out == 0 || (last && rc != Z_STREAM_END));
    if (last) return base::Ok();
  }
}

// Counterpart of Deflater for decompression, under the same rules.
struct Inflater {
  z_stream zs{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};

// Checks the start of a gzip file (fills head with its first bytes).
base::Status CheckGzipHeader(int fd, const std::string& path, std::vector<uint8_t>& head) {
  // Reads a whole piece, not just the header. The file position moves on with it, so the caller
  // must pass head to GunzipStream or these bytes would be lost.
  head.resize(kPiece);
  auto n = local::ReadFull(fd, head, path);
  if (!n) return base::Fail(n.error());
  head.resize(*n);
  if (head.empty()) return base::Fail(base::Error("EOF"));
  // The fixed part of a gzip header is 10 bytes long.
  if (head.size() < 10) return base::Fail(base::Error("unexpected EOF"));
  // Two magic bytes are followed by the method, where 8 is deflate.
  if (head[0] != 0x1f || head[1] != 0x8b || head[2] != 8)
    return base::Fail(base::Error("gzip: invalid header"));
  return base::Ok();
}

// Decompresses every member, one after the other.
base::Status GunzipStream(int in, int out, const std::string& src, const std::string& dst,
                          std::vector<uint8_t> head) {
  Inflater z;
  if (inflateInit2(&z.zs, 15 + 16) != Z_OK)
    return base::Fail(base::Error("zlib: cannot start the decompressor"));
  z.ready = true;
  // Input starts with the bytes that CheckGzipHeader has already read, which is also why in_member
  // starts as true.
  std::vector<uint8_t> ibuf = std::move(head), obuf(kPiece);
  z.zs.next_in = ibuf.data();
  z.zs.avail_in = static_cast<uInt>(ibuf.size());
  bool eof = false, in_member = true;
  while (true) {
    // New input is read only when the old is used up, since the rest of a piece may belong to the
    // next member.
    if (z.zs.avail_in == 0 && !eof) {
      ibuf.resize(kPiece);
      auto n = local::ReadFull(in, ibuf, src);
      if (!n) return base::Fail(n.error());
      eof = *n < kPiece;
      z.zs.next_in = ibuf.data();
      z.zs.avail_in = static_cast<uInt>(*n);
    }
    // The end of the source is a success only between members; inside one the file is cut short.
    if (z.zs.avail_in == 0 && eof) {
      if (in_member) return base::Fail(base::Error("unexpected EOF"));
      return base::Ok();
    }
    if (!in_member) {
      // Another member follows: it must start like one.
      if (z.zs.next_in[0] != 0x1f) return base::Fail(base::Error("gzip: invalid header"));
      // Prepares the same stream for the next member; next_in and avail_in are kept, so
      // decompression goes on at the right byte.
      inflateReset(&z.zs);
      in_member = true;
    }
    z.zs.next_out = obuf.data();
    z.zs.avail_out = static_cast<uInt>(obuf.size());
    int rc = inflate(&z.zs, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that no progress was possible with the present buffers. The next round
    // brings new input or finds the end of the source.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      return base::Fail(base::Errorf("gzip: {}", z.zs.msg ? z.zs.msg : "invalid data"));
    }
    if (auto st = local::WriteAll(out, std::span(obuf).first(obuf.size() - z.zs.avail_out), dst); !st)
      return st;
    // Set after the output is written, so the last bytes of a member are not lost. Input left in
    // ibuf is then looked at as the start of another member.
    if (rc == Z_STREAM_END) in_member = false;
  }
}

}  // namespace

// A null or undefined source or archive path is returned as it came, before any file is touched. A
// password selects the encrypted form, and the method word is then ignored.
HostValue Zip(engine::ScriptRun& se, Args& a) {
  if (a.IsNullish(0)) return a.Export(0);
  if (a.IsNullish(1)) return a.Export(1);
  std::string source = a.Text(0), zip_path = a.Text(1);
  std::string password = optionalString(a, 2), word = optionalString(a, 3);
  local::TraceScope trace(se, "Zip", "zipping file: " + source,
                          fmt::format("zipping file: {} [done]", source));
  if (!password.empty()) return ZipEncrypted(se, source, zip_path, password);
  return ZipPlain(se, source, zip_path, word);
}

HostValue Unzip(engine::ScriptRun& se, Args& a) {
  std::string zip_path = a.Text(0), dest = optionalString(a, 1), password = optionalString(a, 2);
  std::string kind = password.empty() ? "" : " (encrypted)";
  local::TraceScope trace(se, "Unzip", fmt::format("unzipping{} {} -> {}", kind, zip_path, dest),
                          fmt::format("unzipping{} {} -> {} [done]", kind, zip_path, dest));
  int err = 0;
  zip_t* za = local::CheckPathText(zip_path) ? zip_open(zip_path.c_str(), ZIP_RDONLY, &err) : nullptr;
  // A path turned down by CheckPathText never reaches zip_open and leaves err at 0, so a code is
  // set here to give the message a reason.
  if (za == nullptr && err == 0) err = ZIP_ER_INVAL;
  if (za == nullptr) {
    se.logError("Unzip", fmt::format("cannot open {}archive {}: {}", password.empty() ? "" : "encrypted ",
                                     zip_path, ZipErrorText(err)));
    return false;
  }
  // Owns the archive from here on and outlives the temporary Extractor, which only borrows za.
  ZipPtr archive(za);
  return Extractor(se, za, dest, password).Run();
}

// Compresses one file, by default to the source name with .gz added. The result counts as good
// only after the destination has been closed without error.
HostValue GzipFile(engine::ScriptRun& se, Args& a) {
  std::string src = a.Text(0), dst = optionalString(a, 1);
  if (dst.empty()) dst = src + ".gz";
  local::TraceScope trace(se, "GzipFile", fmt::format("gzip {} -> {}", src, dst),
                          fmt::format("gzip {} -> {} [done]", src, dst));
  auto in = local::OpenFd(src, O_RDONLY);
  if (!in) {
    se.logError("GzipFile", fmt::format("cannot open source file: {} [{}]", src, in.error().message()));
    return false;
  }
  // The check comes first because opening with O_TRUNC would wipe the source if both names mean
  // the same file.
  auto out = local::CheckNotSource(src, dst)
                 ? local::OpenFd(dst, O_RDWR | O_CREAT | O_TRUNC, 0666)
                 : base::Result<local::UniqueFd>(base::Fail(local::CheckNotSource(src, dst).error()));
  if (!out) {
    se.logError("GzipFile",
                fmt::format("cannot create destination file: {} [{}]", dst, out.error().message()));
    return false;
  }
  // Set by GzipStream and used only to choose between the two error messages below.
  bool finishing = false;
  base::Status st = GzipStream(in->get(), out->get(), src, dst, finishing);
  if (st) st = out->Close(dst);
  if (!st) {
    se.logError("GzipFile", finishing
                                ? fmt::format("failed to finalize gzip stream: {}", st.error().message())
                                : fmt::format("failed to compress file: {} [{}]", src, st.error().message()));
    return false;
  }
  return true;
}

HostValue GunzipFile(engine::ScriptRun& se, Args& a) {
  std::string src = a.Text(0), dst = optionalString(a, 1);
  // data.gz becomes data, and a name without that ending, such as data.bin, becomes data.bin.out.
  if (dst.empty()) dst = src.ends_with(".gz") ? src.substr(0, src.size() - 3) : src + ".out";
  local::TraceScope trace(se, "GunzipFile", fmt::format("gunzip {} -> {}", src, dst),
                          fmt::format("gunzip {} -> {} [done]", src, dst));
  auto in = local::OpenFd(src, O_RDONLY);
  if (!in) {
    se.logError("GunzipFile", fmt::format("cannot open source file: {} [{}]", src, in.error().message()));
    return false;
  }
  std::vector<uint8_t> head;
  // Checked before the destination is opened, so a source that is not gzip leaves an existing
  // destination as it was.
  if (auto st = CheckGzipHeader(in->get(), src, head); !st) {
    se.logError("GunzipFile", fmt::format("not a valid gzip file: {} [{}]", src, st.error().message()));
    return false;
  }
  auto out = local::CheckNotSource(src, dst)
                 ? local::OpenFd(dst, O_RDWR | O_CREAT | O_TRUNC, 0666)
                 : base::Result<local::UniqueFd>(base::Fail(local::CheckNotSource(src, dst).error()));
  if (!out) {
    se.logError("GunzipFile",
                fmt::format("cannot create destination file: {} [{}]", dst, out.error().message()));
    return false;
  }
  // Hands over the bytes already read from the source along with the descriptor, which now stands
  // behind them.
  base::Status st = GunzipStream(in->get(), out->get(), src, dst, std::move(head));
  if (st) st = out->Close(dst);
  if (!st) {
    se.logError("GunzipFile", fmt::format("failed to decompress file: {} [{}]", src, st.error().message()));
    return false;
  }
  return true;
}

void InstallArchiveFuncs(Runtime& rt, engine::ScriptRun& run) {
  // The texts are the names under which scripts call the functions.
  static constexpr local::NamedFn kFns[] = {
      {"Zip", Zip}, {"Unzip", Unzip}, {"GzipFile", GzipFile}, {"GunzipFile", GunzipFile}};
  local::InstallFunctions(run, rt, kFns);
}

}  // namespace skrivo::api::archives
