// The in-memory sort of a query: the order of documents by the query's sort keys, and the best
// rows of that order kept while a scan reads every match. A bounded heap holds at most as many
// rows as can be returned, so a sort whose matches outnumber the hard limit still answers the
// first documents of the sorted order, not the sorted first documents of the scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ostrel/db/document.h"
#include "ostrel/types.h"
#include "ostrel/value.h"

namespace ostrel::db::query {

// The sort keys of a query (the fields must outlive it).
class sortOrder {
 public:
  explicit sortOrder(const std::vector<SortField>& fields);

  // A document's values under the sort keys, as sortKey gives them: missing and null are null,
  // lists by their smallest element ascending and their largest descending.
  std::vector<Value> keysOf(const document& doc) const;
  // Whether keys a sort strictly before keys b.
  bool before(const std::vector<Value>& a, const std::vector<Value>& b) const;

 private:
  const std::vector<SortField>& fields_;
  std::vector<std::string> topKeys_;  // the body members the keys read
};

// One scanned match.
struct rankedRow {
  std::string id;
  std::string key;  // the entry key it was read at
  documentPtr doc;
  std::vector<Value> sortKeys;
  uint64_t seq = 0;  // its place in the scan, which decides between equal keys
};

// The best capacity rows of all offered, in the order of a stable sort of every offer.
class rankedHits {
 public:
  rankedHits(const std::vector<SortField>& fields, size_t capacity);

  // doc is the match's document (not null).
  void offer(std::string id, std::string key, documentPtr doc);
  // Matches offered so far, kept or not.
  int64_t offered() const { return static_cast<int64_t>(seq_); }
  // The rows kept, best first; the heap is left empty.
  std::vector<rankedRow> take();

 private:
  // Whether a sorts before b: by the keys, then by scan order.
  bool ahead(const rankedRow& a, const rankedRow& b) const;

  sortOrder order_;
  size_t capacity_;
  std::vector<rankedRow> heap_;  // a max-heap under ahead: its front is the worst row kept
  uint64_t seq_ = 0;
};

}  // namespace ostrel::db::query
