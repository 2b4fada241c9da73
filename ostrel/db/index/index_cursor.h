// A streaming cursor over one key window of the store: hands out the document ids of the keys in
// batches, with a raw iterator opened on first use and kept, so a query can read a window of
// millions of entries lazily and stop early.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/db/index/index_common.h"
#include "ostrel/engine_interface.h"
#include "ostrel/index.h"

namespace ostrel::db::index {

using DocIDOfFn = std::function<std::string(std::string_view key)>;

struct IndexCursorSpec {
  EnginePtr engine;
  DocIDOfFn docIDOf;   // an empty id means the key carries none and is skipped
  std::string prefix;  // prepended to a Seek target
  std::string lower;   // window [lower, upper)
  std::string upper;
  bool reverse = false;
  int64_t totalLimit = 0;  // 0 or below: no limit for reads
  bool seekable = true;    // compound cursors refuse Seek
};

class IndexCursorImpl final : public IndexCursor, public KeyedIndexCursor {
 public:
  explicit IndexCursorImpl(IndexCursorSpec spec) : s_(std::move(spec)) {}
  // A cursor that is already done.
  static std::shared_ptr<IndexCursorImpl> Done(EnginePtr engine);

  base::Status Close() override;
  bool HasMore() override;
  base::Result<std::vector<std::string>> Next(int n) override;
  base::Result<std::pair<std::string, bool>> Seek(std::string_view target) override;
  base::Result<Batch> NextKeys(int n) override;
  void SetAfterKey(std::string key) override { after_key_ = std::move(key); }

 private:
  base::Status Open();
  bool InWindow(std::string_view key) const {
    return key >= s_.lower && (s_.upper.empty() || key < s_.upper);
  }

  IndexCursorSpec s_;
  std::unique_ptr<StoreIterator> it_;
  bool done_ = false;
  bool initialized_ = false;
  int64_t fetched_ = 0;
  std::string after_key_;
};

// Walks a window and collects its ids up to a limit (0: none): the collecting loop the list
// lookups of every index kind share.
base::Result<IDList> CollectIndexCursor(IndexCursor& cursor, int64_t limit);

}  // namespace ostrel::db::index
