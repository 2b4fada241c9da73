// The writer shape every store's upload shares: bytes are gathered into parts of a fixed size,
// a small object goes up in one request, a larger one part by part, and the object exists only
// once the last part is committed. At most one part is held in memory.
#pragma once

#include <cstdint>
#include <string>

#include "skrivo/clients/objstore/object_api.h"

namespace skrivo::clients::objstore {

class PartWriter : public ObjectWriter {
 public:
  explicit PartWriter(size_t part_size) : part_size_(part_size) {}
  kavel::IOResult Write(std::span<const uint8_t> buf) override;
  [[nodiscard]] base::Status Close() override;

 protected:
  // Derived destructors call this: an upload begun and never committed is given up.
  void AbortIfOpen();
  // Bytes sent in earlier parts.
  int64_t offset() const { return offset_; }

  // The whole object in one request (it is smaller than a part).
  [[nodiscard]] virtual base::Status PutWhole(std::string data) = 0;
  [[nodiscard]] virtual base::Status Begin() = 0;
  // Part number (from 1) of a multi-part upload; not the last one.
  [[nodiscard]] virtual base::Status PutPart(int number, std::string data) = 0;
  // The last part and the commit; total is the object's size.
  [[nodiscard]] virtual base::Status Finish(int number, std::string data, int64_t total) = 0;
  virtual void Abort() = 0;

 private:
  size_t part_size_;
  std::string buf_;
  int parts_ = 0;
  int64_t offset_ = 0;
  bool begun_ = false;
  bool closed_ = false;
  bool settled_ = false;  // committed or given up
  base::Error failed_;
};

}  // namespace skrivo::clients::objstore
