/*
 * Answers "_id" lookups straight from the document keys of one collection, so there are no index
 * entries to keep in step. A single value becomes one existence check on its key, while a range
 * becomes a window of keys, lower bound included and upper bound excluded, that is walked in
 * either direction. The list methods read their window in one call; the range cursor reads it
 * batch by batch and remembers the last key between calls. Ids are compared as text throughout,
 * because the bytes of the key decide the order.
 */
#include "ostrel/db/index/id_index.h"

#include <algorithm>

#include "ostrel/db/compare.h"
#include "ostrel/db/keys.h"
#include "ostrel/errors.h"

namespace ostrel::db::index {
namespace {

// Most ids a walk makes room for up front (a larger limit grows the list as it fills).
constexpr int64_t kWalkReserve = 1024;

// The cursor of an equality lookup: the one id found, or none.
class virtualIdCursor final : public IndexCursor {
 public:
  virtualIdCursor(IDList ids, int64_t limit, bool done) : ids_(std::move(ids)), limit_(limit), done_(done) {}

  base::Status Close() override {
    done_ = true;
    return base::Ok();
  }
  // A limit of 0 means no limit, here and in Next.
  bool HasMore() override {
    return !done_ && position_ < static_cast<int64_t>(ids_.size()) && (limit_ == 0 || position_ < limit_);
  }
  // Hands out the smallest of n, the ids left and what the limit still allows. With three ids, a
  // limit of 2 and n = 5, take goes from 3 to 2, position_ becomes 2 and the cursor is done.
  base::Result<std::vector<std::string>> Next(int n) override {
    std::vector<std::string> out;
    if (done_ || position_ >= static_cast<int64_t>(ids_.size())) return out;
    int64_t take = std::min<int64_t>(n, static_cast<int64_t>(ids_.size()) - position_);
    if (limit_ > 0) take = std::min(take, limit_ - position_);
    // An n of zero or less lands here too, and ends the cursor for good rather than returning an
    // empty batch that could be followed by more.
    if (take <= 0) {
      done_ = true;
      return out;
    }
    out.assign(ids_.begin() + position_, ids_.begin() + position_ + take);
    position_ += take;
    if (position_ >= static_cast<int64_t>(ids_.size()) || (limit_ > 0 && position_ >= limit_)) done_ = true;
    return out;
  }
  // Searches forward from the current position only, so it cannot go back to ids already handed
  // out. The id it finds is not consumed: the following Next starts with it. Without a match the
  // cursor ends.
  base::Result<std::pair<std::string, bool>> Seek(std::string_view target) override {
    for (int64_t i = position_; i < static_cast<int64_t>(ids_.size()); ++i) {
      if (ids_[static_cast<size_t>(i)] >= target) {
        position_ = i;
        return std::pair<std::string, bool>{ids_[static_cast<size_t>(i)], true};
      }
    }
    done_ = true;
    return std::pair<std::string, bool>{"", false};
  }

 private:
  IDList ids_;
  int64_t limit_;
  bool done_;
  int64_t position_ = 0;
};

// The cursor of a range lookup: each Next continues after the last key handed out.
class virtualIdRangeCursor final : public IndexCursor {
 public:
  // Holding the index by shared_ptr keeps it, and the engine reference it hands out, usable for as
  // long as the cursor lives. A null start or end leaves that side of the range open.
  virtualIdRangeCursor(std::shared_ptr<virtualIdIndex> index, Value start, Value end, bool reverse,
                       int64_t limit)
      : index_(std::move(index)),
        start_(std::move(start)),
        end_(std::move(end)),
        reverse_(reverse),
        limit_(limit) {}

  base::Status Close() override {
    done_ = true;
    return base::Ok();
  }
  bool HasMore() override { return !done_ && (limit_ == 0 || fetched_ < limit_); }
  base::Result<std::vector<std::string>> Next(int n) override {
    std::vector<std::string> out;
    if (done_) return out;
    if (!initialized_) {
      lower_ = start_.is_null() ? index_->prefix() : index_->keyOf(start_);
      // The engine's upper bound is exclusive. Adding a zero byte gives the very next possible
      // key, so the end id itself is still returned while any longer id stays out.
      upper_ = end_.is_null() ? index_->prefix() + kRangeEnd : index_->keyOf(end_) + '\0';
      initialized_ = true;
    }
    int64_t want = n;
    // Trims the batch to what the limit has left: with a limit of 10, 8 ids fetched and n = 6,
    // want becomes 2.
    if (limit_ > 0) {
      int64_t left = limit_ - fetched_;
      if (left <= 0) {
        done_ = true;
        return out;
      }
      want = std::min(want, left);
    }
    // The callback below tests the count after adding an id, so it needs a want of at least 1.
    if (want <= 0) {
      done_ = true;
      return out;
    }
    std::string lo = lower_, hi = upper_;
    // Resumes next to the last key handed out. In reverse that key becomes the exclusive upper
    // bound; going forward, the zero byte moves the inclusive lower bound just past it. Working on
    // copies leaves lower_ and upper_ as the bounds of the whole range.
    if (!last_.empty()) {
      if (reverse_) {
        hi = last_;
      } else {
        lo = last_ + '\0';
      }
    }
    std::string last_key;
    auto st =
        IterateEngineKeys(index_->engine(), lo, hi, reverse_, [&](std::string_view k) -> base::Result<bool> {
          std::string id = virtualIdIndex::extractDocIDFromKey(k);
          if (!id.empty()) {
            out.push_back(std::move(id));
            last_key.assign(k);
          }
          return static_cast<int64_t>(out.size()) < want;
        });
    // Returns before last_ and fetched_ change, so a Next after a failed walk starts again from
    // the same place and loses no ids.
    if (!st) return base::Fail(WrapError(st.error(), "failed to iterate over _id range"));
    if (!last_key.empty()) last_ = std::move(last_key);
    fetched_ += static_cast<int64_t>(out.size());
    // A short batch proves that the window is used up. A full one does not: with 12 ids read 6 at
    // a time, HasMore is still true after the second batch, and the third Next returns nothing and
    // ends the cursor. Callers must accept an empty last batch.
    if (static_cast<int64_t>(out.size()) < want || (limit_ > 0 && fetched_ >= limit_)) done_ = true;
    return out;
  }
  // Besides failing, this ends the cursor, so a later Next returns an empty batch.
  base::Result<std::pair<std::string, bool>> Seek(std::string_view) override {
    done_ = true;
    return base::Fail(base::Error("seek not efficiently supported for virtual _id range cursors"));
  }

 private:
  std::shared_ptr<virtualIdIndex> index_;
  Value start_, end_;
  bool reverse_;
  int64_t limit_;
  bool done_ = false;
  bool initialized_ = false;
  int64_t fetched_ = 0;
  std::string lower_, upper_, last_;
};

}  // namespace

virtualIdIndex::virtualIdIndex(std::string collection, EnginePtr engine)
    : indexBase(indexKind::virtualId),
      collection_(std::move(collection)),
      engine_(std::move(engine)),
      prefix_(makeCollDocumentPrefixForEngine(collection_)) {}

std::string virtualIdIndex::extractDocIDFromKey(std::string_view key) {
  return extractDocumentID(key);
}

// The text form sets the order of a scan: the integers 1, 2 and 10 sort as "1", "10", "2".
std::string virtualIdIndex::keyOf(const Value& v) const {
  return prefix_ + FormatValue(v);
}

// A document without "_id" gives a null Value, which Find answers with an empty list.
Value virtualIdIndex::ExtractValue(const DocumentMap& doc) const {
  auto it = doc.find("_id");
  return it == doc.end() ? Value() : it->second;
}

// Turns bounds of either kind into a window with an inclusive lower and an exclusive upper key. An
// open side ignores both its value and its inclusive flag.
KeyWindow virtualIdIndex::docKeyRange(const Value& low, bool low_inclusive, bool low_open, const Value& high,
                                      bool high_inclusive, bool high_open) const {
  KeyWindow w;
  if (low_open) {
    w.lower = prefix_;
  } else {
    w.lower = keyOf(low);
    // Excluding "ab" starts the window at "ab" plus a zero byte, which skips "ab" but still admits
    // "abc".
    if (!low_inclusive) w.lower += '\0';
  }
  if (high_open) {
    w.upper = prefix_ + kRangeEnd;
  } else {
    w.upper = keyOf(high);
    // Without the extra byte the exclusive upper key already leaves the high id out; with it, that
    // id is let in.
    if (high_inclusive) w.upper += '\0';
  }
  return w;
}

// The limit is ignored, since one key can match at most once. A null value returns empty without
// asking the engine.
base::Result<IDList> virtualIdIndex::Find(const Value& value, int64_t) {
  if (value.is_null()) return IDList{};
  std::string id = FormatValue(value);
  auto ok = engine_->Exists(IndexBg(), prefix_ + id);
  if (!ok) return base::Fail(WrapError(ok.error(), "failed to check if document exists"));
  if (*ok) return IDList{id};
  return IDList{};
}

// The lookup runs here and not in the first Next, so an engine failure surfaces when the cursor is
// made.
base::Result<IndexCursorPtr> virtualIdIndex::FindCursor(const Value& value, int64_t limit) {
  if (value.is_null()) return IndexCursorPtr(std::make_shared<virtualIdCursor>(IDList{}, limit, true));
  ASSIGN_OR_RETURN(auto ids, Find(value, limit));
  return IndexCursorPtr(std::make_shared<virtualIdCursor>(std::move(ids), limit, false));
}

base::Result<IDList> virtualIdIndex::walk(const std::string& lower, const std::string& upper, int64_t limit,
                                          bool reverse) {
  IDList out;
  if (limit > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(limit, kWalkReserve)));
  // Both bounds start with the collection's key prefix, so every key between them does too: the
  // id is the rest of the key, taken without a search for the separators, and the engine hands
  // the ids over in one go.
  auto st = AppendEngineKeySuffixes(*engine_, lower, upper, reverse, prefix_.size(),
                                    limit > 0 ? static_cast<size_t>(limit) : 0, out);
  if (!st) {
    return base::Fail(WrapErrorMessage(st.error(), reverse ? "failed to iterate over _id range in reverse"
                                                           : "failed to iterate over _id range"));
  }
  return out;
}

// Equal bounds take the single-key path. Two null bounds count as equal as well and so give an
// empty list, whereas FindRangeCursor with two nulls walks the whole collection. One null bound
// leaves just that side open.
base::Result<IDList> virtualIdIndex::FindRange(const Value& lower, const Value& upper, int64_t limit) {
  if (SameIndexValue(lower, upper)) return Find(lower, limit);
  return walk(lower.is_null() ? prefix_ : keyOf(lower),
              upper.is_null() ? prefix_ + kRangeEnd : keyOf(upper) + '\0', limit, false);
}

// Only the parameter order and the direction differ from FindRange: walk still gets the lower key
// first.
base::Result<IDList> virtualIdIndex::FindRangeReverse(const Value& upper, const Value& lower, int64_t limit) {
  if (SameIndexValue(lower, upper)) return Find(upper, limit);
  return walk(lower.is_null() ? prefix_ : keyOf(lower),
              upper.is_null() ? prefix_ + kRangeEnd : keyOf(upper) + '\0', limit, true);
}

base::Result<IDList> virtualIdIndex::Exists(int64_t limit) {
  return FindRange(Value(""), Value("\xff"), limit);
}

base::Result<IndexCursorPtr> virtualIdIndex::FindRangeCursor(const Value& lower, const Value& upper,
                                                             int64_t limit) {
  // shared_from_this needs the index to be owned by a shared_ptr already; on an object made any
  // other way it throws.
  return IndexCursorPtr(
      std::make_shared<virtualIdRangeCursor>(shared_from_this(), lower, upper, false, limit));
}

base::Result<IndexCursorPtr> virtualIdIndex::FindRangeReverseCursor(const Value& lower, const Value& upper,
                                                                    int64_t limit) {
  return IndexCursorPtr(
      std::make_shared<virtualIdRangeCursor>(shared_from_this(), lower, upper, true, limit));
}

// Counts by walking every document key of the collection, so the cost grows with its size. Each
// key holds a distinct id, which is why one count serves for both entry_count and unique_values.
base::Result<ostrel::Map> virtualIdIndex::Stats() {
  int64_t n = 0;
  auto st = IterateEngineKeys(*engine_, prefix_, prefix_ + kRangeEnd, false,
                              [&](std::string_view k) -> base::Result<bool> {
                                if (!extractDocIDFromKey(k).empty()) ++n;
                                return true;
                              });
  if (!st) return base::Fail(WrapError(st.error(), "failed to count documents for virtual _id index"));
  ostrel::Map m;
  m["name"] = "_id";
  m["field"] = "_id";
  m["collection"] = collection_;
  m["type"] = static_cast<int64_t>(IndexType::Unique);
  m["is_unique"] = true;
  m["entry_count"] = n;
  m["unique_values"] = n;
  m["virtual"] = true;
  m["id"] = ID();
  return m;
}

}  // namespace ostrel::db::index
