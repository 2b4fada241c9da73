#include "kavel/localfs/dare_stream.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

namespace kavel::localfs {

namespace {

// Packages moved per read and write: large enough that a stream costs few calls.
constexpr size_t kBatch = 16;

const base::Error ErrNoProgress("multiple Read calls return no data or error");

// A buffer whose contents are wiped when it goes: it holds plain text or key-dependent data.
class SecretBuffer {
 public:
  explicit SecretBuffer(size_t n) : buf_(n) {}
  ~SecretBuffer() { OPENSSL_cleanse(buf_.data(), buf_.size()); }
  uint8_t* data() { return buf_.data(); }
  size_t size() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

// Writes all of buf; a writer that takes fewer bytes without an error gives ErrShortWrite.
base::Error WriteOut(Writer& dst, const uint8_t* buf, size_t n, int64_t& count) {
  if (n == 0) return {};
  IOResult w = dst.Write({buf, n});
  count += int64_t(w.n);
  if (w.err) return w.err;
  if (w.n != n) return ErrShortWrite;
  return {};
}

}  // namespace

IOResult ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  int idle = 0;
  while (got < buf.size()) {
    IOResult res = r.Read(buf.subspan(got));
    got += res.n;
    if (res.err) return {got, res.err};
    if (res.n == 0 && ++idle >= 100) return {got, ErrNoProgress};
  }
  return {got, {}};
}

DareResult DareEncrypt(Writer& dst, Reader& src, const DareKey& key, DareCipher cipher) {
  DareResult res;
  DareSealer sealer;
  if (auto st = sealer.Init(key, cipher); !st) {
    res.err = st.error();
    return res;
  }
  SecretBuffer plain(kBatch * kDareMaxPayload);
  std::vector<uint8_t> sealed(kBatch * kDareMaxPackage);
  size_t fill = 0;
  for (;;) {
    IOResult r = ReadFull(src, {plain.data() + fill, plain.size() - fill});
    fill += r.n;
    if (r.err && !r.eof()) {
      res.err = r.err;
      return res;
    }
    const bool end = r.eof();
    // A full last package is held back until we know whether it is the final one.
    const size_t seal_bytes = end ? fill : fill - kDareMaxPayload;
    size_t out = 0;
    for (size_t off = 0; off < seal_bytes; off += kDareMaxPayload) {
      const size_t n = std::min(kDareMaxPayload, seal_bytes - off);
      const bool final = end && off + n == seal_bytes;
      if (auto st = sealer.Seal({plain.data() + off, n}, final, sealed.data() + out); !st) {
        res.err = st.error();
        return res;
      }
      out += n + kDareOverhead;
    }
    if (base::Error err = WriteOut(dst, sealed.data(), out, res.bytes)) {
      res.err = err;
      return res;
    }
    if (end) return res;
    std::memmove(plain.data(), plain.data() + seal_bytes, fill - seal_bytes);
    fill -= seal_bytes;
  }
}

DareResult DareDecrypt(Writer& dst, Reader& src, const DareKey& key) {
  DareResult res;
  DareOpener opener(key, 0);
  std::vector<uint8_t> in(kBatch * kDareMaxPackage);
  SecretBuffer plain(kBatch * kDareMaxPayload);
  size_t have = 0;
  bool any = false;
  for (;;) {
    IOResult r = ReadFull(src, {in.data() + have, in.size() - have});
    have += r.n;
    if (r.err && !r.eof()) {
      res.err = r.err;
      return res;
    }
    const bool end = r.eof();
    size_t pos = 0;
    size_t out = 0;
    base::Error failure;
    while (have - pos >= kDareHeaderSize) {
      if (opener.finalized()) {
        failure = ErrDareTrailingData;
        break;
      }
      auto len = opener.PackageLength(std::span<const uint8_t, kDareHeaderSize>(in.data() + pos, kDareHeaderSize));
      if (!len) {
        failure = len.error();
        break;
      }
      if (have - pos < *len) break;
      auto n = opener.Open({in.data() + pos, *len}, plain.data() + out);
      if (!n) {
        failure = n.error();
        break;
      }
      pos += *len;
      out += *n;
      any = true;
    }
    // What was authenticated before a failure is still delivered; nothing else is.
    if (base::Error err = WriteOut(dst, plain.data(), out, res.bytes)) {
      res.err = err;
      return res;
    }
    if (failure) {
      res.err = failure;
      return res;
    }
    std::memmove(in.data(), in.data() + pos, have - pos);
    have -= pos;
    if (end) {
      if (have > 0) {
        res.err = opener.finalized() ? ErrDareTrailingData : ErrDareTruncated;
      } else if (any && opener.needs_final() && !opener.finalized()) {
        res.err = ErrDareTruncated;
      }
      return res;
    }
  }
}

}  // namespace kavel::localfs
