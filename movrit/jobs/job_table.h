// The concurrent map behind a job service's entries: shards, each with its own lock held only to copy
// an entry in or out, so a walk over the table never holds up writers for long.
//
// A finished job stays in the table for a day, so a busy service holds millions of them: an entry
// with a final status is kept packed (its texts in one block, its numbers beside it), about a
// third of the size of a live entry, and unpacked into a whole entry when it is read.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "movrit/jobs/job_info.h"

namespace movrit::jobs::detail {

// An entry with a final status, packed. Its id is the table's key.
class EndedEntry {
 public:
  explicit EndedEntry(const JobInfoObj& info);
  [[nodiscard]] JobInfoObj Unpack(std::string_view id) const;
  [[nodiscard]] int Status() const { return status_; }
  [[nodiscard]] int64_t FinishedAt() const { return finished_at_; }

 private:
  int64_t started_at_ = 0;
  int64_t finished_at_ = 0;
  int32_t status_ = 0;
  uint8_t type_ = 0;              // JobTypeScript, JobTypeFile or a type of its own (in text_)
  std::unique_ptr<char[]> text_;  // each text as its length (7 bits a byte) and its bytes; null when all are empty
};

class JobTableMap {
 public:
  void Set(const JobInfoObj& info);
  [[nodiscard]] std::optional<JobInfoObj> Get(std::string_view id) const;
  [[nodiscard]] std::vector<JobInfoObj> All() const;
  // Removes the entries drop accepts (given each entry's status and finish time), one shard at a
  // time; returns their ids.
  std::vector<std::string> RemoveIf(const std::function<bool(int status, int64_t finished_at)>& drop);
  [[nodiscard]] size_t Size() const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Map = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
  // An id is in one of the two maps, never in both.
  struct Shard {
    mutable std::mutex mu;
    Map<JobInfoObj> live;
    Map<EndedEntry> ended;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(std::string_view id) const;

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace movrit::jobs::detail
