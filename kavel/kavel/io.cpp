/*
 * Implements the in-memory reader and writer, the offset-tracking writer and the helpers that
 * drain a Reader or fill a Writer.
 */
#include "kavel/kavel/io.h"

#include <algorithm>
#include <cstring>

namespace kavel {

const base::Error ErrEOF("EOF");
const base::Error ErrUnexpectedEOF("unexpected EOF");
const base::Error ErrShortWrite("short write");
const base::Error ErrClosed("file already closed");

IOResult BytesReader::Read(std::span<uint8_t> buf) {
  // Tested before the end of data, so an empty buffer gives no error even there.
  if (buf.empty()) return {};
  if (pos_ >= data_.size()) return {0, ErrEOF};
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, {}};
}

IOResult StringWriter::Write(std::span<const uint8_t> buf) {
  out_.append(reinterpret_cast<const char*>(buf.data()), buf.size());
  return {buf.size(), {}};
}

IOResult OffsetWriter::Write(std::span<const uint8_t> buf) {
  IOResult r = w_.WriteAt(buf, pos_);
  // Advances by the bytes reported, also on error, so pos() stays in step with a partial write.
  pos_ += int64_t(r.n);
  return r;
}

base::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  uint8_t buf[64 * 1024];
  for (;;) {
    IOResult res = r.Read(buf);
    // Append before looking at the error, since the last bytes may arrive together with ErrEOF.
    out.append(reinterpret_cast<const char*>(buf), res.n);
    if (res.eof()) return out;
    if (!res.err.ok()) return base::Fail(res.err);
  }
}

base::Status WriteAll(Writer& w, std::string_view data) {
  IOResult res = w.Write(AsBytes(data));
  if (!res.err.ok()) return base::Fail(res.err);
  if (res.n != data.size()) return base::Fail(ErrShortWrite);
  return base::Ok();
}

}  // namespace kavel
