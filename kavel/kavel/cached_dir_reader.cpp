/*
 * Keeps a directory listing in one vector and serves pages, additions, removals and sorting from
 * it. Each change works on that vector in place, so later calls see the result of earlier ones.
 * The operations other than Count and SvcName also report to the log callback.
 */
#include "kavel/kavel/cached_dir_reader.h"

#include <algorithm>
#include <chrono>

#include "kavel/kavel/listing.h"
#include "kavel/kavel/match.h"

namespace kavel {

namespace {
constexpr auto kDebug = scribbet::SeverityDebug;
}

void CachedDirReader::AddToList(std::vector<FileInfo> entries) {
  const Time start = std::chrono::system_clock::now();
  const int64_t n = static_cast<int64_t>(entries.size());
  // Appended at the end without sorting or looking for duplicates; a sorted list needs another
  // Sort.
  cache_.insert(cache_.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  CallLog(log_cb_, kDebug, svc_, "AddToList", "added", {}, start, 0, 0, {LKV("count", n)});
}

int64_t CachedDirReader::Count() { return static_cast<int64_t>(cache_.size()); }

base::Result<std::vector<FileInfo>> CachedDirReader::List(int64_t offset, int64_t count) {
  // Logged before the offset is adjusted, so the log shows what the caller asked for.
  CallLog(log_cb_, kDebug, svc_, "List", "skip", {}, Time{}, 0, 0, {LKV("skip", offset), LKV("limit", count)});
  const int64_t size = static_cast<int64_t>(cache_.size());
  if (offset < 0) offset = 0;
  if (offset >= size) return std::vector<FileInfo>{};
  int64_t end = size;
  // A count of 0 or less means no limit. With 3 entries, offset 1 and count 1 end at 2 and give
  // one entry; offset 2 and count 100 leave the end at 3.
  if (count > 0 && offset + count < size) end = offset + count;
  return std::vector<FileInfo>(cache_.begin() + offset, cache_.begin() + end);
}

const std::vector<FileInfo>& CachedDirReader::ListAll() {
  CallLog(log_cb_, kDebug, svc_, "ListAll", "cache", {}, Time{}, 0, 0,
          {LKV("count", static_cast<int64_t>(cache_.size()))});
  // A reference to the live vector, not a copy: adding, removing or sorting changes what the
  // caller sees and can invalidate its iterators.
  return cache_;
}

void CachedDirReader::RemoveFromList(const std::vector<std::string>& patterns) {
  const Time start = std::chrono::system_clock::now();
  const size_t before = cache_.size();
  // An entry goes if at least one pattern matches its name; the logged count covers all patterns
  // together.
  for (const std::string& pattern : patterns) {
    std::erase_if(cache_, [&](const FileInfo& fi) {
      auto m = MatchPattern(pattern, fi.Name());
      return m && *m;  // a malformed pattern keeps every entry
    });
  }
  CallLog(log_cb_, kDebug, svc_, "RemoveFromList", "removed", {}, start, 0, 0,
          {LKV("count", static_cast<int64_t>(before - cache_.size()))});
}

void CachedDirReader::Sort(DirSortBy key, DirSortDirection direction) {
  const Time start = std::chrono::system_clock::now();
  // Every direction other than DirSortAsc sorts in descending order.
  SortFileInfos(cache_, key, direction != DirSortAsc);
  CallLog(log_cb_, kDebug, svc_, "Sort", "sorted", {}, start, 0, 0,
          {LKV("count", static_cast<int64_t>(cache_.size()))});
}

}  // namespace kavel
