/*
 * Pages through one collection's stored documents by remembering the key of the last document
 * handed out and starting a new engine walk just past it on the next call. Single steps and pages
 * both go through Walk, after which MovedTo or RanOut records where the scroller now stands and
 * what is known about further entries. With no position, the direction flag tells whether the
 * scroller stands at the start or at the end. Expired documents are passed over, and the HasNext
 * and HasPrev answers are kept between moves.
 */
#include "ostrel/db/docs/collection_scroller.h"

#include <atomic>
#include <optional>

#include "ostrel/db/db_support.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

// Cached answers of HasNext and HasPrev.
enum : int { kUnknown = 0, kNo = 1, kYes = 2 };

class CollScroller final : public Scroller {
 public:
  CollScroller(base::ContextPtr ctx, std::shared_ptr<DatabaseImpl> db, const std::string& coll,
               const std::string& low, const std::string& high)
      : ctx_(std::move(ctx)), db_(std::move(db)), prefix_(CollDocPrefix(coll)) {
    // Bounds are full keys, prefix included. The walks take lower_ as part of the window and stop
    // before upper_.
    lower_ = low.empty() ? prefix_ : prefix_ + low;
    if (!high.empty()) {
      upper_ = prefix_ + high;
      upper_.push_back('\0');  // the high id itself is inside
    } else {
      upper_ = prefix_;
      upper_.back() = static_cast<char>(0x20);  // above every key of the collection
    }
  }

  void Close() override {}
  void First() override { Reset(true); }
  void Last() override { Reset(false); }

  // Anchors on the id even when no such document exists; the answer just tells whether it was
  // found. After Goto("bb") in a collection holding b and c, Next still gives c and Prev gives b.
  // An empty id resets to the start.
  bool Goto(const std::string& id) override {
    Reset(true);
    if (id.empty()) return false;
    position_ = prefix_ + id;
    if (db_->closed()) return false;
    auto found = db_->engine()->Exists(ctx_, position_);
    return found && *found;
  }

  bool HasNext() override { return Has(true); }
  bool HasPrev() override { return Has(false); }

  base::Result<DocumentPtr> Next() override { return Move(true); }
  base::Result<DocumentPtr> Prev() override { return Move(false); }
  base::Result<std::vector<DocumentPtr>> NextN(int n) override { return Page(true, n); }
  base::Result<std::vector<DocumentPtr>> PrevN(int n) override { return Page(false, n); }

 private:
  void Reset(bool forward) {
    position_.clear();
    forward_ = forward;
    has_next_ = kUnknown;
    has_prev_ = kUnknown;
  }

  // Walks the window past the position in one direction; fn answers whether to go on.
  base::Status Walk(bool forward, const IterateFn& fn) {
    if (forward) {
      std::string start = lower_;
      if (!position_.empty()) {
        start = position_;
        start.push_back('\0');  // strictly after the position
      }
      return db_->engine()->Iterate(ctx_, start, upper_, fn);
    }
    // The top key is left out of a reverse walk, so the anchored document is not handed out again.
    const std::string& top = position_.empty() ? upper_ : position_;
    return db_->engine()->IterateReverse(ctx_, top, lower_, fn);
  }

  bool Has(bool forward) {
    auto& cache = forward ? has_next_ : has_prev_;
    // Without a position, forward_ tells the edge: after Last it is false, so HasNext is false,
    // although Next would begin again at the lower bound.
    if (position_.empty() && forward_ != forward) return false;  // at the edge already
    if (int c = cache.load(); c != kUnknown) return c == kYes;
    if (db_->closed()) return false;
    bool found = false;
    // One key is enough for the answer, so the callback stops the walk at the first.
    auto st = Walk(forward, [&](std::string_view, std::string_view) -> base::Result<bool> {
      found = true;
      return false;
    });
    bool yes = st && found;
    cache.store(yes ? kYes : kNo);
    return yes;
  }

  base::Result<DocumentPtr> Move(bool forward) {
    if (db_->closed()) return base::Fail(ErrEngineClosed);
    for (;;) {
      std::optional<std::pair<std::string, std::string>> entry;
      // The walk reads up to two entries: the first is the target of the move, the second just
      // shows that more follow, which spares HasNext a walk of its own.
      bool more = false;
      auto st = Walk(forward, [&](std::string_view k, std::string_view v) -> base::Result<bool> {
        if (entry) {
          more = true;
          return false;
        }
        entry.emplace(std::string(k), std::string(v));
        return true;
      });
      if (!st) return base::Fail(WrapError(st.error(), "error iterating through collection documents"));
      if (!entry) {
        RanOut(forward);
        return base::Fail(ErrNotFound);
      }
      // The position moves before the value is decoded. After a decode error the next call
      // therefore goes on behind that document, and an expired one is left behind by the next
      // round of the loop.
      MovedTo(forward, entry->first, more);
      auto doc = DecodeStoredDocument(entry->second);
      if (!doc) return base::Fail(WrapError(doc.error(), "error parsing document"));
      if (!(*doc)->Expired()) return *doc;
    }
  }

  base::Result<std::vector<DocumentPtr>> Page(bool forward, int n) {
    std::vector<DocumentPtr> page;
    if (n <= 0) return page;
    int64_t size = n;
    // A positive hard limit caps the page: n of 500 under a limit of 100 gives 100 documents.
    if (int64_t hard = db_->ResultSetHardLimit(); hard > 0 && hard < size) size = hard;
    if (db_->closed()) return base::Fail(ErrEngineClosed);
    std::string last;
    bool more = false;
    std::optional<base::Error> bad;
    auto st = Walk(forward, [&](std::string_view k, std::string_view v) -> base::Result<bool> {
      if (static_cast<int64_t>(page.size()) >= size) {
        more = true;
        return false;
      }
      auto doc = DecodeStoredDocument(v);
      if (!doc) {
        bad = WrapError(doc.error(), "error parsing document");
        return false;
      }
      if ((*doc)->Expired()) return true;
      page.push_back(std::move(*doc));
      last.assign(k);
      return true;
    });
    // Stopping the callback with false is not a failure of the walk, so a decode error has to be
    // carried out in bad. The documents gathered so far are dropped and the position stays as it
    // was.
    if (bad) return base::Fail(*bad);
    if (!st) return base::Fail(WrapError(st.error(), "error iterating through collection documents"));
    if (page.empty()) {
      RanOut(forward);
      return page;
    }
    MovedTo(forward, last, more);
    return page;
  }

  // The look-ahead has settled the answer for the direction just taken; the opposite one depends
  // on the new position and is left to the next question.
  void MovedTo(bool forward, std::string key, bool more) {
    position_ = std::move(key);
    forward_ = forward;
    (forward ? has_next_ : has_prev_).store(more ? kYes : kNo);
    (forward ? has_prev_ : has_next_).store(kUnknown);
  }
  // Nothing further: a forward move stays on its last document, a backward one returns to the
  // start.
  void RanOut(bool forward) {
    forward_ = !forward;
    if (forward) {
      has_next_.store(kNo);
    } else {
      position_.clear();
      has_prev_.store(kNo);
    }
  }

  base::ContextPtr ctx_;
  std::shared_ptr<DatabaseImpl> db_;
  std::string prefix_;
  std::string lower_;
  std::string upper_;
  std::string position_;
  bool forward_ = true;
  std::atomic<int> has_next_{kUnknown};
  std::atomic<int> has_prev_{kUnknown};
};

}  // namespace

ScrollerPtr NewScroller(const base::ContextPtr& ctx, std::shared_ptr<DatabaseImpl> db,
                        const std::string& coll, const std::string& low, const std::string& high) {
  return std::make_shared<CollScroller>(ctx, std::move(db), coll, low,
                                        high);
}

}  // namespace ostrel::db::docs
