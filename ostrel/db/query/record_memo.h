// The records an index scan read in a finder's previous run, kept as read: a finder run again
// (a prepared query) over records whose stored bytes have not changed takes their metadata,
// body and filtered members from here instead of reading each record again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "ostrel/db/document.h"
#include "ostrel/db/query/condition_eval.h"

namespace ostrel::db::query {

class recordMemo {
 public:
  // Memory kept in all, at most: each entry with its key, its document, the stored bytes around
  // the body, its copy of the member names and its decoded members, and the table's buckets.
  // Records past it are read as usual and not kept.
  static constexpr size_t kMaxBytes = size_t{2} << 20;

  // Starts a run: the records the previous run read are offered to this one, and what this run
  // does not read again is dropped when the next run starts. A finder's first run keeps nothing,
  // so a finder made for one query pays nothing for the memo.
  void beginRun();

  // The document of the record stored under key, as readStoredRecord(stored, ...) reads it; with
  // keys, *members gets the body's members named in keys, as partialBodyMap decodes them (valid
  // until the next read or beginRun). A record kept from the previous run is taken when its
  // stored bytes and keys are the same. The document is the memo's own when no one else holds
  // it and it is as read (a caller that changed it and let it go gets a fresh reading, one that
  // still holds it a new document): a prepared query's documents are not copied once per run.
  base::Result<documentPtr> read(std::string_view key, std::string_view stored,
                                 const std::vector<std::string>* keys, const DocumentMap** members);

  // Whether filter matches the members the last read gave; the answer is kept with a kept record,
  // so the same filter is not evaluated again on the same record. The filter must stay alive
  // and unchanged until forgetVerdicts, which a finder calls when it plans afresh.
  bool lastMatches(const CompiledCondition& filter);
  void forgetVerdicts();

  // Records read afresh so far (kept or not).
  size_t decoded() const { return decoded_; }

 private:
  struct entry {
    // The stored bytes: those before and after the body when the body stands in them as it is
    // (split), else all of them in head.
    std::string head, tail;
    bool split = false;
    // As read; handed out itself when split (its body is then part of the stored bytes the memo
    // compares), else only as copies. Read only while the memo holds it alone.
    documentPtr doc;
    DocumentMetadata meta;  // doc's as read, to tell a document a caller changed
    bool mapped = false;    // whether doc came with its decoded map
    size_t bodySize = 0;
    bool withKeys = false;
    std::vector<std::string> keys;
    DocumentMap members;
    uint64_t run = 0;                              // the last run that read it
    const CompiledCondition* verdictOf = nullptr;  // the filter verdict answers, if any
    bool verdict = false;
    size_t held = 0;  // the memory the entry holds, as counted against kMaxBytes
  };
  struct hashText {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  // Reads stored afresh, into a new entry when the memo keeps it.
  base::Result<documentPtr> readAfresh(std::string_view key, std::string_view stored,
                                       const std::vector<std::string>* keys, const DocumentMap** members);
  // Reads stored with its members in scratch_, keeping nothing.
  base::Result<documentPtr> readUnkept(std::string_view stored, const std::vector<std::string>* keys,
                                       const DocumentMap** members);
  // Whether no one but the memo holds e's document and it is as read; the memo may then read
  // it and hand it out again.
  static bool heldAlone(const entry& e);
  // Whether stored holds the bytes e was read from; e is heldAlone.
  static bool sameStored(const entry& e, std::string_view stored);
  // The memory e holds under key: its node in the table, the key, the stored bytes, the
  // document, the copy of the member names and the decoded members.
  static size_t footprint(std::string_view key, const entry& e);
  // What the table's buckets hold.
  size_t bucketBytes() const { return kept_.bucket_count() * sizeof(void*); }
  // e's document for the caller, itself or a copy; e is the last read.
  documentPtr handOut(entry& e, const std::vector<std::string>* keys, const DocumentMap** members);

  uint64_t run_ = 0;
  std::unordered_map<std::string, entry, hashText, std::equal_to<>> kept_;
  size_t bytes_ = 0;                          // the held memory of the entries in kept_
  DocumentMap scratch_;                       // members of records not kept, refilled in the same nodes
  entry* last_ = nullptr;                     // the entry of the last read, when it was kept
  const DocumentMap* lastMembers_ = nullptr;  // the members the last read gave
  size_t decoded_ = 0;
};

}  // namespace ostrel::db::query
