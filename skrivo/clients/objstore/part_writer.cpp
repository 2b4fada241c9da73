#include "skrivo/clients/objstore/part_writer.h"

namespace skrivo::clients::objstore {

kavel::IOResult PartWriter::Write(std::span<const uint8_t> buf) {
  if (closed_) return {0, kavel::ErrClosed};
  if (!failed_.ok()) return {0, failed_};
  size_t done = 0;
  while (done < buf.size()) {
    // A full part goes up only once more bytes follow, so the last part is never empty.
    if (buf_.size() == part_size_) {
      base::Status st = begun_ ? base::Ok() : Begin();
      begun_ = true;
      if (st) st = PutPart(++parts_, std::move(buf_));
      offset_ += static_cast<int64_t>(part_size_);
      buf_.clear();
      if (!st) {
        failed_ = st.error();
        return {done, failed_};
      }
    }
    size_t n = std::min(buf.size() - done, part_size_ - buf_.size());
    buf_.append(reinterpret_cast<const char*>(buf.data()) + done, n);
    done += n;
  }
  return {done, {}};
}

base::Status PartWriter::Close() {
  if (closed_) return base::Fail(kavel::ErrClosed);
  if (!failed_.ok()) return base::Fail(failed_);
  closed_ = true;
  const int64_t total = offset_ + static_cast<int64_t>(buf_.size());
  if (!begun_) return PutWhole(std::move(buf_));
  base::Status st = Finish(++parts_, std::move(buf_), total);
  if (!st) Abort();
  settled_ = true;
  return st;
}

void PartWriter::AbortIfOpen() {
  if (begun_ && !settled_) Abort();
  settled_ = true;
}

}  // namespace skrivo::clients::objstore
