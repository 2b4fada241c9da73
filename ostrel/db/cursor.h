// The result cursor: a fully materialised list of documents with their ids and one position
// that moves over them, plus derived cursors (sorted, filtered, skipped, limited) and an export
// view. A cursor never goes back to the store.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/cursor.h"
#include "ostrel/document.h"
#include "scribbet/logger.h"

namespace ostrel::db {

// Where a cursor's documents came from; labels its log entries.
struct CursorSource {
  std::string collection;
  std::string db_name;
};

// The documents of a result in the order found, with their ids. A record in the database's own
// form is kept as bytes in large blocks shared by all records and made into a document only
// when one is asked for, so a result that is only counted, windowed or dropped costs no allocation per
// document. Not safe for concurrent use; a cursor guards its own.
class CursorRecords {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Room for n entries added with Add (documents made already), so the lists grow once.
  void ReserveDocs(size_t n) {
    entries_.reserve(n);
    docs_.reserve(n);
  }

  // A document already made.
  void Add(std::string_view id, DocumentPtr doc);
  // A stored record that ScanCanonicalRecord takes (no extended metadata), copied with its id; it is
  // read into a document when one is asked for.
  void AddRecord(std::string_view id, std::string_view record);

  std::string_view ID(size_t i) const { return entries_[i].id; }
  // Entry i's document: made on the first request, the same object after.
  const DocumentPtr& Doc(size_t i);

 private:
  struct Entry {
    std::string_view id;
    std::string_view record;  // empty for a document added whole
  };
  // Room for n bytes in the current block; blocks never move, so views into them stay valid.
  char* Room(size_t n);

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  size_t left_ = 0;
  size_t next_block_ = 0;
  std::vector<Entry> entries_;
  std::vector<DocumentPtr> docs_;  // beside entries_ once a document is made or added; null until made
};

// A cursor over records, positioned before the first document. A null logger is replaced by a
// discarding one.
CursorPtr NewCursor(CursorRecords records, CursorSource source, scribbet::LoggerPtr logger);

// A cursor over docs and ids (the same length, entry i of one belonging to entry i of the
// other), positioned before the first document. A null logger is replaced by a discarding one.
CursorPtr NewCursor(std::vector<DocumentPtr> docs, std::vector<std::string> ids, CursorSource source,
                    scribbet::LoggerPtr logger);

}  // namespace ostrel::db
