/*
 * Lists a stored directory once and serves the result from memory with plain sizes. The factory
 * normalises the path, has the local reader do the listing, converts each entry through CryptEntry
 * and moves the resulting vector into the reader. From then on counting, paging, filtering and
 * sorting touch only that vector, so later changes on disk do not appear, and each mutating call
 * affects what the following List and ListAll calls return.
 */
#include "kavel/localfs/encrypted_dir_reader.h"

#include <chrono>
#include <vector>

#include "kavel/kavel/listing.h"
#include "kavel/kavel/match.h"
#include "kavel/localfs/encrypted_header.h"
#include "kavel/localfs/local_dir_reader.h"

namespace kavel::localfs {

namespace {

constexpr auto kDebug = scribbet::SeverityDebug;

class CryptFsDirReader : public DirReader {
 public:
  CryptFsDirReader(LogCB log_cb, std::vector<FileInfo> entries) : log_cb_(std::move(log_cb)), cache_(std::move(entries)) {}

  // Entries are appended as given: sizes are not converted, duplicates stay, and an earlier Sort
  // is not reapplied.
  void AddToList(std::vector<FileInfo> entries) override {
    const Time start = std::chrono::system_clock::now();
    const int64_t n = int64_t(entries.size());
    cache_.insert(cache_.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    Log("AddToList", "added", start, {LKV("count", n)});
  }

  int64_t Count() override { return int64_t(cache_.size()); }

  // Returns a copy of one window of the cache. With 10 entries, offset 8 and count 5 give the last
  // two; a count of zero or less means everything from offset on, and an offset at or past the end
  // gives an empty list, not an error.
  base::Result<std::vector<FileInfo>> List(int64_t offset, int64_t count) override {
    const int64_t size = int64_t(cache_.size());
    if (offset < 0) offset = 0;
    if (offset >= size) return std::vector<FileInfo>{};
    int64_t end = size;
    if (count > 0 && offset + count < size) end = offset + count;
    Log("List", "skip", Time{}, {LKV("skip", offset), LKV("limit", end - offset)});
    return std::vector<FileInfo>(cache_.begin() + offset, cache_.begin() + end);
  }

  // The reference points at the live cache, so AddToList, RemoveFromList and Sort change what the
  // caller sees and can invalidate its iterators; it must not outlive the reader.
  const std::vector<FileInfo>& ListAll() override {
    Log("ListAll", "cache", Time{}, {LKV("count", int64_t(cache_.size()))});
    return cache_;
  }

  void RemoveFromList(const std::vector<std::string>& patterns) override {
    const Time start = std::chrono::system_clock::now();
    const size_t before = cache_.size();
    // Each pattern filters what the previous ones left, so an entry goes if at least one pattern
    // matches its name.
    for (const std::string& pattern : patterns) {
      std::erase_if(cache_, [&](const FileInfo& fi) {
        auto m = MatchPattern(pattern, fi.Name());
        return m && *m;  // a malformed pattern keeps every entry
      });
    }
    Log("RemoveFromList", "removed", start, {LKV("count", int64_t(before - cache_.size()))});
  }

  void Sort(DirSortBy key, DirSortDirection direction) override {
    const Time start = std::chrono::system_clock::now();
    SortFileInfos(cache_, key, direction != DirSortAsc);
    Log("Sort", "sorted", start, {LKV("sortBy", int64_t(key)), LKV("sortDir", int64_t(direction))});
  }

  std::string SvcName() override { return kCryptDirReaderSvc; }

 private:
  void Log(std::string_view op, std::string_view step, Time start, std::initializer_list<LogKV> kvs) {
    CallLog(log_cb_, kDebug, kCryptDirReaderSvc, op, step, {}, start, 0, 0, kvs);
  }

  LogCB log_cb_;
  std::vector<FileInfo> cache_;
};

}  // namespace

FileInfo CryptEntry(const FileInfo& stored) {
  // Only files go through CryptPlainSize; a directory keeps its stored size.
  if (stored.IsDir()) return NewFileInfo(stored.Name(), true, stored.Size(), stored.ModTime());
  return NewFileInfo(stored.Name(), false, CryptPlainSize(stored.Size()), stored.ModTime());
}

base::Result<DirReaderPtr> NewCryptFsDirReader(const LogCB& log_cb, std::string_view dir_path) {
  const Time start = std::chrono::system_clock::now();
  std::string_view trimmed = dir_path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // The path always becomes absolute: "data/x/" turns into "/data/x", and an empty string or "///"
  // into "/".
  const std::string path = "/" + std::string(trimmed);
  // The local reader reads and resolves links; it logs nothing here, this reader does.
  auto local = NewLocalFsDirReader(LogCB(), path, kCryptDirReaderSvc);
  if (!local) {
    CallLog(log_cb, scribbet::SeverityError, kCryptDirReaderSvc, "NewCryptFsDirReader", "nakku.BufferedReadDir",
            local.error(), start, 0, 0, {LKV("path", path)});
    return base::Fail(local.error());
  }
  std::vector<FileInfo> entries;
  // This refers to the local reader's own list, so local must stay alive until the loop has
  // converted it.
  const auto& stored = (*local)->ListAll();
  entries.reserve(stored.size());
  for (const FileInfo& fi : stored) entries.push_back(CryptEntry(fi));
  CallLog(log_cb, kDebug, kCryptDirReaderSvc, "NewCryptFsDirReader", "read", {}, start, 0, 0, {LKV("path", path)});
  return DirReaderPtr(std::make_unique<CryptFsDirReader>(log_cb, std::move(entries)));
}

}  // namespace kavel::localfs
