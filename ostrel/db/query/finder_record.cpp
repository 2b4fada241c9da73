#include "ostrel/db/query/finder_record.h"

#include <simdjson.h>

#include <algorithm>

#include "ostrel/db/query/record_scan.h"
#include "ostrel/value_json.h"

namespace ostrel::db::query {
namespace {

// A padded copy in a reused buffer: the on-demand parser reads a little past the end.
simdjson::padded_string_view Padded(std::string_view text, std::string& buf) {
  buf.assign(text);
  buf.reserve(text.size() + simdjson::SIMDJSON_PADDING);
  return simdjson::padded_string_view(buf.data(), text.size(), buf.capacity());
}

// A member's name: its text where it stands when it holds no escape (almost every name), else
// unescaped into the parser's buffer.
template <typename Field>  // a field, or the parser's result holding one
bool KeyOf(Field& f, std::string_view& out) {
  simdjson::ondemand::raw_json_string rk;
  if (f.key().get(rk)) return false;
  const char* p = rk.raw();
  const char* q = p;
  while (*q != '"' && *q != '\\') ++q;
  if (*q == '"') {
    out = std::string_view(p, static_cast<size_t>(q - p));
    return true;
  }
  return !f.unescaped_key().get(out);
}

// The text of a value as it stands in the input, without trailing blanks.
bool RawOf(simdjson::ondemand::value& v, std::string_view& raw) {
  simdjson::ondemand::json_type t;
  if (v.type().get(t)) return false;
  if (t == simdjson::ondemand::json_type::object) {
    simdjson::ondemand::object o;
    if (v.get_object().get(o) || o.raw_json().get(raw)) return false;
  } else if (t == simdjson::ondemand::json_type::array) {
    simdjson::ondemand::array a;
    if (v.get_array().get(a) || a.raw_json().get(raw)) return false;
  } else {
    raw = v.raw_json_token();
  }
  while (!raw.empty() &&
         (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\t' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  return true;
}

base::Result<DocumentMap> bodyMapOf(simdjson::padded_string_view body, const std::vector<std::string>& keys);
base::Status decodeMember(simdjson::ondemand::value& v, Value& val);

}  // namespace

namespace {

// As readStoredRecord; with keys, *map gets the body's named members. Records in the plain
// shape the database writes take the quick reader; the rest the general one. With owned, the
// record's text is taken as the body's buffer.
base::Result<documentPtr> readRecord(std::string_view stored, std::string* owned,
                                     const std::vector<std::string>* keys = nullptr,
                                     DocumentMap* map = nullptr) {
  auto doc = std::make_shared<document>();
  std::string_view body;
  if (quickReadRecord(stored, keys, *doc, map, &body)) {
    if (owned) {
      const size_t from = static_cast<size_t>(body.data() - owned->data());
      owned->resize(from + body.size());
      owned->erase(0, from);
      doc->Doc = std::move(*owned);
    } else {
      doc->Doc.assign(body);
    }
    return doc;
  }
  ASSIGN_OR_RETURN(doc, NewDocumentFromRawBytes(stored));
  if (keys) {
    ASSIGN_OR_RETURN(*map, partialBodyMap(doc->Doc, *keys));
  }
  return doc;
}

}  // namespace

base::Result<documentPtr> readStoredRecord(std::string_view stored) {
  return readRecord(stored, nullptr);
}

base::Result<documentPtr> readStoredRecord(std::string_view stored, const std::vector<std::string>& keys,
                                           DocumentMap& map) {
  return readRecord(stored, nullptr, &keys, &map);
}

base::Result<documentPtr> readStoredRecord(std::string&& stored) {
  return readRecord(stored, &stored);
}

base::Result<documentPtr> readStoredRecord(std::string&& stored, const std::vector<std::string>& keys,
                                           DocumentMap& map) {
  return readRecord(stored, &stored, &keys, &map);
}

namespace {

// One member's value: scalars directly; objects and arrays through the general decoder.
base::Status decodeMember(simdjson::ondemand::value& v, Value& val) {
  simdjson::ondemand::json_type t;
  if (v.type().get(t)) return base::Fail(base::Error("invalid JSON object"));
  bool done = true;
  switch (t) {
    case simdjson::ondemand::json_type::number: {
      double d = 0;
      done = !v.get_double().get(d);
      if (done) val = Value(d);
      break;
    }
    case simdjson::ondemand::json_type::string: {
      std::string_view sv;
      done = !v.get_string().get(sv);
      if (done) val = Value(std::string(sv));
      break;
    }
    case simdjson::ondemand::json_type::boolean: {
      bool b = false;
      done = !v.get_bool().get(b);
      if (done) val = Value(b);
      break;
    }
    case simdjson::ondemand::json_type::null:
      done = v.is_null();
      break;
    default:
      done = false;
  }
  if (!done) {
    std::string_view raw;
    if (!RawOf(v, raw)) return base::Fail(base::Error("invalid JSON object"));
    ASSIGN_OR_RETURN(val, DecodeValueJSON(raw));
  }
  return base::Ok();
}

base::Result<DocumentMap> bodyMapOf(simdjson::padded_string_view body, const std::vector<std::string>& keys) {
  thread_local simdjson::ondemand::parser parser;
  DocumentMap out;
  simdjson::ondemand::document d;
  simdjson::ondemand::object obj;
  if (parser.iterate(body).get(d) || d.get_object().get(obj)) {
    return base::Fail(base::Error("JSON text is not an object"));
  }
  for (auto field : obj) {
    std::string_view key;
    simdjson::ondemand::value v;
    if (!KeyOf(field, key) || field.value().get(v)) return base::Fail(base::Error("invalid JSON object"));
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    Value val;
    if (auto st = decodeMember(v, val); !st) return base::Fail(st.error());
    out.insert_or_assign(std::string(key), std::move(val));
  }
  return out;
}

}  // namespace

base::Result<DocumentMap> partialBodyMap(std::string_view body, const std::vector<std::string>& keys) {
  thread_local std::string buf;
  return bodyMapOf(Padded(body, buf), keys);
}

}  // namespace ostrel::db::query
