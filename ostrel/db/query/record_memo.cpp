#include "ostrel/db/query/record_memo.h"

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
    bytes_ -= it->second.stored.size() + it->second.doc->Doc.size();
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
    if (e.stored == stored && e.withKeys == (keys != nullptr) && (!keys || e.keys == *keys)) {
      e.run = run_;
      return handOut(e, keys, members);
    }
    bytes_ -= e.stored.size() + e.doc->Doc.size();
    kept_.erase(it);
  }
  return readAfresh(key, stored, keys, members);
}

base::Result<documentPtr> recordMemo::readAfresh(std::string_view key, std::string_view stored,
                                                 const std::vector<std::string>* keys,
                                                 const DocumentMap** members) {
  if (bytes_ + 2 * stored.size() > kMaxBytes) return readUnkept(stored, keys, members);
  entry e;
  ++decoded_;
  auto d = keys ? readStoredRecord(stored, *keys, e.members) : readStoredRecord(stored);
  if (!d) return d;
  e.stored.assign(stored);
  e.withKeys = keys != nullptr;
  if (keys) e.keys = *keys;
  e.doc = std::move(*d);
  e.run = run_;
  bytes_ += e.stored.size() + e.doc->Doc.size();
  return handOut(kept_.emplace(std::string(key), std::move(e)).first->second, keys, members);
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
