// Result cursors, their export view, and the collection pager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "nakku/json.h"
#include "ostrel/document.h"
#include "ostrel/types.h"

namespace ostrel {

class Cursor;
using CursorPtr = std::shared_ptr<Cursor>;

class CursorExport {
 public:
  virtual ~CursorExport() = default;
  // The bodies of all documents as one JSON array, decoded into target.
  virtual base::Status Decode(nakku::Json& target) = 0;
  // Every document in stored form with its id.
  virtual base::Result<ExportedCursor> FullCursor() = 0;
  // Every body.
  virtual base::Result<std::vector<std::string>> JSON() = 0;
  // Every body, indented.
  virtual base::Result<std::string> JSONPretty() = 0;
};
using CursorExportPtr = std::shared_ptr<CursorExport>;

// Documents and their ids held in memory; a new cursor stands before its first document.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual base::Result<std::vector<DocumentPtr>> AllDocs() = 0;
  virtual base::Result<std::vector<std::string>> AllIDs() = 0;
  // From the start, hands the documents to fn in groups of n (100 when n <= 0); stops at fn's
  // first error.
  virtual base::Status Batch(int n,
                             const std::function<base::Status(const std::vector<DocumentPtr>&)>& fn) = 0;
  virtual base::Status Close() = 0;
  virtual base::Result<int64_t> Count() = 0;
  // Decodes the current document's body into target.
  virtual base::Status Decode(nakku::Json& target) = 0;
  virtual base::Result<DocumentPtr> Doc() = 0;
  // The error that stopped the cursor, if any.
  virtual base::Error Err() = 0;
  virtual CursorExportPtr Export() = 0;
  // A new cursor of the documents for which fn answers true.
  virtual base::Result<CursorPtr> Filter(const std::function<base::Result<bool>(const DocumentPtr&)>& fn) = 0;
  // From the start, calls fn for each document; stops at fn's first error.
  virtual base::Status ForEach(const std::function<base::Status(const DocumentPtr&)>& fn) = 0;
  virtual bool HasNext() = 0;
  virtual bool HasPrevious() = 0;
  virtual base::Result<std::string> ID() = 0;
  virtual base::Result<bool> IsEmpty() = 0;
  virtual base::Result<std::string> JSON() = 0;
  // A new cursor of the first n documents; n <= 0 gives this cursor.
  virtual base::Result<CursorPtr> Limit(int64_t n) = 0;
  virtual base::Result<DocumentMap> Map() = 0;
  // The current document's id, for callers that know there is one.
  virtual std::string MustID() = 0;
  // Moves to the next document; false at the end or when the cursor's context has ended.
  virtual bool Next() = 0;
  virtual bool Previous() = 0;
  virtual base::Status Rewind() = 0;
  virtual base::Status RewindToEnd() = 0;
  // A new cursor without the first n documents; n <= 0 gives this cursor.
  virtual base::Result<CursorPtr> Skip(int64_t n) = 0;
  // A new cursor sorted by a dotted field path.
  virtual base::Result<CursorPtr> SortBy(const std::string& field, SortOrder order) = 0;
  // This cursor, watching ctx from now on.
  virtual CursorPtr WithContext(const base::ContextPtr& ctx) = 0;
};

// Keyset paging over a collection's documents in id order.
class Scroller {
 public:
  virtual ~Scroller() = default;
  virtual void Close() = 0;
  virtual void First() = 0;
  // To the document with this id; false when there is none.
  virtual bool Goto(const std::string& id) = 0;
  virtual bool HasNext() = 0;
  virtual bool HasPrev() = 0;
  virtual void Last() = 0;
  virtual base::Result<DocumentPtr> Next() = 0;
  virtual base::Result<std::vector<DocumentPtr>> NextN(int n) = 0;
  virtual base::Result<DocumentPtr> Prev() = 0;
  virtual base::Result<std::vector<DocumentPtr>> PrevN(int n) = 0;
};
using ScrollerPtr = std::shared_ptr<Scroller>;

}  // namespace ostrel
