// What the record files of the store share: the state of an open store, the four record
// operation shapes (list all, get by id, save, delete by id) and the JSON field readers.
#pragma once

#include <atomic>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "movrit/cfg/store.h"
#include "nakku/json.h"
#include "nakku/utf8.h"
#include "ostrel/database.h"
#include "ostrel/errors.h"
#include "ostrel/time.h"
#include "scribbet/logger.h"

namespace movrit::cfg {
struct SrvConfig;
}

namespace movrit::cfg::internal {

using Json = nakku::Json;

// Collection names.
inline constexpr const char* kConfig = "Config";
inline constexpr const char* kAdmins = "Admins";
inline constexpr const char* kScripts = "Scripts";
inline constexpr const char* kAPIKeys = "APIKeys";
inline constexpr const char* kSecrets = "Secrets";
inline constexpr const char* kCronJobs = "CronJobs";
inline constexpr const char* kVFSConfigs = "VFSConfigs";
inline constexpr const char* kOpLog = "OpLog";

// Written by Store::Open before any other operation; read without a lock afterwards, but for
// the current settings, which are swapped whole.
struct State {
  std::string folder;
  scribbet::LoggerPtr logger;
  ostrel::DatabasePtr config_db;
  ostrel::DatabasePtr oplog_db;
  std::string entropy;
  std::atomic<std::shared_ptr<const SrvConfig>> settings;
};

inline base::ContextPtr Bg() {
  return base::Background();
}

// The handle of a collection of the configuration or the operation-log database.
base::Result<ostrel::CollectionExPtr> ConfigCollection(const Store& store, const char* name);
base::Result<ostrel::CollectionExPtr> OpLogCollection(const Store& store);

// A new document id.
std::string NewID();

// Time stamps of records: RFC 3339 with fractional seconds; the zero time is "never".
std::string TimeText(const ostrel::Time& t);
// Now, at the local zone's offset.
ostrel::Time NowLocal();

// The member key of object j, matched exactly or else without regard to ASCII case; null when
// absent.
const Json* FindKey(const Json& j, std::string_view key);
// Reads key into out when present and not null; out keeps its value otherwise. A value of the
// wrong type throws nakku::MemberError naming the member (the decoders below turn that into an
// error).
template <class T>
void ReadKey(const Json& j, std::string_view key, T& out) {
  if (const Json* v = FindKey(j, key); v != nullptr && !v->is_null()) nakku::ReadMemberValue(*v, key, out);
}
void ReadTime(const Json& j, std::string_view key, ostrel::Time& out);

// A record of a document body; a body that does not fit the record is an error.
template <class T>
base::Result<T> DecodeRecord(const Json& j) {
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("failed to decode record: {}", e.what()));
  }
}
// The JSON of a record.
template <class T>
base::Result<Json> EncodeRecord(const T& record) {
  try {
    return Json(record);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("failed to encode record: {}", e.what()));
  }
}

// One page of a listing of every document: the query without condition, resumed after token
// when one is given.
base::Result<ostrel::QueryResult> RunListPage(ostrel::Collection& c, const std::string& token);
// Moves token on to the page's continuation; false when the listing has ended.
bool NextPageToken(ostrel::QueryResult& page, std::string& token);

// Every document body of a collection in ascending id order, read in pages joined by
// continuation tokens so no default result limit cuts the list short.
base::Result<std::vector<Json>> ListAllDocs(ostrel::Collection& c);

// The records of a sequence of document bodies, in order.
template <class T, class Docs>
base::Result<std::vector<T>> DecodeRecords(const Docs& docs) {
  std::vector<T> out;
  out.reserve(docs.size());
  for (const Json& d : docs) {
    ASSIGN_OR_RETURN(T record, DecodeRecord<T>(d));
    out.push_back(std::move(record));
  }
  return out;
}

// The list shape: every record of a collection, in ascending id order.
template <class T>
base::Result<std::vector<T>> ListAll(ostrel::Collection& c) {
  ASSIGN_OR_RETURN(std::vector<Json> docs, ListAllDocs(c));
  return DecodeRecords<T>(docs);
}
template <class T>
base::Result<std::vector<T>> ListAll(const Store& store, const char* collection) {
  ASSIGN_OR_RETURN(auto c, ConfigCollection(store, collection));
  return ListAll<T>(*c);
}

// The get shape: the record of that id, or the database's "document not found" error.
template <class T>
base::Result<T> GetByID(const Store& store, const char* collection, const std::string& id) {
  ASSIGN_OR_RETURN(auto c, ConfigCollection(store, collection));
  Json body;
  RETURN_IF_ERROR(c->GetAndDecode(Bg(), id, body, nullptr));
  return DecodeRecord<T>(body);
}

// Upserts a record's JSON into a collection.
template <class T>
base::Status UpsertRecord(ostrel::Collection& c, const T& record) {
  ASSIGN_OR_RETURN(Json body, EncodeRecord(record));
  RETURN_IF_ERROR(c.Upsert(Bg(), body));
  return base::Ok();
}
template <class T>
base::Status UpsertRecord(const Store& store, const char* collection, const T& record) {
  ASSIGN_OR_RETURN(auto c, ConfigCollection(store, collection));
  return UpsertRecord(*c, record);
}

// The delete shape: an id that does not exist is no error.
base::Status DeleteByID(const Store& store, const char* collection, const std::string& id);

// The first record of list whose field equals name under Unicode case folding, or null.
template <class T>
const T* FirstWithNameFold(const std::vector<T>& list, std::string T::*field, std::string_view name) {
  for (const T& r : list) {
    if (nakku::EqualFold(r.*field, name)) return &r;
  }
  return nullptr;
}

}  // namespace movrit::cfg::internal
