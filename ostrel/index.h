// Secondary indexes: one index, its streaming cursor, and the registry of one collection.
// Methods ending in WithBatch read and write through the given engine batch, the others
// directly on the engine. A limit of 0 means no limit.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ostrel/engine_interface.h"
#include "ostrel/types.h"
#include "ostrel/value.h"

namespace ostrel {

// Streams document ids over index keys in key order.
class IndexCursor {
 public:
  virtual ~IndexCursor() = default;
  virtual base::Status Close() = 0;
  virtual bool HasMore() = 0;
  // Up to n further ids.
  virtual base::Result<std::vector<std::string>> Next(int n) = 0;
  // Repositions the cursor at a key: (key found there, whether one was found). Cursors that
  // cannot seek refuse with an error.
  virtual base::Result<std::pair<std::string, bool>> Seek(std::string_view key) = 0;
};
using IndexCursorPtr = std::shared_ptr<IndexCursor>;

using IDList = std::vector<std::string>;

class Index {
 public:
  virtual ~Index() = default;
  virtual base::Status Add(const std::string& id, const Value& value) = 0;
  virtual base::Status AddWithBatch(const std::string& id, const Value& value, EngineBatch& batch) = 0;
  virtual base::Status Clear() = 0;
  virtual base::Status ClearWithBatch(EngineBatch& batch) = 0;
  virtual std::string Collection() const = 0;
  // Ids of documents whose indexed value is present and not null.
  virtual base::Result<IDList> Exists(int64_t limit) = 0;
  // The value this index takes from a document.
  virtual Value ExtractValue(const DocumentMap& doc) const = 0;
  virtual std::string Field() const = 0;
  virtual base::Result<IDList> Find(const Value& value, int64_t limit) = 0;
  virtual base::Result<IndexCursorPtr> FindCursor(const Value& value, int64_t limit) = 0;
  // Ids of documents whose value lies in the range, ascending.
  virtual base::Result<IDList> FindRange(const Value& from, const Value& to, int64_t limit) = 0;
  virtual base::Result<IndexCursorPtr> FindRangeCursor(const Value& from, const Value& to, int64_t limit) = 0;
  virtual base::Result<IDList> FindRangeReverse(const Value& from, const Value& to, int64_t limit) = 0;
  virtual base::Result<IndexCursorPtr> FindRangeReverseCursor(const Value& from, const Value& to,
                                                              int64_t limit) = 0;
  // Find, seeing the batch's staged writes.
  virtual base::Result<IDList> FindWithBatch(const Value& value, int64_t limit, EngineBatch& batch) = 0;
  virtual std::string ID() const = 0;
  virtual bool IsUnique() const = 0;
  virtual std::string Name() const = 0;
  // Ids of documents whose indexed value is missing or null.
  virtual base::Result<IDList> NotExists(int64_t limit) = 0;
  virtual base::Status Remove(const std::string& id, const Value& value) = 0;
  virtual base::Status RemoveWithBatch(const std::string& id, const Value& value, EngineBatch& batch) = 0;
  virtual base::Result<ostrel::Map> Stats() = 0;
  virtual IndexType Type() const = 0;
  virtual base::Status Update(const std::string& id, const Value& old_value, const Value& new_value) = 0;
  virtual base::Status UpdateWithBatch(const std::string& id, const Value& old_value, const Value& new_value,
                                       EngineBatch& batch) = 0;
};
using IndexPtr = std::shared_ptr<Index>;

// The index registry of one collection.
class Indices {
 public:
  virtual ~Indices() = default;
  // Creates a single-field index.
  virtual base::Status Add(const std::string& name, const std::string& field, IndexType type) = 0;
  // Every index a query may use, the virtual index over document ids included.
  virtual std::vector<IndexPtr> AllQuerableIndices() = 0;
  virtual base::Status Clear() = 0;
  virtual std::string Collection() const = 0;
  // The index of that name, or null.
  virtual IndexPtr Get(const std::string& name) = 0;
  // Ids of documents matching every given index value.
  virtual base::Result<IDList> GetMatches(const ostrel::Map& values) = 0;
  virtual bool HasIndex(const std::string& name) = 0;
  virtual base::Status IndexDocument(const std::string& id, const DocumentMap& doc) = 0;
  virtual base::Status IndexDocumentWithBatch(const std::string& id, const DocumentMap& doc,
                                              EngineBatch& batch) = 0;
  // The collection's indexes, in no fixed order (the virtual id index is not among them).
  // (Named apart from the class, which C++ would read as a constructor.)
  virtual std::vector<IndexPtr> IndexList() = 0;
  virtual base::Status Rebuild() = 0;
  virtual base::Status Remove(const std::string& name) = 0;
  virtual base::Status RemoveDocument(const std::string& id, const DocumentMap& doc) = 0;
  // doc may be null: the stored document is read, or the entries are searched.
  virtual base::Status RemoveDocumentWithBatch(const std::string& id, const DocumentMap* doc,
                                               EngineBatch& batch) = 0;
  virtual base::Result<std::map<std::string, ostrel::Map>> Stats() = 0;
  virtual base::Status UpdateDocument(const std::string& id, const DocumentMap& old_doc,
                                      const DocumentMap& new_doc) = 0;
  // old_doc may be null: the stored document is read.
  virtual base::Status UpdateDocumentWithBatch(const std::string& id, const DocumentMap* old_doc,
                                               const DocumentMap& new_doc, EngineBatch& batch) = 0;
};
using IndicesPtr = std::shared_ptr<Indices>;

}  // namespace ostrel
