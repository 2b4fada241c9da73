// Work the stores split into parts: parts sent side by side, and copies that pass through us.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavel/kavel/io.h"
#include "kavel/objstore/store.h"

namespace kavel::objstore {

// Runs parts on threads of their own, at most `limit` at once, under a context that the first
// failure cancels; each part's result (an ETag, a block id) is kept at its index. The threads
// of ended parts are joined as new ones start, so a long run holds no more than `limit`.
class PartRunner {
 public:
  PartRunner(const base::ContextPtr& parent, int limit);
  ~PartRunner() { Wait(); }
  PartRunner(const PartRunner&) = delete;
  PartRunner& operator=(const PartRunner&) = delete;

  const base::ContextPtr& ctx() const { return ctx_; }
  // Waits for a free slot, then starts fn; false (fn not run) once a part has failed.
  bool Run(std::function<base::Result<std::string>()> fn, size_t index);
  // Records a failure of the caller's own (reading the next part) and stops the others.
  void Fail(const base::Error& e);
  // Waits until the part at index (already started) has ended; false once a part has failed.
  bool WaitEnded(size_t index);
  // Waits for every part; the first failure, or none.
  base::Error Wait();
  std::vector<std::string>& results() { return results_; }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  const int limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  int inflight_ = 0;
  base::Error err_;
  std::map<size_t, std::thread> threads_;
  std::vector<size_t> to_join_;  // parts ended whose threads are still to be joined
  std::vector<bool> ended_;
  std::vector<std::string> results_;
};

// Sends first and then every further part of body (part_size bytes each, the last shorter)
// through the runner: send(index, bytes) runs on the runner's thread and returns the part's
// result. Returns the number of parts handed out; bytes counts what was read. A failure of
// body or of a part is returned once every started part has ended.
using PartSender = std::function<base::Result<std::string>(size_t index, std::string data)>;
base::Result<size_t> SendParts(PartRunner& runner, Reader& body, std::string first, size_t part_size,
                               int64_t& bytes, const PartSender& send);

// Copies an object by downloading it and uploading the bytes as they come (for copies the
// store cannot do itself). The target is replaced only when the whole source has arrived.
base::Status StreamCopy(Store& store, const base::ContextPtr& ctx, const std::string& src,
                        const std::string& dst, const std::string& content_type);

}  // namespace kavel::objstore
