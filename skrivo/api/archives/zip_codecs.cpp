/*
 * Compresses a file for a zip entry before libzip sees it, unpacks Zstandard and xz entries, and
 * blanks entry times in a finished archive. PrecompressedZipSource has Compress run the file
 * through an Encoder into an unnamed temporary file, collecting the sizes and CRC in a
 * Precompressed. PrecompressedCallback then serves that state to libzip and deletes it when the
 * source is freed. DecompressOwnMethod goes the other way, pulling compressed bytes from one
 * callback and pushing plain bytes to another. ClearZipEntryTimes works apart from these, patching
 * the closed archive's bytes in place without changing its length.
 */
#include "skrivo/api/archives/zip_codecs.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "skrivo/api/local/local_files.h"

namespace skrivo::api::archives {
namespace {

constexpr size_t kPiece = 1 << 17;

// Feeds plain data to a compressor and sends what it makes to write.
class Encoder {
 public:
  virtual ~Encoder() = default;
  // With last set, an implementation must write out everything it still holds and finish its
  // stream. The in span may be empty then, as happens when a file is empty or its size is an exact
  // multiple of kPiece.
  virtual base::Status Update(std::span<const uint8_t> in, bool last, const WriteFn& write) = 0;
};

class ZstdEncoder final : public Encoder {
 public:
  explicit ZstdEncoder(uint64_t size) {
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_checksumFlag, 1);
    // The pledged size is stored in the frame header, and zstd checks it at the end of the frame.
    // A file that grows or shrinks between fstat and the last read therefore fails here.
    ZSTD_CCtx_setPledgedSrcSize(cctx_, size);
  }
  ~ZstdEncoder() override { ZSTD_freeCCtx(cctx_); }
  base::Status Update(std::span<const uint8_t> in, bool last, const WriteFn& write) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    std::vector<uint8_t> out(ZSTD_CStreamOutSize());
    while (true) {
      ZSTD_outBuffer output{out.data(), out.size(), 0};
      size_t left = ZSTD_compressStream2(cctx_, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) return base::Fail(base::Errorf("zstd: {}", ZSTD_getErrorName(left)));
      if (auto st = write(std::span(out).first(output.pos)); !st) return st;
      // When ending, zstd returns the number of bytes still to flush, so the loop runs until that
      // is 0. Otherwise it is enough that the input was taken, since output may stay inside the
      // context until a later call.
      if (last ? left == 0 : input.pos == input.size) return base::Ok();
    }
  }

 private:
  ZSTD_CCtx* cctx_ = ZSTD_createCCtx();
};

class XzEncoder final : public Encoder {
 public:
  // A constructor cannot return a Status, so a failed start is remembered in ok_ and reported by
  // the first Update.
  XzEncoder() { ok_ = lzma_easy_encoder(&strm_, LZMA_PRESET_DEFAULT, LZMA_CHECK_CRC64) == LZMA_OK; }
  ~XzEncoder() override { lzma_end(&strm_); }
  base::Status Update(std::span<const uint8_t> in, bool last, const WriteFn& write) override {
    if (!ok_) return base::Fail(base::Error("xz: cannot start the encoder"));
    strm_.next_in = in.data();
    strm_.avail_in = in.size();
    std::vector<uint8_t> out(kPiece);
    while (true) {
      strm_.next_out = out.data();
      strm_.avail_out = out.size();
      lzma_ret rc = lzma_code(&strm_, last ? LZMA_FINISH : LZMA_RUN);
      if (rc != LZMA_OK && rc != LZMA_STREAM_END)
        return base::Fail(base::Errorf("xz: encoder error {}", int(rc)));
      if (auto st = write(std::span(out).first(out.size() - strm_.avail_out)); !st) return st;
      // LZMA_FINISH must be repeated until LZMA_STREAM_END, because the encoder may need many
      // output buffers to drain. Without last, the call is done once the input is used up.
      if (rc == LZMA_STREAM_END || (!last && strm_.avail_in == 0)) return base::Ok();
    }
  }

 private:
  lzma_stream strm_ = LZMA_STREAM_INIT;
  bool ok_ = false;
};

// Deflate in independent blocks on up to four threads, each block primed with the 32 KiB before
// it and ended with a sync flush (the last with the stream's end), so the pieces join into one
// ordinary deflate stream, as a single compressor would write it, at the default level.
class ParallelDeflateEncoder final : public Encoder {
 public:
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
  // worker.
  ParallelDeflateEncoder() : workers_(std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4)) {}
  base::Status Update(std::span<const uint8_t> in, bool last, const WriteFn& write) override {
    pending_.insert(pending_.end(), in.begin(), in.end());
    // Input is gathered until each worker has two full blocks. With 4 workers that is 8 MiB, or 64
    // pieces of 128 KiB from Compress.
    if (!last && pending_.size() < kBlock * kBlocksPerWorker * workers_) return base::Ok();
    return Flush(last, write);
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr size_t kBlocksPerWorker = 2;
  static constexpr size_t kWindow = 32 * 1024;

  static bool DeflateBlock(std::span<const uint8_t> in, std::span<const uint8_t> dict, bool finish,
                           std::vector<uint8_t>& out) {
    z_stream zs{};
    // Negative window bits (-15) select raw deflate with a 32 KiB window and no zlib header or
    // trailer. Zip entries need this form, and a header per block would break the joined stream.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return false;
    bool ok = dict.empty() || deflateSetDictionary(&zs, dict.data(), static_cast<uInt>(dict.size())) == Z_OK;
    // deflateBound only covers output ended with Z_FINISH. The extra 64 bytes leave room for the
    // marker of a sync flush, so one deflate call is enough for a block.
    out.resize(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = ok ? deflate(&zs, finish ? Z_FINISH : Z_SYNC_FLUSH) : Z_STREAM_ERROR;
    // Success means that all input was taken and that the return code fits the flush mode: only
    // the finishing block may report the end of the stream.
    ok = ok && zs.avail_in == 0 && (finish ? rc == Z_STREAM_END : rc == Z_OK);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return ok;
  }

  base::Status Flush(bool last, const WriteFn& write) {
    const std::span<const uint8_t> data(pending_);
    // The last flush rounds up and makes at least one block, because even empty data needs a final
    // block to end the stream. For example, 2.5 MiB gives 3 blocks, the third of 0.5 MiB. Other
    // flushes take whole blocks only and leave the remainder in pending_.
    size_t blocks = last ? std::max<size_t>(1, (data.size() + kBlock - 1) / kBlock) : data.size() / kBlock;
    size_t consumed = last ? data.size() : blocks * kBlock;
    std::vector<std::vector<uint8_t>> outs(blocks);
    // Must not become vector<bool>: that packs flags into shared words, and the threads would race
    // when setting neighbouring entries. With char, each thread writes its own element.
    std::vector<char> ok(blocks, 0);
    auto work = [&](size_t first) {
      // Worker number first takes every workers_-th block, so no locking is needed. With 4 workers
      // and 8 blocks, worker 1 compresses blocks 1 and 5.
      for (size_t i = first; i < blocks; i += workers_) {
        size_t start = i * kBlock, end = std::min(start + kBlock, consumed);
        // Block 0 is primed from dict_, the tail kept by the previous flush, which is empty on the
        // first one. Later blocks start at 1 MiB or beyond, so start - kWindow cannot go below 0.
        std::span<const uint8_t> dict =
            i == 0 ? std::span<const uint8_t>(dict_) : data.subspan(start - kWindow, kWindow);
        ok[i] = DeflateBlock(data.subspan(start, end - start), dict, last && i + 1 == blocks, outs[i]);
      }
    };
    std::vector<std::thread> threads;
    // The calling thread does worker 0's share itself, so a single block starts no thread. The
    // joins must come before outs, ok and pending_ are touched again, as the workers use them by
    // reference.
    for (size_t w = 1; w < std::min(workers_, blocks); ++w) threads.emplace_back(work, w);
    work(0);
    for (auto& t : threads) t.join();
    // Blocks finish in any order but must be written in index order, since each one refers back to
    // the plain data before it.
    for (size_t i = 0; i < blocks; ++i) {
      if (!ok[i]) return base::Fail(base::Error("deflate: compression failed"));
      if (auto st = write(outs[i]); !st) return st;
    }
    size_t keep = std::min(consumed, kWindow);
    // The window must be copied out before the erase below removes those bytes from pending_.
    dict_.assign(pending_.begin() + static_cast<ptrdiff_t>(consumed - keep),
                 pending_.begin() + static_cast<ptrdiff_t>(consumed));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(consumed));
    return base::Ok();
  }

  size_t workers_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> dict_;
};

// State behind one libzip source. Compress fills the file, sizes and crc, and the callback then
// reads them. The error member is a plain C struct, so it needs zip_error_init before use and
// zip_error_fini before deletion.
struct Precompressed {
  local::UniqueFd fd;
  uint64_t size = 0;
  uint64_t comp_size = 0;
  uint32_t crc = 0;
  uint16_t method = 0;
  time_t mtime = 0;
  zip_error_t error;
};

// An unnamed file in dir (removed by the system when closed).
base::Result<local::UniqueFd> AnonymousFile(const std::string& dir) {
  // O_TMPFILE makes a file that never has a name, but not every file system supports it. On
  // failure a named file is made and unlinked at once, which leaves it reachable only through the
  // descriptor.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return local::UniqueFd(fd);
  std::string name = dir + "/.zip-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "create temporary file in", dir));
  ::unlink(name.c_str());
  return local::UniqueFd(fd);
}

base::Status Compress(const std::string& path, Precompressed& pc) {
  auto in = local::OpenFd(path, O_RDONLY);
  if (!in) return base::Fail(in.error());
  struct stat st;
  if (::fstat(in->get(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path));
  std::unique_ptr<Encoder> enc;
  if (pc.method == kZipMethodZstd) {
    enc = std::make_unique<ZstdEncoder>(static_cast<uint64_t>(st.st_size));
  } else if (pc.method == ZIP_CM_DEFLATE) {
    enc = std::make_unique<ParallelDeflateEncoder>();
  } else {
    enc = std::make_unique<XzEncoder>();
  }
  WriteFn write = [&](std::span<const uint8_t> out) {
    pc.comp_size += out.size();
    return local::WriteAll(pc.fd.get(), out, "temporary file");
  };
  std::vector<uint8_t> buf(kPiece);
  uLong crc = crc32(0, nullptr, 0);
  while (true) {
    // A read shorter than the buffer marks the end of the file. A 300 KiB file gives 128, 128 and
    // 44 KiB, the third being last. A 256 KiB file gives two full reads and then an empty last
    // one.
    auto n = local::ReadFull(in->get(), buf, path);
    if (!n) return base::Fail(n.error());
    // The zip format records the CRC of the plain data, so it is taken before compression, while
    // comp_size is counted in the write callback.
    crc = crc32(crc, buf.data(), static_cast<uInt>(*n));
    pc.size += *n;
    bool last = *n < buf.size();
    if (auto done = enc->Update(std::span(buf).first(*n), last, write); !done) return done;
    if (last) break;
  }
  pc.crc = static_cast<uint32_t>(crc);
  return base::Ok();
}

zip_int64_t PrecompressedCallback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* pc = static_cast<Precompressed*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      // Compress leaves the file offset at the end of the data, so each open has to rewind before
      // reading.
      if (::lseek(pc->fd.get(), 0, SEEK_SET) < 0) {
        zip_error_set(&pc->error, ZIP_ER_SEEK, errno);
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      ssize_t n;
      do {
        n = ::read(pc->fd.get(), data, len);
      } while (n < 0 && errno == EINTR);
      if (n < 0) zip_error_set(&pc->error, ZIP_ER_READ, errno);
      return n;
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      // Reporting the method together with the compressed size and CRC is what tells libzip that
      // the bytes it reads are already compressed.
      st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_MTIME |
                  ZIP_STAT_ENCRYPTION_METHOD;
      st->size = pc->size;
      st->comp_size = pc->comp_size;
      st->comp_method = pc->method;
      st->crc = pc->crc;
      st->mtime = pc->mtime;
      st->encryption_method = ZIP_EM_NONE;
      return sizeof(*st);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&pc->error, data, len);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&pc->error);
      delete pc;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      // The variadic list must end with -1. Seek commands are not listed, so libzip can only read
      // this source from front to back.
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      zip_error_set(&pc->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// Feeds compressed data to a decompressor and sends the plain data to write.
base::Status Inflate(int32_t method, const ReadFn& read, const WriteFn& write) {
  std::vector<uint8_t> in(kPiece), out(kPiece);
  bool end = false;
  if (method == kZipMethodZstd) {
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> dctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    // Starting at 1 makes empty input count as truncated. zstd returns 0 only when a frame is
    // fully decoded and flushed, so the value left after the last read shows whether the data was
    // complete.
    size_t pending = 1;  // bytes the frame still needs
    while (!end) {
      auto n = read(in);
      if (!n) return base::Fail(n.error());
      end = *n == 0;
      ZSTD_inBuffer input{in.data(), *n, 0};
      while (input.pos < input.size) {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        pending = ZSTD_decompressStream(dctx.get(), &output, &input);
        if (ZSTD_isError(pending)) return base::Fail(base::Errorf("zstd: {}", ZSTD_getErrorName(pending)));
        if (auto st = write(std::span(out).first(output.pos)); !st) return st;
      }
    }
    if (pending != 0) return base::Fail(base::Error("zstd: truncated data"));
    return base::Ok();
  }
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK)
    return base::Fail(base::Error("xz: cannot start"));
  std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard(&strm, lzma_end);
  lzma_ret rc = LZMA_OK;
  while (rc != LZMA_STREAM_END) {
    // New input is fetched only once the old is used up, since in is overwritten by the read.
    // After the reader has reported its end it is not called again.
    if (strm.avail_in == 0 && !end) {
      auto n = read(in);
      if (!n) return base::Fail(n.error());
      end = *n == 0;
      strm.next_in = in.data();
      strm.avail_in = *n;
    }
    strm.next_out = out.data();
    strm.avail_out = out.size();
    rc = lzma_code(&strm, end ? LZMA_FINISH : LZMA_RUN);
    if (rc != LZMA_OK && rc != LZMA_STREAM_END)
      return base::Fail(base::Errorf("xz: corrupt data (error {})", int(rc)));
    if (auto st = write(std::span(out).first(out.size() - strm.avail_out)); !st) return st;
    // With no input left, a decoder that leaves room in the output buffer has nothing more to
    // give, so the stream was cut short. A full buffer may just mean that more output is waiting,
    // so the loop goes on.
    if (end && rc == LZMA_OK && strm.avail_out != 0) return base::Fail(base::Error("xz: truncated data"));
  }
  return base::Ok();
}

}  // namespace

bool IsOwnZipMethod(int32_t method) {
  return method == kZipMethodZstd || method == kZipMethodXz;
}

bool IsPrecompressedZipMethod(int32_t method) {
  return IsOwnZipMethod(method) || method == ZIP_CM_DEFLATE;
}

base::Result<zip_source*> PrecompressedZipSource(zip* za, const std::string& path, uint16_t method,
                                                 const std::string& temp_dir, time_t mtime) {
  auto pc = std::make_unique<Precompressed>();
  zip_error_init(&pc->error);
  pc->method = method;
  pc->mtime = mtime;
  auto fd = AnonymousFile(temp_dir);
  if (!fd) return base::Fail(fd.error());
  pc->fd = std::move(*fd);
  if (auto st = Compress(path, *pc); !st) {
    zip_error_fini(&pc->error);
    return base::Fail(st.error());
  }
  // Compression is complete at this point, so its errors are returned from here and not when the
  // archive is written. Ownership moves only if this call succeeds: until release, pc still frees
  // the state.
  zip_source_t* src = zip_source_function(za, PrecompressedCallback, pc.get());
  if (src == nullptr) {
    zip_error_fini(&pc->error);
    return base::Fail(base::Error(zip_strerror(za)));
  }
  pc.release();  // owned by the source now
  return src;
}

base::Result<uint32_t> DecompressOwnMethod(int32_t method, const ReadFn& read, const WriteFn& write) {
  uLong crc = crc32(0, nullptr, 0);
  // The CRC is taken over the plain bytes as they pass to write. It is known only after all output
  // has been delivered, and comparing it with the entry's value is left to the caller.
  WriteFn counted = [&](std::span<const uint8_t> out) {
    crc = crc32(crc, out.data(), static_cast<uInt>(out.size()));
    return write(out);
  };
  if (auto st = Inflate(method, read, counted); !st) return base::Fail(st.error());
  return static_cast<uint32_t>(crc);
}

namespace {

// Reads bytes from the highest down, so it does not depend on the machine's byte order. The bytes
// 50 4b 01 02 give 0x02014b50, which is kCentralHeader. At most 8 bytes fit.
uint64_t LittleEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

base::Status ReadAt(int fd, std::span<uint8_t> buf, uint64_t at, const std::string& path) {
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0)
    return base::Fail(base::Error::FromErrno(errno, "seek", path));
  ASSIGN_OR_RETURN(size_t n, local::ReadFull(fd, buf, path));
  // Offsets come from the archive itself, so one that points past the end shows up as a short read
  // and is reported as a bad archive.
  if (n != buf.size()) return base::Fail(base::Errorf("{}: not a valid zip archive", path));
  return base::Ok();
}

base::Status WriteAt(int fd, std::span<const uint8_t> data, uint64_t at, const std::string& path) {
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0)
    return base::Fail(base::Error::FromErrno(errno, "seek", path));
  return local::WriteAll(fd, data, path);
}

constexpr uint32_t kLocalHeader = 0x04034b50, kCentralHeader = 0x02014b50, kEnd = 0x06054b50,
                   kZip64EndLocator = 0x07064b50, kZip64End = 0x06064b50;

struct CentralDirectory {
  uint64_t entries = 0, size = 0, offset = 0;
};

// Where the central directory lies, from the end record (and its ZIP64 form when the plain one
// overflows).
base::Result<CentralDirectory> FindCentralDirectory(int fd, uint64_t file_size, const std::string& path) {
  const auto bad = [&] { return base::Fail(base::Errorf("{}: not a valid zip archive", path)); };
  constexpr uint64_t kEndSize = 22, kMaxComment = 65535;
  if (file_size < kEndSize) return bad();
  // The end record is 22 bytes plus a comment of up to 65535, so it must begin within the last
  // 65557 bytes.
  std::vector<uint8_t> tail(std::min(file_size, kEndSize + kMaxComment));
  const uint64_t tail_at = file_size - tail.size();
  RETURN_IF_ERROR(ReadAt(fd, tail, tail_at, path));
  // Searches backwards from the last place where a whole record fits. Testing i before
  // decrementing it lets the loop reach 0 without wrapping; a 22-byte tail is tried once, at i =
  // 0.
  for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    const uint8_t* e = &tail[i];
    if (LittleEndian(e, 4) != kEnd) continue;
    CentralDirectory cd{LittleEndian(e + 10, 2), LittleEndian(e + 12, 4), LittleEndian(e + 16, 4)};
    // A field filled with ones means that its real value is in the ZIP64 end record. That is found
    // through a 20-byte locator placed directly before this record.
    if (cd.entries != 0xffff && cd.size != 0xffffffff && cd.offset != 0xffffffff) return cd;
    if (tail_at + i < 20) return bad();
    uint8_t locator[20], end64[56];
    RETURN_IF_ERROR(ReadAt(fd, locator, tail_at + i - 20, path));
    if (LittleEndian(locator, 4) != kZip64EndLocator) return bad();
    RETURN_IF_ERROR(ReadAt(fd, end64, LittleEndian(locator + 8, 8), path));
    if (LittleEndian(end64, 4) != kZip64End) return bad();
    return CentralDirectory{LittleEndian(end64 + 32, 8), LittleEndian(end64 + 40, 8),
                            LittleEndian(end64 + 48, 8)};
  }
  return bad();
}

// The local header offset of the central entry at e (its ZIP64 field when the plain one is
// full); extra is the entry's extra field.
uint64_t LocalHeaderOffset(const uint8_t* e, std::span<const uint8_t> extra) {
  const uint64_t plain = LittleEndian(e + 42, 4);
  if (plain != 0xffffffff) return plain;
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint64_t id = LittleEndian(&extra[at], 2), len = LittleEndian(&extra[at + 2], 2);
    if (id == 1) {
      // The sizes come first, each only when its plain field is full.
      size_t skip =
          (LittleEndian(e + 24, 4) == 0xffffffff ? 8 : 0) + (LittleEndian(e + 20, 4) == 0xffffffff ? 8 : 0);
      // If both sizes are also full, skip is 16 and the offset lies 20 bytes after the field's
      // start; if neither is, it lies 4 bytes after. Both the declared length and the actual
      // buffer must hold it.
      if (skip + 8 <= len && at + 4 + skip + 8 <= extra.size()) return LittleEndian(&extra[at + 4 + skip], 8);
      break;
    }
    at += 4 + len;
  }
  return plain;
}

}  // namespace

base::Status ClearZipEntryTimes(const std::string& path) {
  const auto bad = [&] { return base::Fail(base::Errorf("{}: not a valid zip archive", path)); };
  ASSIGN_OR_RETURN(local::UniqueFd fd, local::OpenFd(path, O_RDWR));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path));
  const auto file_size = static_cast<uint64_t>(st.st_size);
  ASSIGN_OR_RETURN(CentralDirectory cd, FindCentralDirectory(fd.get(), file_size, path));
  // Written as a subtraction because offset + size could wrap around for 64-bit values. It also
  // keeps the allocation below no larger than the file.
  if (cd.offset > file_size || cd.size > file_size - cd.offset) return bad();
  std::vector<uint8_t> dir(cd.size);
  RETURN_IF_ERROR(ReadAt(fd.get(), dir, cd.offset, path));
  std::vector<uint64_t> locals;
  size_t at = 0;
  for (uint64_t k = 0; k < cd.entries; ++k) {
    if (at + 46 > dir.size() || LittleEndian(&dir[at], 4) != kCentralHeader) return bad();
    uint8_t* e = &dir[at];
    // Changes only the copy in memory; the directory is written back after the local headers are
    // done.
    std::fill(e + 12, e + 16, 0);  // time, date
    const size_t name = LittleEndian(e + 28, 2), extra = LittleEndian(e + 30, 2),
                 comment = LittleEndian(e + 32, 2);
    // The three variable parts must lie inside the directory before the extra field is read or at
    // moves past them.
    if (at + 46 + name + extra + comment > dir.size()) return bad();
    locals.push_back(LocalHeaderOffset(e, std::span<const uint8_t>(e + 46 + name, extra)));
    at += 46 + name + extra + comment;
  }
  for (uint64_t local : locals) {
    uint8_t head[14];
    // This pass starts only after the whole directory has been checked. Reading 14 bytes covers
    // the signature and the time and date at offsets 10 to 13, so the write below replaces
    // existing bytes and cannot lengthen the file.
    RETURN_IF_ERROR(ReadAt(fd.get(), head, local, path));
    if (LittleEndian(head, 4) != kLocalHeader) return bad();
    const uint8_t zero[4] = {};
    RETURN_IF_ERROR(WriteAt(fd.get(), zero, local + 10, path));
  }
  RETURN_IF_ERROR(WriteAt(fd.get(), dir, cd.offset, path));
  return fd.Close(path);
}

}  // namespace skrivo::api::archives
