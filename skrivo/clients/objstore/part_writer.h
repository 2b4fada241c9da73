// The writer shape every store's upload shares: bytes are gathered into parts of a fixed size,
// a small object goes up in one request, a larger one part by part, and the object exists only
// once the last part is committed. Stores that take parts in any order get up to `parallel`
// of them in flight at once (each held in memory until it is sent); the others one at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <string>

#include "skrivo/clients/objstore/object_api.h"

namespace skrivo::clients::objstore {

class PartWriter : public ObjectWriter {
 public:
  PartWriter(size_t part_size, int parallel)
      : part_size_(part_size), parallel_(parallel < 1 ? 1 : parallel) {}
  kavel::IOResult Write(std::span<const uint8_t> buf) override;
  [[nodiscard]] base::Status Close() override;

 protected:
  // Derived destructors call this: an upload begun and never committed is given up.
  void AbortIfOpen();
  // Bytes sent in earlier parts (for stores that take parts in order).
  int64_t offset() const { return offset_; }

  // The whole object in one request (it is smaller than a part).
  [[nodiscard]] virtual base::Status PutWhole(std::string data) = 0;
  [[nodiscard]] virtual base::Status Begin() = 0;
  // Part number (from 1) of a multi-part upload; not the last one. With parallel > 1, called
  // from several threads at once.
  [[nodiscard]] virtual base::Status PutPart(int number, std::string data) = 0;
  // The last part and the commit, once every other part is in; total is the object's size.
  [[nodiscard]] virtual base::Status Finish(int number, std::string data, int64_t total) = 0;
  virtual void Abort() = 0;

 private:
  [[nodiscard]] base::Status SendPart();
  // Waits for parts in flight until at most `keep` remain; the first failure.
  [[nodiscard]] base::Status Drain(size_t keep);

  size_t part_size_;
  size_t parallel_;
  std::string buf_;
  int parts_ = 0;
  int64_t offset_ = 0;
  bool begun_ = false;
  bool closed_ = false;
  bool settled_ = false;  // committed or given up
  base::Error failed_;
  std::deque<std::future<base::Status>> in_flight_;
};

}  // namespace skrivo::clients::objstore
