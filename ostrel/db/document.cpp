#include "ostrel/db/document.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "ostrel/db/database_util.h"
#include "ostrel/value_json.h"

namespace ostrel::db {

namespace {

std::string_view KindName(JsonKind k) {
  switch (k) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return "bool";
    case JsonKind::Number:
      return "number";
    case JsonKind::String:
      return "string";
    case JsonKind::Object:
      return "object";
    case JsonKind::Array:
      return "array";
  }
  return "value";
}

// A JSON integer member into an int64, as a typed decoder reads it (null leaves it alone).
base::Status ReadInt64(const JsonMember& m, int64_t& out) {
  if (m.kind == JsonKind::Null) return base::Ok();
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(m.raw.data(), m.raw.data() + m.raw.size(), v);
  if (m.kind != JsonKind::Number || ec != std::errc() || ptr != m.raw.data() + m.raw.size()) {
    std::string what = m.kind == JsonKind::Number ? "number " + m.raw : std::string(KindName(m.kind));
    return base::Fail(
        base::Errorf("json: cannot unmarshal {} into field meta.{} of type int64", what, m.key));
  }
  out = v;
  return base::Ok();
}

// The stored record's members into meta and body.
base::Status DecodeRecord(std::string_view stored, DocumentMetadata& meta, std::string& body) {
  if (!IsValidJSON(stored)) return base::Fail(base::Error("invalid JSON"));
  std::size_t first = stored.find_first_not_of(" \t\r\n");
  if (stored[first] == 'n') return base::Ok();  // null decodes into nothing
  if (stored[first] != '{')
    return base::Fail(base::Error("json: cannot unmarshal a non-object into a document record"));
  ASSIGN_OR_RETURN(std::vector<JsonMember> members, ReadObjectMembers(stored));
  for (const JsonMember& m : members) {
    if (m.key == "meta") {
      if (m.kind == JsonKind::Null) continue;
      if (m.kind != JsonKind::Object) {
        return base::Fail(base::Errorf("json: cannot unmarshal {} into field meta", KindName(m.kind)));
      }
      RETURN_IF_ERROR(DecodeDocumentMetadata(m.raw, meta));
    } else if (m.key == "doc") {
      body = m.raw;
    }
  }
  return base::Ok();
}

// Eight ASCII digits at p as a number; false when any of them is not a digit. Works on the
// eight bytes at once (p[0] in the lowest byte): a time stamp has 19 digits, and reading them
// one at a time was a tenth of a scan's instructions.
bool ReadEightDigits(const char* p, uint64_t& out) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  // Every byte is 0x30..0x39: its high nibble is 3, and adding 6 does not carry out of it.
  if (((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) != 0x3333333333333333)
    return false;
  v -= 0x3030303030303030;
  v = v * 10 + (v >> 8);  // pairs of digits, in every other byte
  // Pairs to fours and fours to eight, both in one step of two multiplications.
  v = (((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32))) +
       (((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32)))) >>
      32;
  out = v;
  return true;
}

// Reads a signed decimal at pos; false when there is none or it is out of range. Up to 19
// digits (every time stamp in nanoseconds, and every int64) fit a uint64 and are read here,
// eight at a time while they last (std::from_chars took three times as long as a plain loop);
// more digits are out of range.
bool ReadDecimal(std::string_view s, size_t& pos, int64_t& out) {
  const bool negative = pos < s.size() && s[pos] == '-';
  size_t i = pos + (negative ? 1 : 0);
  const size_t first = i;
  uint64_t v = 0, eight = 0;
  while (i - first + 8 <= 19 && s.size() - i >= 8 && ReadEightDigits(s.data() + i, eight)) {
    v = v * 100000000 + eight;
    i += 8;
  }
  while (i < s.size() && i - first < 19 && s[i] >= '0' && s[i] <= '9')
    v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
  if (i == first || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (v > kMax + (negative ? 1 : 0)) return false;
  // Negated in unsigned arithmetic, so that INT64_MIN does not overflow.
  out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  pos = i;
  return true;
}

// Passes over the decimal at pos that ReadDecimal would read (the same digits, the same range)
// without converting it; false where ReadDecimal fails.
bool SkipDecimal(std::string_view s, size_t& pos) {
  const bool negative = pos < s.size() && s[pos] == '-';
  size_t i = pos + (negative ? 1 : 0);
  const size_t first = i;
  uint64_t v;
  while (i - first + 8 <= 19 && s.size() - i >= 8) {
    std::memcpy(&v, s.data() + i, 8);
    if (((v & 0xF0F0F0F0F0F0F0F0) | (((v + 0x0606060606060606) & 0xF0F0F0F0F0F0F0F0) >> 4)) != 0x3333333333333333)
      break;
    i += 8;
  }
  while (i < s.size() && i - first < 19 && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == first || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return false;
  // Nineteen digits may pass the int64 range: compared as text against its end.
  if (i - first == 19 && s.substr(first, 19) > (negative ? "9223372036854775808" : "9223372036854775807"))
    return false;
  pos = i;
  return true;
}

// Takes the literal at pos. The literal's length is a constant, so the comparison is inlined
// instead of a call to memcmp (three of them per record were a tenth of a scan's own time).
template <size_t N>
bool Eat(std::string_view s, size_t& pos, const char (&lit)[N]) {
  constexpr size_t n = N - 1;
  if (s.size() - pos < n || std::memcmp(s.data() + pos, lit, n) != 0) return false;
  pos += n;
  return true;
}

}  // namespace

bool ReadCanonicalRecord(std::string_view raw, DocumentMetadata& meta, std::string_view& body) {
  size_t pos = 0;
  if (!Eat(raw, pos, R"({"meta":{"ts":)") || !ReadDecimal(raw, pos, meta.Timestamp)) return false;
  if (Eat(raw, pos, R"(,"exp":)") && !ReadDecimal(raw, pos, meta.Expiration)) return false;
  if (!Eat(raw, pos, R"(},"doc":)") || raw.size() < pos + 3 || raw.back() != '}') return false;
  body = raw.substr(pos, raw.size() - pos - 1);
  return body.front() == '{' && body.back() == '}';
}

bool ScanCanonicalRecord(std::string_view raw, int64_t& expiration, std::string_view& body) {
  size_t pos = 0;
  expiration = 0;
  if (!Eat(raw, pos, R"({"meta":{"ts":)") || !SkipDecimal(raw, pos)) return false;
  if (Eat(raw, pos, R"(,"exp":)") && !ReadDecimal(raw, pos, expiration)) return false;
  if (!Eat(raw, pos, R"(},"doc":)") || raw.size() < pos + 3 || raw.back() != '}') return false;
  body = raw.substr(pos, raw.size() - pos - 1);
  return body.front() == '{' && body.back() == '}';
}

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Status DecodeDocumentMetadata(std::string_view meta_json, DocumentMetadata& meta) {
  ASSIGN_OR_RETURN(std::vector<JsonMember> members, ReadObjectMembers(meta_json));
  for (const JsonMember& m : members) {
    if (m.key == "ts") {
      RETURN_IF_ERROR(ReadInt64(m, meta.Timestamp));
    } else if (m.key == "exp") {
      RETURN_IF_ERROR(ReadInt64(m, meta.Expiration));
    } else if (m.key == "ext") {
      meta.Extended = m.raw;
    }
  }
  return base::Ok();
}

base::Status document::Decode(nakku::Json& target) const {
  ASSIGN_OR_RETURN(target, nakku::DecodeJSON(Doc));
  return base::Ok();
}

base::Status document::DecodeExtended(nakku::Json& target) const {
  ASSIGN_OR_RETURN(target, nakku::DecodeJSON(Meta.Extended));
  return base::Ok();
}

bool document::Expired() const {
  // Most documents never expire: no clock read for them.
  return Meta.Expiration > 0 && ExpiredAt(NowUnixNanos());
}

std::string document::Export() const {
  std::string out = "{\"meta\":{\"ts\":";
  out += std::to_string(Meta.Timestamp);
  if (Meta.Expiration != 0) {
    out += ",\"exp\":";
    out += std::to_string(Meta.Expiration);
  }
  if (!Meta.Extended.empty()) {
    auto ext = CompactJSON(Meta.Extended);
    if (!ext) return "";
    out += ",\"ext\":";
    out += *ext;
  }
  out += "},\"doc\":";
  if (Doc.empty()) {
    out += "null";
  } else {
    auto body = CompactJSON(Doc);
    if (!body) return "";
    out += *body;
  }
  out += '}';
  return out;
}

std::string document::ExportPretty() const {
  std::string compact = Export();
  if (compact.empty()) return "";
  auto pretty = IndentJSON(compact);
  return pretty ? std::move(*pretty) : std::string();
}

std::string document::ID() const {
  return GetJSONPath(Doc, "_id").Text();
}

std::string document::JSONPretty() const {
  auto pretty = IndentJSON(Doc);
  return pretty ? std::move(*pretty) : std::string();
}

std::string document::JSONStringOrEllipsis(int n) const {
  if (n < 0) n = 0;
  const std::size_t limit = static_cast<std::size_t>(n);
  if (Doc.size() < limit) return Doc;
  std::size_t cut = std::string_view(Doc).substr(0, limit).find_last_of(" .,:;-");
  if (cut == std::string_view::npos) cut = limit;
  return Doc.substr(0, cut) + "...";
}

DocumentMap document::Map() const {
  if (Doc.empty()) return {};
  auto v = DecodeValueJSON(Doc);
  if (!v) return {};
  if (const ostrel::Map* m = v->get_if<ostrel::Map>()) return *m;
  return {};
}

base::Status document::SetExtended(const nakku::Json& value) {
  auto text = nakku::EncodeJSON(value);
  if (!text) return base::Fail(wrapErr(text.error(), "failed to encode extended metadata"));
  Meta.Extended = std::move(*text);
  return base::Ok();
}

base::Status document::SetExtendedJSON(std::string_view raw) {
  if (!IsValidJSON(raw)) return base::Fail(NewError("invalid JSON"));
  Meta.Extended = std::string(raw);
  return base::Ok();
}

base::Result<documentPtr> NewDocumentFromRawBytes(std::string_view stored) {
  auto doc = std::make_shared<document>();
  if (auto st = DecodeRecord(stored, doc->Meta, doc->Doc); !st) {
    return base::Fail(wrapErr(st.error(), "failed to decode raw JSON into document"));
  }
  return doc;
}

base::Result<std::pair<documentPtr, DocumentMap>> newDocumentAndMapFromRawBytes(std::string_view stored) {
  JsonPathResult meta = GetJSONPath(stored, "meta");
  JsonPathResult body = GetJSONPath(stored, "doc");
  if (!body.exists) return base::Fail(NewError("missing document body"));
  auto doc = std::make_shared<document>();
  if (meta.exists && meta.kind != JsonKind::Null) {
    base::Status st = meta.kind == JsonKind::Object
                          ? DecodeDocumentMetadata(meta.raw, doc->Meta)
                          : base::Fail(base::Errorf("json: cannot unmarshal {} into document metadata",
                                                    KindName(meta.kind)));
    if (!st) return base::Fail(wrapErr(st.error(), "failed to decode raw JSON metadata"));
  }
  DocumentMap map;
  if (body.kind != JsonKind::Null) {
    auto decoded = DecodeMapJSON(body.raw);
    if (!decoded) return base::Fail(wrapErr(decoded.error(), "failed to decode raw JSON document body"));
    map = std::move(*decoded);
  }
  doc->Doc = body.raw;
  doc->mapCache = map;
  return std::make_pair(doc, std::move(map));
}

std::pair<std::string, bool> extractIDFromJSON(std::string_view json) {
  JsonPathResult id = GetJSONPath(json, "_id");
  if (!id.exists || id.kind != JsonKind::String || id.str.empty()) return {"", false};
  return {id.str, true};
}

base::Result<documentPtr> wrapInDoc(std::string_view json, std::chrono::nanoseconds ttl,
                                    bool fail_on_missing_id, const UIDGenerator& gen) {
  auto [id, ok] = extractIDFromJSON(json);
  std::string body(json);
  if (!ok) {
    if (fail_on_missing_id) return base::Fail(NewError("failed to extract _id field from JSON"));
    auto with_id = SetJSONPath(json, "_id", Value(gen ? gen() : UID()));
    if (!with_id) return base::Fail(wrapErr(with_id.error(), "failed to set _id field in JSON"));
    body = std::move(*with_id);
  }
  const int64_t now = NowUnixNanos();
  DocumentMetadata meta;
  meta.Timestamp = now;
  meta.Expiration = ttl.count() > 0 ? now + ttl.count() : 0;
  return std::make_shared<document>(std::move(meta), std::move(body));
}

base::Result<documentPtr> wrapJSONInDoc(std::string_view json, std::chrono::nanoseconds ttl,
                                        bool fail_on_missing_id, const UIDGenerator& gen) {
  if (!IsValidJSON(json)) return base::Fail(NewError("invalid JSON"));
  return wrapInDoc(json, ttl, fail_on_missing_id, gen);
}

}  // namespace ostrel::db
