#include "movrit/jobs/job_table.h"

namespace movrit::jobs::detail {

JobTableMap::Shard& JobTableMap::ShardOf(std::string_view id) const {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

void JobTableMap::Set(const JobInfoObj& info) {
  Shard& s = ShardOf(info.ID);
  std::lock_guard lock(s.mu);
  s.entries.insert_or_assign(info.ID, info);
}

std::optional<JobInfoObj> JobTableMap::Get(std::string_view id) const {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.mu);
  auto it = s.entries.find(id);
  if (it == s.entries.end()) return std::nullopt;
  return it->second;
}

std::vector<JobInfoObj> JobTableMap::All() const {
  std::vector<JobInfoObj> out;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (const auto& [id, info] : s.entries) out.push_back(info);
  }
  return out;
}

std::vector<std::string> JobTableMap::RemoveIf(const std::function<bool(const JobInfoObj&)>& drop) {
  std::vector<std::string> removed;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    std::erase_if(s.entries, [&](const auto& kv) {
      if (!drop(kv.second)) return false;
      removed.push_back(kv.first);
      return true;
    });
  }
  return removed;
}

size_t JobTableMap::Size() const {
  size_t n = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    n += s.entries.size();
  }
  return n;
}

}  // namespace movrit::jobs::detail
