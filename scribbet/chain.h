// The output chain an entry is written into: threshold, time settings and the queue in
// front of the destination. Entries keep the chain they were made on, so a chain swapped
// out by Reconfigure stays alive until its last entry is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "scribbet/async_writer.h"
#include "scribbet/file_writer.h"
#include "scribbet/options.h"

namespace scribbet::detail {

// Daily-rotation state shared by a logger and its entries: the day key of the current file
// and the file writer that key belongs to.
struct DayState {
  std::atomic<int64_t> currentDay{0};
  std::atomic<const RotatingFileWriter*> fileWriterRef{nullptr};
};

struct Chain {
  Severity threshold = SeverityInfo;
  bool writesNothing = false;  // discard destination without a raw copy: entries can skip formatting
  bool useLocalTime = false;
  bool rotateDaily = false;
  Clock clock;  // never empty
  std::shared_ptr<AsyncWriter> queue;
  std::shared_ptr<RotatingFileWriter> fileWriter;  // set with daily rotation only
  std::shared_ptr<DayState> day;
};

}  // namespace scribbet::detail
