/*
 * Converts the database's record types to and from JSON through to_json and from_json overloads,
 * which the JSON library finds by argument type, also for records nested in vectors. Writers build
 * a fresh object. Readers go mostly through Read, which leaves a field alone when its member is
 * missing or null, so decoding overlays the record passed in and does not reset it. Failures leave
 * as exceptions, either the library's own or std::invalid_argument for bad time or base64 text.
 */
#include "ostrel/records_json.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "base/base64.h"

namespace ostrel {

namespace {

// The integer of a JSON number. A float outside T's range is refused: the JSON library would
// convert it with a cast whose result is undefined.
template <typename T>
T IntegerOf(const Json& j) {
  // The bounds are powers of two because a double holds them exactly, while the largest int64_t
  // would round up to 2^63 and let that value through. For int the limit is 2147483648, so
  // 2147483647.5 passes and is cut to 2147483647. For unsigned types -0.5 passes and becomes 0.
  // NaN fails each comparison and is refused.
  if (j.is_number_float()) {
    const double d = j.get<double>();
    const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const bool in_range = std::is_signed_v<T> ? d >= -limit && d < limit : d > -1.0 && d < limit;
    if (!in_range) {
      // Throwing the library's own exception type lets a caller handle this like any other
      // conversion error from the library.
      throw Json::out_of_range::create(406, "number " + j.dump() + " is out of range of its integer field", &j);
    }
  }
  return j.get<T>();
}

// Reads a member when present; a missing member leaves the field as it is.
template <typename T>
void Read(const Json& j, const char* key, T& field) {
  // On a value that is not an object, find returns end, so the field is left alone there too.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // bool counts as an integral type but must skip the numeric path; get_to then accepts only true
  // or false for it. Enums, strings, times and vectors also take the second branch and use their
  // own from_json.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    field = IntegerOf<T>(*it);
  } else {
    it->get_to(field);
  }
}

// Durations are stored as whole nanosecond counts, so 1500000 is 1.5 ms. Starting ns from the
// current count makes a missing or null member write back the same duration.
void ReadNanos(const Json& j, const char* key, std::chrono::nanoseconds& field) {
  int64_t ns = field.count();
  Read(j, key, ns);
  field = std::chrono::nanoseconds(ns);
}

// The number is the stored form, so 4 becomes GetByCond::RangeReverse. Enumerator values must
// therefore stay fixed once records have been written.
template <typename E>
void EnumFromJson(const Json& j, E& v) {
  v = static_cast<E>(IntegerOf<int>(j));
}

// A from_json function returns nothing and cannot pass a Result on, so the decoder's error becomes
// an exception carrying its message.
std::string DecodeBase64(const std::string& text) {
  auto r = base::Base64StdDecode(text);
  if (!r) throw std::invalid_argument(r.error().message());
  return std::move(*r);
}

}  // namespace

void to_json(Json& j, const Time& t) {
  j = FormatRFC3339(t);
}
// t is assigned only after the text has parsed, so a bad time leaves it unchanged. A value that is
// not a string throws in get before parsing starts.
void from_json(const Json& j, Time& t) {
  auto r = ParseRFC3339(j.get<std::string>());
  if (!r) throw std::invalid_argument(r.error().message());
  t = *r;
}

void to_json(Json& j, SortOrder v) {
  j = static_cast<int>(v);
}
void from_json(const Json& j, SortOrder& v) {
  EnumFromJson(j, v);
}
void to_json(Json& j, SetMode v) {
  j = static_cast<int>(v);
}
void from_json(const Json& j, SetMode& v) {
  EnumFromJson(j, v);
}
void to_json(Json& j, GetByCond v) {
  j = static_cast<int>(v);
}
void from_json(const Json& j, GetByCond& v) {
  EnumFromJson(j, v);
}
void to_json(Json& j, CountMode v) {
  j = static_cast<int>(v);
}
void from_json(const Json& j, CountMode& v) {
  EnumFromJson(j, v);
}
void to_json(Json& j, IndexType v) {
  j = static_cast<int>(v);
}
void from_json(const Json& j, IndexType& v) {
  EnumFromJson(j, v);
}

void to_json(Json& j, const DatabaseMeta& v) {
  j = Json::object();
  j["lastOpened"] = v.LastOpened;
  j["lastClosed"] = v.LastClosed;
  j["dataLayoutVersion"] = v.DataLayoutVersion;
  j["created"] = v.Created;
}
// Fields are assigned one by one: if a later member throws, the earlier ones already hold their
// new values.
void from_json(const Json& j, DatabaseMeta& v) {
  Read(j, "lastOpened", v.LastOpened);
  Read(j, "lastClosed", v.LastClosed);
  Read(j, "dataLayoutVersion", v.DataLayoutVersion);
  Read(j, "created", v.Created);
}

void to_json(Json& j, const CollectionMeta& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["created"] = v.Created;
}
void from_json(const Json& j, CollectionMeta& v) {
  Read(j, "name", v.Name);
  Read(j, "created", v.Created);
}

void to_json(Json& j, const CollectionInfo& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["document_count"] = v.DocumentCount;
}
void from_json(const Json& j, CollectionInfo& v) {
  Read(j, "name", v.Name);
  Read(j, "document_count", v.DocumentCount);
}

void to_json(Json& j, const DocumentMetadata& v) {
  j = Json::object();
  j["ts"] = v.Timestamp;
  // A zero expiration is left out. Reading then leaves Expiration as it was, so the zero comes
  // back only if the target already held 0.
  if (v.Expiration != 0) j["exp"] = v.Expiration;
  // Text that is not JSON becomes a discarded value, which the encoder refuses. Throwing here
  // would leak the half-built object, as the library does not free it when a conversion throws.
  if (!v.Extended.empty()) j["ext"] = Json::parse(v.Extended, nullptr, /*allow_exceptions=*/false);
}
void from_json(const Json& j, DocumentMetadata& v) {
  Read(j, "ts", v.Timestamp);
  Read(j, "exp", v.Expiration);
  // Extended is kept as JSON text but nested as a real value, so { "a": 1 } comes back in compact
  // form as {"a":1}. This bypasses Read because ext may be of any JSON type, and a null is kept as
  // the text null.
  if (auto it = j.find("ext"); it != j.end()) v.Extended = it->dump();
}

void to_json(Json& j, const IndexField& v) {
  j = Json::object();
  j["field"] = v.Field;
  j["order"] = v.Order;
}
void from_json(const Json& j, IndexField& v) {
  Read(j, "field", v.Field);
  Read(j, "order", v.Order);
}

void to_json(Json& j, const IndexDescription& v) {
  j = Json::object();
  j["Name"] = v.Name;
  j["Field"] = v.Field;
  // An empty list is written as null, not []. Read skips null, so decoding into a record that
  // already has Fields keeps the old ones.
  j["Fields"] = v.Fields.empty() ? Json(nullptr) : Json(v.Fields);
  j["Type"] = v.Type;
}
void from_json(const Json& j, IndexDescription& v) {
  Read(j, "Name", v.Name);
  Read(j, "Field", v.Field);
  Read(j, "Fields", v.Fields);
  Read(j, "Type", v.Type);
}

void to_json(Json& j, const IndexMeta& v) {
  j = Json::object();
  j["name"] = v.Name;
  j["field"] = v.Field;
  j["type"] = v.Type;
}
void from_json(const Json& j, IndexMeta& v) {
  Read(j, "name", v.Name);
  Read(j, "field", v.Field);
  Read(j, "type", v.Type);
}

// Keys are matched by exact case: this record uses Field and Order, while IndexField uses field
// and order. Changing the case would make Read silently skip the member.
void to_json(Json& j, const SortField& v) {
  j = Json::object();
  j["Field"] = v.Field;
  j["Order"] = v.Order;
}
void from_json(const Json& j, SortField& v) {
  Read(j, "Field", v.Field);
  Read(j, "Order", v.Order);
}

void to_json(Json& j, const ExportedCursor& v) {
  j = Json::object();
  Json docs = Json::array();
  // Document bytes need not be valid UTF-8, which JSON strings require, so each is base64 encoded:
  // the bytes hi become aGk=. The ids are written as plain strings.
  for (const std::string& d : v.Docs) docs.push_back(base::Base64StdEncode(d));
  j["docs"] = v.Docs.empty() ? Json(nullptr) : docs;
  j["docIDs"] = v.DocIDs.empty() ? Json(nullptr) : Json(v.DocIDs);
}
void from_json(const Json& j, ExportedCursor& v) {
  // Read would copy the base64 text undecoded, so the array is walked here. An empty array clears
  // Docs, while null or a missing member keeps it. A null element becomes an empty document, which
  // holds its position in the list. If an element fails to decode, Docs is left with those before
  // it.
  if (auto it = j.find("docs"); it != j.end() && it->is_array()) {
    v.Docs.clear();
    for (const Json& d : *it)
      v.Docs.push_back(d.is_null() ? std::string() : DecodeBase64(d.get<std::string>()));
  }
  Read(j, "docIDs", v.DocIDs);
}

void to_json(Json& j, const CountBoundedResult& v) {
  j = Json::object();
  j["Count"] = v.Count;
  j["Partial"] = v.Partial;
}
void from_json(const Json& j, CountBoundedResult& v) {
  Read(j, "Count", v.Count);
  Read(j, "Partial", v.Partial);
}

void to_json(Json& j, const EngineStats& v) {
  j = Json::object();
  j["DiskSize"] = v.DiskSize;
  j["DocumentCount"] = v.DocumentCount;
  j["LastCompaction"] = v.LastCompaction;
  j["CompactionStatus"] = v.CompactionStatus;
}
void from_json(const Json& j, EngineStats& v) {
  Read(j, "DiskSize", v.DiskSize);
  Read(j, "DocumentCount", v.DocumentCount);
  Read(j, "LastCompaction", v.LastCompaction);
  Read(j, "CompactionStatus", v.CompactionStatus);
}

void to_json(Json& j, const SweepStats& v) {
  j = Json::object();
  j["Examined"] = v.Examined;
  j["Deleted"] = v.Deleted;
  j["Done"] = v.Done;
}
void from_json(const Json& j, SweepStats& v) {
  Read(j, "Examined", v.Examined);
  Read(j, "Deleted", v.Deleted);
  Read(j, "Done", v.Done);
}

void to_json(Json& j, const QueryPlanSummary& v) {
  j = Json::object();
  j["Strategy"] = v.Strategy;
  j["IndexName"] = v.IndexName;
  j["IndexSorted"] = v.IndexSorted;
  j["Explanation"] = v.Explanation;
  // Null stands for no warnings, as with the other lists here.
  j["Warnings"] = v.Warnings.empty() ? Json(nullptr) : Json(v.Warnings);
  j["Resumable"] = v.Resumable;
  j["Residual"] = v.Residual;
  j["Fallback"] = v.Fallback;
}
void from_json(const Json& j, QueryPlanSummary& v) {
  Read(j, "Strategy", v.Strategy);
  Read(j, "IndexName", v.IndexName);
  Read(j, "IndexSorted", v.IndexSorted);
  Read(j, "Explanation", v.Explanation);
  Read(j, "Warnings", v.Warnings);
  Read(j, "Resumable", v.Resumable);
  Read(j, "Residual", v.Residual);
  Read(j, "Fallback", v.Fallback);
}

void to_json(Json& j, const FinderStats& v) {
  j = Json::object();
  // count() gives the plain integer that ReadNanos expects back.
  j["QueryPlanningTime"] = v.QueryPlanningTime.count();
  j["QueryScanningTime"] = v.QueryScanningTime.count();
  j["QueryExecutionTime"] = v.QueryExecutionTime.count();
  j["TotalTimeTaken"] = v.TotalTimeTaken.count();
  j["DocumentsScanned"] = v.DocumentsScanned;
  j["DocumentsReturned"] = v.DocumentsReturned;
  j["PlanWarnings"] = v.PlanWarnings.empty() ? Json(nullptr) : Json(v.PlanWarnings);
  j["Truncated"] = v.Truncated;
  j["TruncationReason"] = v.TruncationReason;
  j["HasMore"] = v.HasMore;
  j["RequestedLimit"] = v.RequestedLimit;
  j["EffectiveLimit"] = v.EffectiveLimit;
  j["Strategy"] = v.Strategy;
  j["IndexName"] = v.IndexName;
  j["IndexSorted"] = v.IndexSorted;
  j["Continuation"] = v.Continuation;
}
// The four durations need ReadNanos because the JSON library has no conversion for chrono types;
// the counts and limits go through Read and its range check.
void from_json(const Json& j, FinderStats& v) {
  ReadNanos(j, "QueryPlanningTime", v.QueryPlanningTime);
  ReadNanos(j, "QueryScanningTime", v.QueryScanningTime);
  ReadNanos(j, "QueryExecutionTime", v.QueryExecutionTime);
  ReadNanos(j, "TotalTimeTaken", v.TotalTimeTaken);
  Read(j, "DocumentsScanned", v.DocumentsScanned);
  Read(j, "DocumentsReturned", v.DocumentsReturned);
  Read(j, "PlanWarnings", v.PlanWarnings);
  Read(j, "Truncated", v.Truncated);
  Read(j, "TruncationReason", v.TruncationReason);
  Read(j, "HasMore", v.HasMore);
  Read(j, "RequestedLimit", v.RequestedLimit);
  Read(j, "EffectiveLimit", v.EffectiveLimit);
  Read(j, "Strategy", v.Strategy);
  Read(j, "IndexName", v.IndexName);
  Read(j, "IndexSorted", v.IndexSorted);
  Read(j, "Continuation", v.Continuation);
}

}  // namespace ostrel
