// The result cursor: a fully materialised list of documents with their ids and one position
// that moves over them, plus derived cursors (sorted, filtered, skipped, limited) and an export
// view. A cursor never goes back to the store.
#pragma once

#include <memory>
#include <string>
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

// A cursor over docs and ids (the same length, entry i of one belonging to entry i of the
// other), positioned before the first document. A null logger is replaced by a discarding one.
CursorPtr NewCursor(std::vector<DocumentPtr> docs, std::vector<std::string> ids, CursorSource source,
                    scribbet::LoggerPtr logger);

}  // namespace ostrel::db
