/*
 * Runs the parts of a transfer side by side and stops them together at the first failure.
 * SendParts cuts a body into parts with FillPart and hands each to a PartRunner, whose Run blocks
 * while all slots are taken, so reading goes no faster than sending. One mutex guards the results,
 * the error and the lists of ended parts, and one condition variable reports every change.
 * StreamCopy instead joins a download and an upload through a pipe.
 */
#include "kavel/objstore/parts.h"

#include "kavel/kavel/io.h"
#include "kavel/objstore/wire.h"
#include "kavel/pipedfile/pipe.h"

namespace kavel::objstore {

PartRunner::PartRunner(const base::ContextPtr& parent, int limit) : limit_(limit < 1 ? 1 : limit) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(parent);
}

// Each index may be started only once: assigning to a std::thread that is still joinable ends the
// process.
bool PartRunner::Run(std::function<base::Result<std::string>()> fn, size_t index) {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return inflight_ < limit_ || !err_.ok(); });
    if (!err_.ok()) return false;
    ++inflight_;
    if (results_.size() <= index) results_.resize(index + 1);
    if (ended_.size() <= index) ended_.resize(index + 1);
    for (size_t i : to_join_) {
      done.push_back(std::move(threads_[i]));
      threads_.erase(i);
    }
    to_join_.clear();
    // Started under the lock, so a part that ends at once cannot put its index in to_join_ before
    // its thread is stored in threads_.
    threads_[index] = std::thread([this, fn = std::move(fn), index] {
      auto r = fn();
      std::lock_guard lock(mu_);
      if (r) {
        results_[index] = std::move(*r);
      } else if (err_.ok()) {
        err_ = r.error();
        cancel_();
      }
      --inflight_;
      ended_[index] = true;
      to_join_.push_back(index);
      cv_.notify_all();
    });
  }
  // Joined after the lock is released, so other parts can record their ends meanwhile.
  for (auto& t : done) t.join();
  return true;
}

void PartRunner::Fail(const base::Error& e) {
  std::lock_guard lock(mu_);
  if (err_.ok()) err_ = e;
  cancel_();
  cv_.notify_all();
}

bool PartRunner::WaitEnded(size_t index) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !err_.ok() || (index < ended_.size() && ended_[index]); });
  return err_.ok();
}

base::Error PartRunner::Wait() {
  // Joins without the lock, because a part needs it to record its end. The caller must not call
  // Run at the same time. A second Wait finds no threads and returns the same error.
  for (auto& [i, t] : threads_)
    if (t.joinable()) t.join();
  std::lock_guard lock(mu_);
  threads_.clear();
  to_join_.clear();
  return err_;
}

base::Result<size_t> SendParts(PartRunner& runner, Reader& body, std::string first, size_t part_size,
                               int64_t& bytes, const PartSender& send) {
  std::string part = std::move(first);
  size_t count = 0;
  for (bool ended = false;;) {
    bytes += int64_t(part.size());
    const size_t index = count;
    if (!runner.Run([&send, index, data = std::move(part)]() mutable { return send(index, std::move(data)); },
                    index))
      break;
    ++count;
    // With a part size of 5, a first part of 5 bytes and 7 more in the body, the parts are 5, 5
    // and 2 bytes long. A body ending exactly on a boundary adds no empty part, yet an empty first
    // part is still sent.
    if (ended) break;
    part.clear();
    auto got = FillPart(body, part, part_size);
    if (!got) {
      runner.Fail(got.error());
      break;
    }
    ended = *got;
    if (ended && part.empty()) break;
  }
  if (base::Error e = runner.Wait(); !e.ok()) return base::Fail(e);
  return count;
}

base::Status StreamCopy(Store& store, const base::ContextPtr& ctx, const std::string& src,
                        const std::string& dst, const std::string& content_type) {
  ASSIGN_OR_RETURN(pipedfile::PipeEnds pipe, pipedfile::NewPipe(64 << 20));
  pipe.reader->SetReadAhead(16 << 20);
  std::thread download([&] {
    int64_t n = 0;
    auto st = store.Download(ctx, src, 0, *pipe.writer, n);
    (void)pipe.writer->CloseWithError(st ? base::Error() : st.error());
  });
  int64_t n = 0;
  // Closing the reader releases a download still blocked on writing after the upload gave up;
  // without it the join could wait forever.
  auto st = store.Upload(ctx, dst, content_type, *pipe.reader, n);
  (void)pipe.reader->CloseWithError(st ? ErrEOF : st.error());
  download.join();
  return st;
}

}  // namespace kavel::objstore
