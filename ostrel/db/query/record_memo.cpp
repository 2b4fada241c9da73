#include "ostrel/db/query/record_memo.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "ostrel/db/query/finder_record.h"

namespace ostrel::db::query {
namespace {

const DocumentMap kNoMembers;

// Heap bytes behind a text: none while it fits in the text itself.
size_t textHeap(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

size_t mapHeap(const DocumentMap& m);

size_t valueHeap(const Value& v) {
  if (const auto* s = v.get_if<std::string>()) return textHeap(*s);
  if (const auto* b = v.get_if<Bytes>()) return textHeap(b->data);
  if (const auto* n = v.get_if<JSONNumber>()) return textHeap(n->text);
  if (const auto* l = v.get_if<List>()) {
    size_t n = l->capacity() * sizeof(Value);
    for (const auto& e : *l) n += valueHeap(e);
    return n;
  }
  if (const auto* m = v.get_if<Map>()) return mapHeap(*m);
  return 0;
}

// A tree node holds its colour and three links besides the member.
constexpr size_t kTreeNode = 4 * sizeof(void*);

size_t mapHeap(const DocumentMap& m) {
  size_t n = 0;
  for (const auto& [k, v] : m) n += kTreeNode + sizeof(DocumentMap::value_type) + textHeap(k) + valueHeap(v);
  return n;
}

}  // namespace

size_t recordMemo::footprint(std::string_view key, const entry& e) {
  // A table node holds its link and the key's hash besides the pair.
  size_t n = 2 * sizeof(void*) + sizeof(std::pair<const std::string, entry>);
  n += key.size() > std::string().capacity() ? key.size() + 1 : 0;
  n += textHeap(e.head) + textHeap(e.tail);
  if (e.doc) {
    // One block for the document and its shared count.
    n += sizeof(document) + 2 * sizeof(void*) + textHeap(e.doc->Doc) + textHeap(e.doc->Meta.Extended);
    if (e.doc->mapCache) n += sizeof(DocumentMap) + mapHeap(*e.doc->mapCache);
  }
  n += textHeap(e.meta.Extended);
  n += e.keys.capacity() * sizeof(std::string);
  for (const auto& k : e.keys) n += textHeap(k);
  n += mapHeap(e.members);
  return n;
}

void recordMemo::beginRun() {
  ++run_;
  last_ = nullptr;
  lastMembers_ = &kNoMembers;
  if (run_ <= 2) return;
  for (auto it = kept_.begin(); it != kept_.end();) {
    if (it->second.run == run_ - 1) {
      ++it;
      continue;
    }
    bytes_ -= it->second.held;
    it = kept_.erase(it);
  }
}

base::Result<documentPtr> recordMemo::read(std::string_view key, std::string_view stored,
                                           const std::vector<std::string>* keys,
                                           const DocumentMap** members) {
  last_ = nullptr;
  lastMembers_ = &kNoMembers;
  if (run_ < 2) return readUnkept(stored, keys, members);
  auto it = kept_.find(key);
  if (it != kept_.end()) {
    entry& e = it->second;
    if (heldAlone(e) && sameStored(e, stored) && e.withKeys == (keys != nullptr) && (!keys || e.keys == *keys)) {
      e.run = run_;
      return handOut(e, keys, members);
    }
    bytes_ -= e.held;
    kept_.erase(it);
  }
  return readAfresh(key, stored, keys, members);
}

base::Result<documentPtr> recordMemo::readAfresh(std::string_view key, std::string_view stored,
                                                 const std::vector<std::string>* keys,
                                                 const DocumentMap** members) {
  if (bytes_ + bucketBytes() + stored.size() + sizeof(entry) > kMaxBytes) {
    return readUnkept(stored, keys, members);
  }
  entry e;
  ++decoded_;
  auto d = keys ? readStoredRecord(stored, *keys, e.members) : readStoredRecord(stored);
  if (!d) return d;
  e.doc = std::move(*d);
  // The body is kept once: the stored bytes around it are kept beside it.
  const std::string& body = e.doc->Doc;
  if (const size_t at = stored.find(body); at != std::string_view::npos) {
    e.head.assign(stored.substr(0, at));
    e.tail.assign(stored.substr(at + body.size()));
    e.split = true;
  } else {
    e.head.assign(stored);
  }
  e.bodySize = body.size();
  e.withKeys = keys != nullptr;
  if (keys) e.keys = *keys;
  e.meta = e.doc->Meta;
  e.mapped = e.doc->mapCache.has_value();
  e.held = footprint(key, e);
  // A new entry may grow the table's buckets too.
  const size_t buckets = std::max(bucketBytes(), (kept_.size() + 1) * sizeof(void*));
  if (bytes_ + buckets + e.held > kMaxBytes) {
    scratch_ = std::move(e.members);
    lastMembers_ = keys ? &scratch_ : &kNoMembers;
    if (members) *members = lastMembers_;
    return std::move(e.doc);
  }
  e.run = run_;
  bytes_ += e.held;
  return handOut(kept_.emplace(std::string(key), std::move(e)).first->second, keys, members);
}

bool recordMemo::heldAlone(const entry& e) {
  // A caller's last release of the document is ordered before the memo's reads of it by this
  // fence (the count's load alone is relaxed); the count cannot rise again meanwhile, since only
  // the memo hands the document out.
  if (e.doc.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return e.doc->Meta == e.meta && e.doc->mapCache.has_value() == e.mapped;
}

bool recordMemo::sameStored(const entry& e, std::string_view stored) {
  if (!e.split) return stored == e.head;
  const std::string& body = e.doc->Doc;
  const size_t h = e.head.size(), b = body.size(), t = e.tail.size();
  return stored.size() == h + b + t && std::memcmp(stored.data(), e.head.data(), h) == 0 &&
         std::memcmp(stored.data() + h, body.data(), b) == 0 &&
         std::memcmp(stored.data() + h + b, e.tail.data(), t) == 0;
}

base::Result<documentPtr> recordMemo::readUnkept(std::string_view stored,
                                                 const std::vector<std::string>* keys,
                                                 const DocumentMap** members) {
  ++decoded_;
  auto d = keys ? readStoredRecord(stored, *keys, scratch_) : readStoredRecord(stored);
  if (d) lastMembers_ = keys ? &scratch_ : &kNoMembers;
  if (d && members) *members = lastMembers_;
  return d;
}

documentPtr recordMemo::handOut(entry& e, const std::vector<std::string>* keys, const DocumentMap** members) {
  last_ = &e;
  lastMembers_ = keys ? &e.members : &kNoMembers;
  if (members) *members = lastMembers_;
  // A split entry's body is compared with the stored bytes before it is handed out again, so a
  // body a caller replaced is never taken for the stored one.
  if (e.split) return e.doc;
  return std::make_shared<document>(*e.doc);
}

bool recordMemo::lastMatches(const CompiledCondition& filter) {
  if (last_ == nullptr) return filter.Matches(*lastMembers_);
  if (last_->verdictOf != &filter) {
    last_->verdict = filter.Matches(*lastMembers_);
    last_->verdictOf = &filter;
  }
  return last_->verdict;
}

void recordMemo::forgetVerdicts() {
  for (auto& [key, e] : kept_) e.verdictOf = nullptr;
}

}  // namespace ostrel::db::query
