/*
 * Keeps job entries in shards, each with its own lock and two maps: one for live entries held
 * whole, one for entries of status 100 or more, packed small. Set packs an entry as it ends, and
 * Get and All unpack it into a copy. An id sits in at most one of the two maps, because Set moves
 * it under the shard's lock. Calls over the whole table lock one shard at a time, so their result
 * need not match any single moment.
 */
#include "movrit/jobs/job_table.h"

#include <cstring>

namespace movrit::jobs::detail {
namespace {

enum TypeCode : uint8_t { kTypeScript = 0, kTypeFile = 1, kTypeOwn = 2 };

uint8_t TypeCodeOf(std::string_view type) {
  if (type == JobTypeScript) return kTypeScript;
  if (type == JobTypeFile) return kTypeFile;
  return kTypeOwn;
}

// Must agree with PutText, since the buffer is sized from this: each length byte carries seven
// bits, so 127 takes one byte and 128 takes two.
size_t LengthBytes(size_t n) {
  size_t bytes = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++bytes;
  }
  return bytes;
}

// Writes the length low bits first, a set high bit meaning that more follows, then the raw bytes:
// length 300 becomes 0xAC 0x02. Zero bytes in a text survive because no terminator is used.
char* PutText(char* out, std::string_view s) {
  size_t n = s.size();
  while (n >= 0x80) {
    *out++ = static_cast<char>((n & 0x7f) | 0x80);
    n >>= 7;
  }
  *out++ = static_cast<char>(n);
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// Returns where the next text begins, so calls chain. It has no end bound: the input must be what
// PutText wrote.
const char* TakeText(const char* in, std::string& out) {
  size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*in++);
    n |= static_cast<size_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  out.assign(in, n);
  return in + n;
}

}  // namespace

EndedEntry::EndedEntry(const JobInfoObj& info)
    : started_at_(info.StartedAt),
      finished_at_(info.FinishedAt),
      status_(info.Status),
      type_(TypeCodeOf(info.Type)) {
  const std::string_view own_type = type_ == kTypeOwn ? std::string_view(info.Type) : std::string_view();
  // This order is the format: Unpack must list its fields in the same one.
  const std::string_view texts[] = {own_type,         info.ScriptID,    info.ScriptName,
                                    info.FilePath,    info.TriggeredBy, info.ErrorMsg};
  size_t size = 0;
  bool any = false;
  for (std::string_view t : texts) {
    size += LengthBytes(t.size()) + t.size();
    any = any || !t.empty();
  }
  if (!any) return;
  text_ = std::make_unique_for_overwrite<char[]>(size);
  char* out = text_.get();
  for (std::string_view t : texts) out = PutText(out, t);
}

JobInfoObj EndedEntry::Unpack(std::string_view id) const {
  JobInfoObj info;
  info.ID = std::string(id);
  info.Status = status_;
  info.StartedAt = started_at_;
  info.FinishedAt = finished_at_;
  if (text_) {
    const char* in = text_.get();
    std::string* fields[] = {&info.Type,     &info.ScriptID,    &info.ScriptName,
                             &info.FilePath, &info.TriggeredBy, &info.ErrorMsg};
    for (std::string* f : fields) in = TakeText(in, *f);
  }
  // A known type was packed as an empty text, so it is restored only after the loop, which would
  // otherwise blank it.
  if (type_ == kTypeScript) info.Type = JobTypeScript;
  if (type_ == kTypeFile) info.Type = JobTypeFile;
  return info;
}

JobTableMap::Shard& JobTableMap::ShardOf(std::string_view id) const {
  return shards_[std::hash<std::string_view>{}(id) % kShards];
}

void JobTableMap::Set(const JobInfoObj& info) {
  Shard& s = ShardOf(info.ID);
  if (info.Status >= 100) {
    EndedEntry packed(info);  // packed before the lock is taken
    std::lock_guard lock(s.mu);
    if (auto it = s.live.find(info.ID); it != s.live.end()) {
      // The id's key moves over with it: no new allocation for it.
      auto node = s.live.extract(it);
      s.ended.insert_or_assign(std::move(node.key()), std::move(packed));
    } else {
      s.ended.insert_or_assign(info.ID, std::move(packed));
    }
    return;
  }
  std::lock_guard lock(s.mu);
  // A job stored as live again must lose its packed entry, or All would list the id twice.
  if (auto it = s.ended.find(info.ID); it != s.ended.end()) s.ended.erase(it);
  s.live.insert_or_assign(info.ID, info);
}

std::optional<JobInfoObj> JobTableMap::Get(std::string_view id) const {
  Shard& s = ShardOf(id);
  std::lock_guard lock(s.mu);
  if (auto it = s.live.find(id); it != s.live.end()) return it->second;
  if (auto it = s.ended.find(id); it != s.ended.end()) return it->second.Unpack(it->first);
  return std::nullopt;
}

std::vector<JobInfoObj> JobTableMap::All() const {
  std::vector<JobInfoObj> out;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    out.reserve(out.size() + s.live.size() + s.ended.size());
    for (const auto& [id, info] : s.live) out.push_back(info);
    for (const auto& [id, packed] : s.ended) out.push_back(packed.Unpack(id));
  }
  return out;
}

// Live entries are offered to drop too, so it must check the status itself. It runs with the
// shard's lock held.
std::vector<std::string> JobTableMap::RemoveIf(const std::function<bool(int status, int64_t finished_at)>& drop) {
  std::vector<std::string> removed;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    std::erase_if(s.live, [&](const auto& kv) {
      if (!drop(kv.second.Status, kv.second.FinishedAt)) return false;
      removed.push_back(kv.first);
      return true;
    });
    std::erase_if(s.ended, [&](const auto& kv) {
      if (!drop(kv.second.Status(), kv.second.FinishedAt())) return false;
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
    n += s.live.size() + s.ended.size();
  }
  return n;
}

}  // namespace movrit::jobs::detail
