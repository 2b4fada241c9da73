/*
 * Streams the document ids of one key window out of the store in batches, so that a reader can
 * stop early. NextKeys does the reading and returns ids with their keys, Next passes on the ids
 * alone, and CollectIndexCursor calls Next until its limit is met. They work on one raw iterator
 * that the first read or seek opens and whose position carries over between calls. Once done_ is
 * set, reads return empty batches and Seek finds nothing.
 */
#include "ostrel/db/index/index_cursor.h"

#include <algorithm>

#include "ostrel/errors.h"

namespace ostrel::db::index {

std::shared_ptr<IndexCursorImpl> IndexCursorImpl::Done(EnginePtr engine) {
  IndexCursorSpec spec;
  spec.engine = std::move(engine);
  auto c = std::make_shared<IndexCursorImpl>(std::move(spec));
  c->done_ = true;
  return c;
}

base::Status IndexCursorImpl::Close() {
  done_ = true;
  if (it_) {
    it_->Close();
    it_.reset();
  }
  return base::Ok();
}

bool IndexCursorImpl::HasMore() {
  if (done_) return false;
  if (s_.totalLimit == 0) return true;
  return fetched_ < s_.totalLimit;
}

base::Status IndexCursorImpl::Open() {
  if (it_) return base::Ok();
  // The iterator keeps its place between batches, so it is opened once; a second one would start
  // the window over.
  auto it = s_.engine->GetRawIterator(s_.lower, s_.upper);
  if (!it) return base::Fail(WrapError(it.error(), "failed to create raw store iterator for index cursor"));
  it_ = std::move(*it);
  return base::Ok();
}

base::Result<KeyedIndexCursor::Batch> IndexCursorImpl::NextKeys(int n) {
  Batch out;
  if (done_) return out;
  if (s_.totalLimit > 0 && fetched_ >= s_.totalLimit) return out;
  RETURN_IF_ERROR(Open());
  int64_t want = n;
  // The batch shrinks to what the total limit leaves: with totalLimit 10, 7 ids handed out and n
  // of 5, want is 3. An n of 0 or below finishes the cursor.
  if (s_.totalLimit > 0) want = std::min<int64_t>(want, s_.totalLimit - fetched_);
  if (want <= 0) {
    done_ = true;
    return out;
  }
  if (!initialized_) {
    if (!after_key_.empty()) {
      if (s_.reverse) {
        it_->SeekBefore(after_key_);
      } else {
        // The resume key with a zero byte added is the smallest key above it in byte order, so the
        // seek skips the key already handed out and misses nothing after it.
        std::string above = after_key_;
        above.push_back('\0');
        it_->Seek(above);
      }
    } else if (s_.reverse) {
      it_->SeekToLast();
    } else {
      it_->SeekToFirst();
    }
    // An invalid iterator means either an empty window or a failed read, so the status is asked
    // before the cursor is marked done.
    if (!it_->Valid() || !InWindow(it_->key())) {
      if (auto st = it_->status(); !st)
        return base::Fail(WrapError(st.error(), "error during iterator operation"));
      done_ = true;
      return out;
    }
    initialized_ = true;
  }
  // The reservation stops at 64 because n may be far larger than the window: CollectIndexCursor
  // asks for up to 10000.
  out.ids.reserve(static_cast<size_t>(std::min<int64_t>(want, 64)));
  out.keys.reserve(out.ids.capacity());
  auto visit = [&](std::string_view key) {
    // The store keeps the window; this guards engines whose iterators leak past a bound.
    if (!InWindow(key)) {
      done_ = true;
      return false;
    }
    std::string id = s_.docIDOf(key);
    if (!id.empty()) {
      out.ids.push_back(std::move(id));
      out.keys.emplace_back(key);
    }
    // Ids are counted, not keys, so keys without an id do not use up the batch.
    return static_cast<int64_t>(out.ids.size()) < want;
  };
  // The next batch walks on from wherever this one stops, so Walk has to leave the iterator on the
  // first key not yet visited.
  it_->Walk(s_.reverse, visit);
  if (!done_) {
    // An iterator's key is empty exactly when it is not valid (no stored key is empty).
    std::string_view next = it_->key();
    if (next.empty() || !InWindow(next)) done_ = true;
  }
  if (auto st = it_->status(); !st)
    return base::Fail(WrapError(st.error(), "error during iterator operation"));
  fetched_ += static_cast<int64_t>(out.ids.size());
  // A batch shorter than asked for means the window ran out.
  if (static_cast<int64_t>(out.ids.size()) < want) done_ = true;
  if (s_.totalLimit > 0 && fetched_ >= s_.totalLimit) done_ = true;
  return out;
}

base::Result<std::vector<std::string>> IndexCursorImpl::Next(int n) {
  ASSIGN_OR_RETURN(auto b, NextKeys(n));
  return std::move(b.ids);
}

base::Result<std::pair<std::string, bool>> IndexCursorImpl::Seek(std::string_view target) {
  if (!s_.seekable) return base::Fail(NewError("seek is not supported by compound index cursor"));
  if (done_) return std::pair<std::string, bool>{"", false};
  RETURN_IF_ERROR(Open());
  std::string seek_key = s_.prefix + std::string(target);
  bool found = false;
  std::string id;
  if (!s_.reverse) {
    it_->Seek(seek_key);
    while (it_->Valid() && InWindow(it_->key())) {
      id = s_.docIDOf(it_->key());
      if (!id.empty() && id >= target) {
        found = true;
        break;
      }
      it_->Next();
    }
  } else {
    // A descending seek lands at or above the target and steps back. With ids a and c and target b
    // it lands on c, moves to a and returns a. If nothing lies at or above the target, it starts
    // from the last key.
    it_->Seek(seek_key);
    if (!it_->Valid()) it_->SeekToLast();
    while (it_->Valid() && InWindow(it_->key())) {
      id = s_.docIDOf(it_->key());
      if (!id.empty() && id <= target) {
        found = true;
        break;
      }
      it_->Prev();
    }
  }
  // Marking the cursor as positioned makes the next read go on from the found key, which is handed
  // out again as the first id of that batch. A resume key set earlier no longer counts.
  initialized_ = true;
  if (auto st = it_->status(); !st) return base::Fail(WrapError(st.error(), "error during seek operation"));
  if (!found) {
    done_ = true;
    return std::pair<std::string, bool>{"", false};
  }
  return std::pair<std::string, bool>{id, true};
}

base::Result<IDList> CollectIndexCursor(IndexCursor& cursor, int64_t limit) {
  int64_t lim = EffectiveLimit(limit);
  IDList out;
  while (cursor.HasMore() && static_cast<int64_t>(out.size()) < lim) {
    // The cap of 10000 also keeps the count within an int when there is no limit and lim is
    // INT64_MAX.
    int n = static_cast<int>(std::min<int64_t>(lim - static_cast<int64_t>(out.size()), 10000));
    auto got = cursor.Next(n);
    if (!got) return base::Fail(got.error());
    if (got->empty()) break;
    for (auto& id : *got) out.push_back(std::move(id));
  }
  if (static_cast<int64_t>(out.size()) > lim) out.resize(static_cast<size_t>(lim));
  return out;
}

}  // namespace ostrel::db::index
