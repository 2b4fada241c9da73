/*
 * Gives the record files access to the two databases of an open store and the shared steps for
 * reading, listing and deleting documents. ListAllDocs drives the paging: RunListPage runs the
 * query from the current token, the bodies are gathered, and NextPageToken moves the token on
 * until the listing ends. Database failures come back as results, whereas ReadTime throws and
 * leaves the conversion to its caller.
 */
#include "movrit/cfg/store_internal.h"

#include <time.h>

#include <cctype>
#include <chrono>

#include "base/json_text.h"
#include "nakku/utf8.h"
#include "ostrel/uid.h"

namespace movrit::cfg::internal {

namespace {

// A null database handle becomes an error here, before it could be dereferenced.
base::Result<ostrel::CollectionExPtr> CollectionOf(const ostrel::DatabasePtr& db, const char* name) {
  if (!db) return base::Fail(base::Error("configuration store is not open"));
  return db->Collection(name);
}

}  // namespace

base::Result<ostrel::CollectionExPtr> ConfigCollection(const Store& store, const char* name) {
  return CollectionOf(store.Internals().config_db, name);
}

base::Result<ostrel::CollectionExPtr> OpLogCollection(const Store& store) {
  return CollectionOf(store.Internals().oplog_db, kOpLog);
}

std::string NewID() {
  return ostrel::UID();
}

std::string TimeText(const ostrel::Time& t) {
  return ostrel::FormatRFC3339(t);
}

ostrel::Time NowLocal() {
  return ostrel::Time::NowLocal();
}

const Json* FindKey(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return &*it;
  // Reached only without an exact match, so beside both "name" and "Name" the key "Name" takes its
  // own member.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (nakku::AsciiEqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

void ReadTime(const Json& j, std::string_view key, ostrel::Time& out) {
  const Json* v = FindKey(j, key);
  if (v == nullptr || v->is_null()) return;
  if (!v->is_string()) throw nakku::MemberError(std::string(key), "an RFC 3339 date and time");
  auto t = ostrel::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) throw nakku::MemberError(std::string(key), "an RFC 3339 date and time (" + t.error().message() + ")");
  out = *t;
}

base::Result<ostrel::QueryResult> RunListPage(ostrel::Collection& c, const std::string& token) {
  auto q = c.Find();
  if (!token.empty()) {
    // The token goes in as an escaped JSON string: abc gives {"options":{"resumeAfter":"abc"}}.
    std::string options = "{\"options\":{\"resumeAfter\":";
    base::AppendJSONString(options, token, false);
    options += "}}";
    RETURN_IF_ERROR(q->ImportJSON(options));
  }
  return q->Run(Bg());
}

bool NextPageToken(ostrel::QueryResult& page, std::string& token) {
  // Moves the continuation out of the page, so call this once per page.
  std::string next = std::move(page.stats.Continuation);
  // A token that does not move on would page for ever.
  if (next.empty() || next == token) return false;
  token = std::move(next);
  return true;
}

base::Result<std::vector<Json>> ListAllDocs(ostrel::Collection& c) {
  std::vector<Json> out;
  std::string token;
  for (;;) {
    auto page = RunListPage(c, token);
    if (!page) {
      // "Not found" ends the listing with whatever was gathered so far, an empty list on the first
      // page.
      if (page.error().Is(ostrel::ErrNotFound)) return out;
      return base::Fail(page.error());
    }
    Json docs;
    RETURN_IF_ERROR(page->cursor->Export()->Decode(docs));
    if (docs.is_array()) {
      for (auto& d : docs) out.push_back(std::move(d));
    }
    if (!NextPageToken(*page, token)) return out;
  }
}

base::Status DeleteByID(const Store& store, const char* collection, const std::string& id) {
  ASSIGN_OR_RETURN(auto c, ConfigCollection(store, collection));
  return c->Delete(Bg(), id);
}

}  // namespace movrit::cfg::internal
