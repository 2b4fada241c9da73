/*
 * Hands out the embedded files as streams. OpenEmbeddedSubTree checks that something lies below
 * the prefix and returns a tree; the tree finds a file by its exact path and picks the plain or
 * the inflating source by the entry's gzip flag. The caller then reads until it gets 0 bytes. Each
 * source keeps its own position but only a reference to its payload entry, so the payload table
 * must outlive the sources.
 */
#include "movrit-setup/installer/payload.h"

#include <zlib.h>

#include <cstring>
#include <vector>

namespace movrit_setup::installer {

namespace {

class PlainSource : public FileSource {
 public:
  explicit PlainSource(const EmbeddedFile& f) : f_(f) {}
  uint64_t Size() const override { return f_.size; }
  base::Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes size, so the subtraction cannot wrap. With size 10 and pos_ 8, a read of 4
    // gives 2 bytes and the next one gives 0.
    size_t k = std::min(n, f_.size - pos_);
    std::memcpy(buf, f_.data + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const EmbeddedFile& f_;
  size_t pos_ = 0;
};

// Inflates the gzip stream block by block.
class GzipSource : public FileSource {
 public:
  explicit GzipSource(const EmbeddedFile& f) : f_(f) {
    zs_.next_in = const_cast<Bytef*>(f_.data);
    // The whole stream is handed over here, so Read never has to refill the input.
    zs_.avail_in = static_cast<uInt>(f_.size);
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // format.
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipSource() override {
    if (ok_) inflateEnd(&zs_);
  }
  uint64_t Size() const override { return f_.plain_size; }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!ok_) return base::Fail(base::Errorf("{}: cannot start decompressing", f_.path));
    if (ended_ || n == 0) return size_t{0};
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    // avail_out is narrower than size_t on 64-bit systems, so one call is capped at 1 GiB; a
    // larger request just gets a short read.
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    int rc = inflate(&zs_, Z_NO_FLUSH);
    // The last bytes can arrive together with the end mark, so this call still returns them and
    // only the next one returns 0.
    if (rc == Z_STREAM_END) {
      ended_ = true;
    } else if (rc != Z_OK) {
      return base::Fail(base::Errorf("{}: corrupt embedded data ({})", f_.path, zs_.msg ? zs_.msg : "zlib error"));
    }
    return static_cast<size_t>(reinterpret_cast<char*>(zs_.next_out) - buf);
  }

 private:
  const EmbeddedFile& f_;
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
};

class EmbeddedTree : public FileTree {
 public:
  explicit EmbeddedTree(std::string prefix) : prefix_(std::move(prefix)) {}
  base::Result<std::unique_ptr<FileSource>> Open(std::string_view name) const override {
    std::string want = prefix_ + "/" + std::string(name);
    for (const EmbeddedFile& f : EmbeddedPayload()) {
      if (want == f.path) {
        if (f.gzip) return std::unique_ptr<FileSource>(std::make_unique<GzipSource>(f));
        return std::unique_ptr<FileSource>(std::make_unique<PlainSource>(f));
      }
    }
    return base::Fail(base::Errorf("open {}: file does not exist", want));
  }

 private:
  std::string prefix_;
};

}  // namespace

base::Result<std::unique_ptr<FileTree>> OpenEmbeddedSubTree(std::string_view prefix) {
  std::string p(prefix);
  for (const EmbeddedFile& f : EmbeddedPayload()) {
    // The added slash keeps the match to whole folder names: "data/lin" does not match
    // "data/linux/movrit".
    if (std::string_view(f.path).starts_with(p + "/"))
      return std::unique_ptr<FileTree>(std::make_unique<EmbeddedTree>(p));
  }
  return base::Fail(base::Errorf("sub {}: the embedded file set holds no such folder", p));
}

}  // namespace movrit_setup::installer
