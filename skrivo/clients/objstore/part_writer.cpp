/*
 * Gathers written bytes into parts and puts the object together from them. Write fills buf_ and
 * calls SendPart when a full part has more bytes behind it; SendPart begins the upload on first
 * use, then sends in place or through a task. Close waits for the tasks and sends what is left, as
 * the whole object if no part went out. The first failure stays in failed_ and stops further
 * sending.
 */
#include "skrivo/clients/objstore/part_writer.h"

namespace skrivo::clients::objstore {

base::Status PartWriter::SendPart() {
  if (!begun_) {
    if (auto st = Begin(); !st) return st;
    begun_ = true;
  }
  const int number = ++parts_;
  const auto size = static_cast<int64_t>(buf_.size());
  if (parallel_ == 1) {
    std::string data = std::move(buf_);
    buf_.clear();
    base::Status st = PutPart(number, std::move(data));  // sees the offset of this part
    offset_ += size;
    return st;
  }
  offset_ += size;
  in_flight_.push_back(std::async(std::launch::async, [this, number, data = std::move(buf_)]() mutable {
    return PutPart(number, std::move(data));
  }));
  buf_.clear();
  // With parallel_ 4 this waits until 3 tasks remain, so the next part makes at most 4.
  return Drain(parallel_ - 1);
}

base::Status PartWriter::Drain(size_t keep) {
  base::Status first = base::Ok();
  while (in_flight_.size() > keep) {
    base::Status st = in_flight_.front().get();
    in_flight_.pop_front();
    if (first && !st) first = st;
  }
  return first;
}

kavel::IOResult PartWriter::Write(std::span<const uint8_t> buf) {
  if (closed_) return {0, kavel::ErrClosed};
  if (!failed_.ok()) return {0, failed_};
  size_t done = 0;
  while (done < buf.size()) {
    // A full part goes up only once more bytes follow, so the last part is never empty.
    if (buf_.size() == part_size_) {
      if (auto st = SendPart(); !st) {
        failed_ = st.error();
        return {done, failed_};
      }
    }
    if (buf_.capacity() < part_size_) buf_.reserve(part_size_);
    size_t n = std::min(buf.size() - done, part_size_ - buf_.size());
    buf_.append(reinterpret_cast<const char*>(buf.data()) + done, n);
    done += n;
  }
  return {done, {}};
}

base::Status PartWriter::Close() {
  if (closed_) return base::Fail(kavel::ErrClosed);
  closed_ = true;
  if (auto st = Drain(0); !st && failed_.ok()) failed_ = st.error();
  // settled_ stays false here, which leaves the abort to AbortIfOpen.
  if (!failed_.ok()) return base::Fail(failed_);
  const int64_t total = offset_ + static_cast<int64_t>(buf_.size());
  if (!begun_) {
    settled_ = true;
    return PutWhole(std::move(buf_));
  }
  base::Status st = Finish(++parts_, std::move(buf_), total);
  if (!st) Abort();
  settled_ = true;
  return st;
}

// Running tasks call the derived PutPart through this, so they must end before the derived members
// are destroyed.
void PartWriter::AbortIfOpen() {
  (void)Drain(0);
  if (begun_ && !settled_) Abort();
  settled_ = true;
}

}  // namespace skrivo::clients::objstore
