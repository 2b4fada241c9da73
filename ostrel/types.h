// The small types of the database's public interface: enumerations, operator texts and
// plain records. Their numbers and texts are stored, compared and sent as they stand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/engine_interface.h"
#include "ostrel/time.h"
#include "ostrel/uid.h"

namespace ostrel {

// Group operators of a condition tree.
using LogicalOperator = std::string;
inline constexpr std::string_view LogicalAnd = "$and";
inline constexpr std::string_view LogicalOr = "$or";
inline constexpr std::string_view LogicalNot = "$not";

// Leaf operators of a condition; the query planner defines how each compares.
using ComparisonOperator = std::string;
inline constexpr std::string_view OpEq = "$eq";
inline constexpr std::string_view OpGt = "$gt";
inline constexpr std::string_view OpGte = "$gte";
inline constexpr std::string_view OpLt = "$lt";
inline constexpr std::string_view OpLte = "$lte";
inline constexpr std::string_view OpIn = "$in";
inline constexpr std::string_view OpExists = "$exists";
inline constexpr std::string_view OpBetween = "$between";
inline constexpr std::string_view OpContains = "$contains";
inline constexpr std::string_view OpStartsWith = "$starts_with";
inline constexpr std::string_view OpEndsWith = "$ends_with";
inline constexpr std::string_view OpHasSubstring = "$has_substring";

enum class SortOrder : int { Ascending = 0, Descending = 1 };

// How a write treats an existing or missing document.
enum class SetMode : int {
  Upsert = 0,  // write whether or not the id exists
  Insert = 1,  // fail with ErrAlreadyExists when it exists
  Update = 2,  // fail with ErrNotExists when it does not
};

// How the text arguments of GetMany are read.
enum class GetByCond : int {
  IDs = 0,
  Prefixes = 1,
  PrefixesReverse = 2,
  Range = 3,         // exactly two texts: from, to
  RangeReverse = 4,  // the same, walked in reverse
};

// How a collection is counted.
enum class CountMode : int {
  Estimated = 0,  // the live in-memory counter
  Fast = 1,       // count the stored document keys
  Exact = 2,      // read every document and skip expired ones
};

// The kind of a secondary index.
enum class IndexType : int { General = 0, Unique = 1, Text = 2 };

// "estimated", "fast", "exact"; "unknown" for any other value.
std::string_view String(CountMode m);
// "general", "unique", "text"; "unknown" for any other value.
std::string_view String(IndexType t);

// The stored metadata of a database.
struct DatabaseMeta {
  Time LastOpened;
  Time LastClosed;
  std::string DataLayoutVersion;
  Time Created;
};

// The value stored under a collection's key.
struct CollectionMeta {
  std::string Name;
  Time Created;
};

// One entry of ListCollectionsEx.
struct CollectionInfo {
  std::string Name;
  int64_t DocumentCount = 0;
};

// The "meta" member of every stored document.
struct DocumentMetadata {
  int64_t Timestamp = 0;   // Unix nanoseconds of the last write
  int64_t Expiration = 0;  // Unix nanoseconds of expiry; 0 for none (left out of JSON)
  std::string Extended;    // raw JSON of caller metadata; empty for none (left out of JSON)
  friend bool operator==(const DocumentMetadata&, const DocumentMetadata&) = default;
};

// One field of a compound index.
struct IndexField {
  std::string Field;
  SortOrder Order = SortOrder::Ascending;
  friend bool operator==(const IndexField&, const IndexField&) = default;
};

// An index as EnsureIndices is asked for it and ListAllIndices lists it: Field for a
// single-field index, Fields for a compound one.
struct IndexDescription {
  std::string Name;
  std::string Field;
  std::vector<IndexField> Fields;
  IndexType Type = IndexType::General;
  friend bool operator==(const IndexDescription&, const IndexDescription&) = default;
};

// Short description of a single-field index.
struct IndexMeta {
  std::string Name;
  std::string Field;
  IndexType Type = IndexType::General;
};

// One sort key of a query.
struct SortField {
  std::string Field;
  SortOrder Order = SortOrder::Ascending;
};

// Every document of a cursor in stored form with its id, in cursor order.
struct ExportedCursor {
  std::vector<std::string> Docs;
  std::vector<std::string> DocIDs;
};

struct CountBoundedResult {
  int64_t Count = 0;
  bool Partial = false;  // counting stopped at the limit
};

// Progress and result of a sweep of stale index entries.
struct SweepStats {
  int64_t Examined = 0;
  int64_t Deleted = 0;
  bool Done = false;
};

// Settings of a sweep of stale index entries.
struct SweepOptions {
  int BatchSize = 0;
  std::chrono::nanoseconds SleepBetweenBatches{0};
  bool Resume = false;
  bool DisableThrottle = false;
  std::function<void(const SweepStats&)> OnProgress;
};

// How the query finder will execute a query.
struct QueryPlanSummary {
  std::string Strategy;
  std::string IndexName;
  bool IndexSorted = false;
  std::string Explanation;
  std::vector<std::string> Warnings;
  bool Resumable = false;
  bool Residual = false;
  std::string Fallback;
};

// Returned with every query result.
struct FinderStats {
  std::chrono::nanoseconds QueryPlanningTime{0};
  std::chrono::nanoseconds QueryScanningTime{0};
  std::chrono::nanoseconds QueryExecutionTime{0};
  std::chrono::nanoseconds TotalTimeTaken{0};
  int64_t DocumentsScanned = 0;
  int64_t DocumentsReturned = 0;
  std::vector<std::string> PlanWarnings;
  bool Truncated = false;
  std::string TruncationReason;
  bool HasMore = false;
  int64_t RequestedLimit = 0;
  int64_t EffectiveLimit = 0;
  std::string Strategy;
  std::string IndexName;
  bool IndexSorted = false;
  std::string Continuation;  // resumes the query after its last result
};

}  // namespace ostrel
