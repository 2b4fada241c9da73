#include "kavel/localfs/dare_reader_at.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace kavel::localfs {

DareReaderAt::DareReaderAt(ReaderAt& body, int64_t body_size, const DareKey& key)
    : body_(body),
      packages_(body_size <= 0 ? 0 : (uint64_t(body_size) + kDareMaxPackage - 1) / kDareMaxPackage),
      body_size_(body_size <= 0 ? 0 : uint64_t(body_size)),
      key_(key),
      sealed_(kDareMaxPackage),
      plain_(kDareMaxPayload) {}

DareReaderAt::~DareReaderAt() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(plain_.data(), plain_.size());
}

base::Error DareReaderAt::Load(uint64_t index) {
  if (cached_ >= 0 && uint64_t(cached_) == index) return {};
  if (index >= packages_) {
    if (packages_ == 0) return ErrEOF;  // the empty stream
    // Past the end: the end is genuine only when the last package checks out as the last.
    if (base::Error err = Load(packages_ - 1); !err.ok()) return err;
    return ErrEOF;
  }
  if (index > UINT32_MAX) return ErrDareInvalidPackage;
  cached_ = -1;
  const uint64_t at = index * kDareMaxPackage;
  const size_t want = size_t(std::min<uint64_t>(kDareMaxPackage, body_size_ - at));
  IOResult r = body_.ReadAt({sealed_.data(), want}, int64_t(at));
  if (r.n < want) return !r.err.ok() && !r.eof() ? r.err : ErrDareTruncated;
  if (want < kDareHeaderSize) return ErrDareTruncated;
  // A fresh opener checks the package as the index-th of its stream; the contexts (and their
  // key schedules) are this reader's, kept from package to package.
  DareOpener opener(key_, uint32_t(index));
  auto len = opener.PackageLength(std::span<const uint8_t, kDareHeaderSize>(sealed_.data(), kDareHeaderSize));
  if (!len) return len.error();
  if (*len > want) return ErrDareTruncated;
  auto checked = opener.Check({sealed_.data(), *len});
  if (!checked) return checked.error();
  if (auto st = contexts_.Open(key_, *checked, {sealed_.data(), *len}, plain_.data()); !st) return st.error();
  const size_t n = checked->payload;
  const bool last = index + 1 == packages_;
  if (*len < want || (!last && opener.finalized())) {
    // Only the last package may be short, and nothing may follow a final one.
    return opener.finalized() ? ErrDareTrailingData : ErrDareInvalidPackage;
  }
  if (last && opener.needs_final() && !opener.finalized()) return ErrDareTruncated;
  cached_ = int64_t(index);
  cached_len_ = n;
  cached_last_ = last;
  return {};
}

IOResult DareReaderAt::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  if (offset < 0) return {0, ErrDareNegativeOffset};
  size_t got = 0;
  uint64_t pos = uint64_t(offset);
  while (got < buf.size()) {
    const uint64_t index = pos / kDareMaxPayload;
    const size_t inner = size_t(pos % kDareMaxPayload);
    if (base::Error err = Load(index); !err.ok()) return {got, err};
    if (inner >= cached_len_) return {got, ErrEOF};
    const size_t n = std::min(cached_len_ - inner, buf.size() - got);
    std::memcpy(buf.data() + got, plain_.data() + inner, n);
    got += n;
    pos += n;
    if (got < buf.size() && cached_last_ && inner + n == cached_len_) return {got, ErrEOF};
  }
  return {got, {}};
}

}  // namespace kavel::localfs
