#include "ostrel/db/query/record_memo.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "ostrel/db/query/finder_record.h"

namespace ostrel::db::query {
namespace {

const DocumentMap kNoMembers;

}  // namespace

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
    bytes_ -= sizeOf(it->second);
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
    bytes_ -= sizeOf(e);
    kept_.erase(it);
  }
  return readAfresh(key, stored, keys, members);
}

base::Result<documentPtr> recordMemo::readAfresh(std::string_view key, std::string_view stored,
                                                 const std::vector<std::string>* keys,
                                                 const DocumentMap** members) {
  if (bytes_ + stored.size() > kMaxBytes) return readUnkept(stored, keys, members);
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
  if (bytes_ + sizeOf(e) > kMaxBytes) {
    scratch_ = std::move(e.members);
    lastMembers_ = keys ? &scratch_ : &kNoMembers;
    if (members) *members = lastMembers_;
    return std::move(e.doc);
  }
  e.meta = e.doc->Meta;
  e.mapped = e.doc->mapCache.has_value();
  e.withKeys = keys != nullptr;
  if (keys) e.keys = *keys;
  e.run = run_;
  bytes_ += sizeOf(e);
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
