// The virtual index over document ids: every collection can be queried on "_id" as if it had a
// unique index, answered from the document keys ("d" ␟ collection ␟ id) themselves. Writes to it
// are accepted and do nothing.
#pragma once

#include <memory>
#include <string>

#include "ostrel/db/index/index_single.h"
#include "ostrel/index.h"

namespace ostrel::db::index {

class virtualIdIndex final : public indexBase, public std::enable_shared_from_this<virtualIdIndex> {
 public:
  virtualIdIndex(std::string collection, EnginePtr engine);

  base::Status Add(const std::string&, const Value&) override { return base::Ok(); }
  base::Status AddWithBatch(const std::string&, const Value&, EngineBatch&) override { return base::Ok(); }
  base::Status Clear() override { return base::Ok(); }
  base::Status ClearWithBatch(EngineBatch&) override { return base::Ok(); }
  std::string Collection() const override { return collection_; }
  base::Result<IDList> Exists(int64_t limit) override;
  Value ExtractValue(const DocumentMap& doc) const override;
  std::string Field() const override { return "_id"; }
  base::Result<IDList> Find(const Value& value, int64_t limit) override;
  base::Result<IndexCursorPtr> FindCursor(const Value& value, int64_t limit) override;
  base::Result<IDList> FindRange(const Value& lower, const Value& upper, int64_t limit) override;
  base::Result<IndexCursorPtr> FindRangeCursor(const Value& lower, const Value& upper,
                                               int64_t limit) override;
  // The first value is the upper bound.
  base::Result<IDList> FindRangeReverse(const Value& upper, const Value& lower, int64_t limit) override;
  // The first value is the lower bound.
  base::Result<IndexCursorPtr> FindRangeReverseCursor(const Value& lower, const Value& upper,
                                                      int64_t limit) override;
  base::Result<IDList> FindWithBatch(const Value& value, int64_t limit, EngineBatch&) override {
    return Find(value, limit);
  }
  std::string ID() const override { return "virtual_id_" + collection_; }
  bool IsUnique() const override { return true; }
  std::string Name() const override { return "_id"; }
  base::Result<IDList> NotExists(int64_t) override { return IDList{}; }
  base::Status Remove(const std::string&, const Value&) override { return base::Ok(); }
  base::Status RemoveWithBatch(const std::string&, const Value&, EngineBatch&) override { return base::Ok(); }
  base::Result<ostrel::Map> Stats() override;
  IndexType Type() const override { return IndexType::Unique; }
  base::Status Update(const std::string&, const Value&, const Value&) override { return base::Ok(); }
  base::Status UpdateWithBatch(const std::string&, const Value&, const Value&, EngineBatch&) override {
    return base::Ok();
  }

  // The id of a document key: everything after its second ␟; empty with fewer parts.
  static std::string extractDocIDFromKey(std::string_view key);
  // The key window of a bounded scan over the id.
  KeyWindow docKeyRange(const Value& low, bool low_inclusive, bool low_open, const Value& high,
                        bool high_inclusive, bool high_open) const;

  // d␟collection␟ + the value's default text form.
  std::string keyOf(const Value& v) const;
  const std::string& prefix() const { return prefix_; }
  Engine& engine() const { return *engine_; }

 private:
  base::Result<IDList> walk(const std::string& lower, const std::string& upper, int64_t limit, bool reverse);

  std::string collection_;
  EnginePtr engine_;
  std::string prefix_;
};

}  // namespace ostrel::db::index
