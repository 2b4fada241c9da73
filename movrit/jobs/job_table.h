// The concurrent map behind a job service's entries: shards, each with its own lock held only to copy
// an entry in or out, so a walk over the table never holds up writers for long.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "movrit/jobs/job_info.h"

namespace movrit::jobs::detail {

class JobTableMap {
 public:
  void Set(const JobInfoObj& info);
  [[nodiscard]] std::optional<JobInfoObj> Get(std::string_view id) const;
  [[nodiscard]] std::vector<JobInfoObj> All() const;
  // Removes the entries drop accepts, one shard at a time; returns their ids.
  std::vector<std::string> RemoveIf(const std::function<bool(const JobInfoObj&)>& drop);
  [[nodiscard]] size_t Size() const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    mutable std::mutex mu;
    std::unordered_map<std::string, JobInfoObj, StringHash, std::equal_to<>> entries;
  };
  static constexpr size_t kShards = 16;
  Shard& ShardOf(std::string_view id) const;

  mutable std::array<Shard, kShards> shards_;
};

}  // namespace movrit::jobs::detail
