// The compound index: two or more fields indexed together, each ascending or descending. One
// empty-valued key per entry:
//   "ix" ␟ collection ␟ "@compound" ␟ name ␟ component ␟ component ␟ ... ␟ document id
// where each component is the lower-case hex of a type-tagged raw value (0x00 null, "b" boolean,
// "j" JSON, "n" number key, "s" text), complemented byte by byte under a descending field.
// Components hold only hex digits, so the document id may itself contain ␟.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/db/index/index_common.h"
#include "ostrel/db/index/stored_index.h"
#include "ostrel/db/index/index_single.h"
#include "ostrel/index.h"
#include "ostrel/types.h"

namespace ostrel::db::index {

inline constexpr int kCompoundMetaVersion = 3;  // dense entries: missing fields get null components

class IndexCursorImpl;

class compoundIndex final : public storedIndex,
                            public std::enable_shared_from_this<compoundIndex> {
 public:
  // Builds the index object; writes nothing. A version of 0 or below reads as 1.
  compoundIndex(EnginePtr engine, std::string collection, std::string name, std::vector<IndexField> fields,
                IndexType type, int version);

  // Index
  base::Status Add(const std::string& id, const Value& value) override;
  base::Status AddWithBatch(const std::string& id, const Value& value, EngineBatch& batch) override;
  base::Status Clear() override;
  base::Status ClearWithBatch(EngineBatch& batch) override;
  base::Result<IDList> Exists(int64_t limit) override;
  // One element per field: the value at the field's dotted path, null when missing or null.
  Value ExtractValue(const DocumentMap& doc) const override;
  std::string Field() const override { return fields_.empty() ? "" : fields_[0].Field; }
  // Equality on a leading run of fields (a list), or on the first field (any other value).
  base::Result<IDList> Find(const Value& value, int64_t limit) override;
  base::Result<IndexCursorPtr> FindCursor(const Value& value, int64_t limit) override;
  // Range on the first field, both ends inclusive; a null bound leaves that side open.
  base::Result<IDList> FindRange(const Value& low, const Value& high, int64_t limit) override;
  base::Result<IndexCursorPtr> FindRangeCursor(const Value& low, const Value& high, int64_t limit) override;
  // Both reverse forms take the upper end first.
  base::Result<IDList> FindRangeReverse(const Value& high, const Value& low, int64_t limit) override;
  base::Result<IndexCursorPtr> FindRangeReverseCursor(const Value& high, const Value& low,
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

  std::vector<IndexField> Fields() const { return fields_; }
  int version() const { return version_.load(); }
  bool dense() const { return version() > 2; }
  // Does nothing: entries are rebuilt by the registry and the database.
  base::Status Rebuild() { return base::Ok(); }

  // Entry keys of one extracted value (a list of one element per field); other values give none.
  base::Result<std::vector<std::string>> formatCompoundIndexKeys(const Value& value,
                                                                 const std::string& id) const;
  // The component text (hex) of a value at a field position; null is the null component.
  base::Result<std::string> encodeCompoundComponentAt(size_t pos, const Value& v) const;
  // The components of values at positions 0, 1, ..., each followed by ␟.
  base::Result<std::string> encodeCompoundTuple(const List& values) const;

  // Key windows.
  KeyWindow componentBand(const std::string& base, size_t k, const Value& v) const;
  base::Result<KeyWindow> keyRangeFor(const List& prefix_values, const Value& low, bool low_inclusive,
                                      bool low_open, const Value& high, bool high_inclusive,
                                      bool high_open) const;
  base::Result<KeyWindow> existsRangeAfter(const List& prefix_values) const;
  KeyWindow nullRange() const;

  // A cursor over a window, for the scans.
  std::shared_ptr<IndexCursorImpl> cursorOver(KeyWindow w, bool reverse, int64_t limit);

  base::Result<std::string> metadataJSON() const;
  // Writes the metadata record (version 3) and sets the version to 3.
  base::Status saveMetadata();

 private:
  base::Result<IndexCursorPtr> openPrefixCursor(const List& prefix_values, const Value& low,
                                                const Value& high, int64_t limit, bool reverse);
  // The equality run of a Find value; false when the value matches nothing.
  bool equalityRun(const Value& value, List* run) const;
  base::Status withOwnBatch(const std::function<base::Status(EngineBatch&)>& fn, std::string_view commit_msg);

  std::vector<IndexField> fields_;
  std::atomic<int> version_;
};
using compoundIndexPtr = std::shared_ptr<compoundIndex>;

// collection ␟ name ␟ "@compound" ␟ then "%d:%s:%d" (name length, name, order) per field, joined by ␟.
std::string makeCompoundIdxIdForEngine(std::string_view collection, std::string_view name,
                                       const std::vector<IndexField>& fields);
// "ix" ␟ collection ␟ "@compound" ␟ name ␟
std::string makeCompoundIndexPrefix(std::string_view collection, std::string_view name);

// At least two fields, none empty, none twice.
base::Status validateCompoundIndexFields(const std::vector<IndexField>& fields);

// Validates, builds, and writes the metadata record.
base::Result<IndexPtr> newCompoundIndex(EnginePtr engine, const std::string& collection,
                                        const std::string& name, const std::vector<IndexField>& fields,
                                        IndexType type);

}  // namespace ostrel::db::index
