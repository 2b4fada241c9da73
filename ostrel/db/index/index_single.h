// The single-field secondary index: one empty-valued store key per indexed value of a document
// ("ix" ␟ collection ␟ field ␟ encoded value ␟ id) and one metadata record ("im" ␟ id).
// Lookups are key-window walks; the key windows of conditions are computed here too.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "ostrel/db/index/index_common.h"
#include "ostrel/db/index/stored_index.h"
#include "ostrel/index.h"

namespace ostrel::db::index {

struct KeyWindow {
  std::string lower;  // inclusive
  std::string upper;  // exclusive
};

class ostrelIndex final : public storedIndex, public std::enable_shared_from_this<ostrelIndex> {
 public:
  // Builds the index object; writes nothing.
  ostrelIndex(EnginePtr engine, std::string id, std::string collection, std::string name, std::string field,
              IndexType type);

  // Index
  base::Status Add(const std::string& id, const Value& value) override;
  base::Status AddWithBatch(const std::string& id, const Value& value, EngineBatch& batch) override;
  base::Status Clear() override;
  base::Status ClearWithBatch(EngineBatch& batch) override;
  base::Result<IDList> Exists(int64_t limit) override;
  Value ExtractValue(const DocumentMap& doc) const override;
  std::string Field() const override { return field_; }
  base::Result<IDList> Find(const Value& value, int64_t limit) override;
  base::Result<IndexCursorPtr> FindCursor(const Value& value, int64_t limit) override;
  base::Result<IDList> FindRange(const Value& low, const Value& high, int64_t limit) override;
  base::Result<IndexCursorPtr> FindRangeCursor(const Value& low, const Value& high, int64_t limit) override;
  // The first value is the upper end.
  base::Result<IDList> FindRangeReverse(const Value& high, const Value& low, int64_t limit) override;
  // The first value is the lower end.
  base::Result<IndexCursorPtr> FindRangeReverseCursor(const Value& low, const Value& high,
                                                      int64_t limit) override;
  base::Result<IDList> FindWithBatch(const Value& value, int64_t limit, EngineBatch& batch) override;
  base::Result<IDList> NotExists(int64_t limit) override;
  base::Status Remove(const std::string& id, const Value& value) override;
  base::Status RemoveWithBatch(const std::string& id, const Value& value, EngineBatch& batch) override;
  base::Result<ostrel::Map> Stats() override;
  base::Status Update(const std::string& id, const Value& old_value, const Value& new_value) override;
  base::Status UpdateWithBatch(const std::string& id, const Value& old_value, const Value& new_value,
                               EngineBatch& batch) override;

  // IndexKeySpace
  std::string getDocIDFromKey(std::string_view key) const override;
  base::Result<std::vector<std::string>> documentEntryKeys(const std::string& id,
                                                           const DocumentMap& doc) const override;

  // Key windows.
  base::Result<KeyWindow> equalityRange(const Value& v) const;
  base::Result<KeyWindow> prefixRange(const std::string& text) const;
  KeyWindow fullRange(bool include_nulls) const;
  base::Result<KeyWindow> keyRangeFor(const Value& low, bool low_inclusive, bool low_open, const Value& high,
                                      bool high_inclusive, bool high_open, bool include_nulls) const;
  std::vector<std::string> entryKeys(const std::string& id, const DocumentMap& doc) const;
  std::vector<std::string> entryKeysOf(const Value& v, const std::string& id) const;

  // The metadata record {"name","collection","field","index_type"} and its store write.
  base::Result<std::string> metadataJSON() const;
  base::Status saveMetadata();

  // Whether a document may have put a list of two or more values (or a nested list) into this
  // field's entries. While none has, two range conditions on the field hold for one value and
  // their windows can be merged. A record beside the entries ("il" ␟ collection ␟ field) says
  // "0" from the moment the entries are known empty and flips to "1", in the batch of the first
  // such write; without a record (entries written before it existed) the answer is yes.
  bool mayHoldMultiValueLists() const;
  // Writes or stages the "0" record: the entries are empty (new index, cleared index).
  base::Status startListTracking();
  base::Status startListTrackingWithBatch(EngineBatch& batch);
  // Stages the removal of the record (the index is dropped).
  base::Status forgetListTrackingWithBatch(EngineBatch& batch);

 private:
  base::Result<IDList> collectWindow(const std::string& lower, const std::string& upper, int64_t limit);
  base::Result<IDList> rangeLookup(const Value& low, const Value& high, int64_t limit, bool reverse);
  IndexCursorPtr makeCursor(std::string prefix, KeyWindow w, bool reverse, int64_t limit);
  // Stages the "1" record when value is the first multi-value list this object sees.
  base::Status noteListWithBatch(const Value& value, EngineBatch& batch);
  base::Status noteList(const Value& value);
  base::Status writeKeys(const std::vector<std::string>& del, const std::vector<std::string>& put,
                         std::string_view create_msg, std::string_view del_msg, std::string_view put_msg,
                         std::string_view commit_msg);

  std::string field_;
  std::string listKey_;
  // A flip to "1" seen or staged by this object: no more reads or writes of the record.
  mutable std::atomic<bool> listsSeen_{false};
};

// The list-tracking record of a field's entries.
std::string makeIndexListFlagKey(std::string_view collection, std::string_view field);
// Stages the removal of a dropped single-field index's list-tracking record; nothing for others.
base::Status forgetListTrackingWithBatch(Index& index, EngineBatch& batch);
using ostrelIndexPtr = std::shared_ptr<ostrelIndex>;

// collection ␟ name ␟ field
std::string makeSingleIndexID(std::string_view collection, std::string_view name, std::string_view field);

// Builds a single-field index and writes its metadata record.
base::Result<IndexPtr> newIndex(EnginePtr engine, const std::string& collection, const std::string& name,
                                const std::string& field, IndexType type);

}  // namespace ostrel::db::index
