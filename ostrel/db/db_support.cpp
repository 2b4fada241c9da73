#include "ostrel/db/db_support.h"

#include <shared_mutex>

#include <simdjson.h>

#include "nakku/json.h"
#include "ostrel/db/database.h"
#include "ostrel/set_options.h"
#include "ostrel/errors.h"
#include "ostrel/records_json.h"
#include "ostrel/value_json.h"

namespace ostrel::db {

std::string DocKey(std::string_view coll, std::string_view id) { return makeDocIdForEngine(coll, id); }
std::string CollDocPrefix(std::string_view coll) { return makeCollDocumentPrefixForEngine(coll); }
std::string CollMetaKey(std::string_view coll) { return makeCollMetaKeyForEngine(coll); }
std::string CollCounterKey(std::string_view coll) { return makeCollCounterKeyForEngine(coll); }
std::string MetadataKey() { return std::string(kMetadataKey); }
std::string TtlDataKey(int64_t expiry, std::string_view doc_key) { return makeTtlDataKeyForEngine(expiry, doc_key); }
std::string TtlMetaKey(std::string_view doc_key) { return makeTtlMetaKeyForEngine(doc_key); }
std::string ExtractDocumentID(std::string_view key) { return extractDocumentID(key); }
std::pair<std::string, std::string> TtlDueRange(int64_t now_ns) { return makeTtlDataKeyIteratorPrefixes(now_ns); }

int64_t NowUnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::pair<std::string, bool> ExtractIDFromJSON(std::string_view json) {
  // A quick path for the common shape: the body starts with a string "_id".
  thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string padded(json);
  auto doc = parser.iterate(padded);
  if (doc.error()) return {"", false};
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return {"", false};
  std::string_view id;
  auto field = obj.find_field_unordered("_id");
  if (field.error()) return {"", false};
  if (field.get_string().get(id) || id.empty()) return {"", false};
  return {std::string(id), true};
}

base::Result<std::string> SetIDInJSON(std::string_view json, std::string_view id) {
  ASSIGN_OR_RETURN(nakku::Json j, nakku::DecodeJSON(json));
  if (!j.is_object()) return base::Fail(NewError("document is not a JSON object"));
  j["_id"] = std::string(id);
  return nakku::EncodeJSON(j);
}

namespace {

bool ValidJSON(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(text);
  return !parser.parse(padded).error();
}

// The stored record {"meta":{...},"doc":{...}} in memory.
class StoredDocument final : public Document {
 public:
  StoredDocument(DocumentMetadata meta, std::string body) : meta_(std::move(meta)), body_(std::move(body)) {}

  base::Status Decode(nakku::Json& target) const override {
    ASSIGN_OR_RETURN(target, nakku::DecodeJSON(body_));
    return base::Ok();
  }
  base::Status DecodeExtended(nakku::Json& target) const override {
    ASSIGN_OR_RETURN(target, nakku::DecodeJSON(meta_.Extended));
    return base::Ok();
  }
  bool Expired() const override { return meta_.Expiration > 0 && meta_.Expiration < NowUnixNanos(); }
  std::string Export() const override {
    std::string out = "{\"meta\":";
    auto meta = nakku::EncodeJSON(meta_);
    if (!meta) return {};
    out += *meta;
    out += ",\"doc\":";
    out += body_;
    out += "}";
    return out;
  }
  std::string ExportPretty() const override {
    auto j = nakku::DecodeJSON(Export());
    return j ? j->dump(2) : std::string();
  }
  std::string ExtendedMetadata() const override { return meta_.Extended; }
  std::string ID() const override {
    auto j = nakku::DecodeJSON(body_);
    if (!j || !j->is_object() || !j->contains("_id")) return {};
    const auto& v = (*j)["_id"];
    return v.is_string() ? v.get<std::string>() : v.dump();
  }
  const std::string& JSON() const override { return body_; }
  std::string JSONPretty() const override {
    auto j = nakku::DecodeJSON(body_);
    return j ? j->dump(2) : std::string();
  }
  std::string JSONString() const override { return body_; }
  std::string JSONStringOrEllipsis(int n) const override {
    if (n < 0 || body_.size() < static_cast<size_t>(n)) return body_;
    size_t cut = body_.substr(0, static_cast<size_t>(n)).find_last_of(" .,:;-");
    if (cut == std::string::npos) cut = static_cast<size_t>(n);
    return body_.substr(0, cut) + "...";
  }
  DocumentMap Map() const override {
    auto m = DecodeMapJSON(body_);
    return m ? std::move(*m) : DocumentMap{};
  }
  DocumentMetadata Metadata() const override { return meta_; }
  void ReTimestamp() override { meta_.Timestamp = NowUnixNanos(); }
  void ReplaceJSON(std::string body) override { body_ = std::move(body); }
  void ReplaceMetadata(DocumentMetadata meta) override { meta_ = std::move(meta); }
  base::Status SetExtended(const nakku::Json& value) override {
    auto text = nakku::EncodeJSON(value);
    if (!text) return base::Fail(WrapError(text.error(), "failed to encode extended metadata"));
    meta_.Extended = std::move(*text);
    return base::Ok();
  }
  base::Status SetExtendedJSON(std::string_view raw) override {
    if (!ValidJSON(raw)) return base::Fail(NewError("invalid JSON"));
    meta_.Extended = std::string(raw);
    return base::Ok();
  }

 private:
  DocumentMetadata meta_;
  std::string body_;
};

}  // namespace

base::Result<DocumentPtr> DecodeStoredDocument(std::string_view raw) {
  thread_local simdjson::ondemand::parser parser;
  simdjson::padded_string padded(raw);
  DocumentMetadata meta;
  std::string body;
  bool have_body = false;
  auto fail = [](std::string what) {
    return base::Fail(WrapError(base::Error(std::move(what)), "failed to decode raw JSON into document"));
  };
  simdjson::ondemand::document doc;
  if (parser.iterate(padded).get(doc)) return fail("invalid JSON");
  simdjson::ondemand::object obj;
  if (doc.get_object().get(obj)) return fail("record is not an object");
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return fail("invalid member name");
    if (key == "doc") {
      std::string_view text;
      if (simdjson::to_json_string(field.value()).get(text)) return fail("invalid body");
      body.assign(text);
      while (!body.empty() && (body.back() == ' ' || body.back() == '\n' || body.back() == '\t' || body.back() == '\r')) body.pop_back();
      have_body = true;
    } else if (key == "meta") {
      simdjson::ondemand::object m;
      if (field.value().get_object().get(m)) return fail("invalid metadata");
      for (auto mf : m) {
        std::string_view mk;
        if (mf.unescaped_key().get(mk)) return fail("invalid metadata");
        if (mk == "ts") {
          if (mf.value().get_int64().get(meta.Timestamp)) return fail("invalid ts");
        } else if (mk == "exp") {
          if (mf.value().get_int64().get(meta.Expiration)) return fail("invalid exp");
        } else if (mk == "ext") {
          std::string_view text;
          if (simdjson::to_json_string(mf.value()).get(text)) return fail("invalid ext");
          meta.Extended.assign(text);
          while (!meta.Extended.empty() && meta.Extended.back() == ' ') meta.Extended.pop_back();
        }
      }
    }
  }
  if (!have_body) return fail("missing document body");
  return DocumentPtr(std::make_shared<StoredDocument>(std::move(meta), std::move(body)));
}

base::Result<DocumentPtr> WrapJSONInDoc(std::string_view json, std::chrono::nanoseconds ttl, bool fail_on_missing_id,
                                        const UIDGenerator& gen) {
  if (!ValidJSON(json)) return base::Fail(NewError("invalid JSON"));
  std::string body(json);
  auto [id, ok] = ExtractIDFromJSON(body);
  if (!ok) {
    if (fail_on_missing_id) return base::Fail(NewError("failed to extract _id field from JSON"));
    auto edited = SetIDInJSON(body, gen());
    if (!edited) return base::Fail(WrapError(edited.error(), "failed to set _id field in JSON"));
    body = std::move(*edited);
  }
  DocumentMetadata meta;
  meta.Timestamp = NowUnixNanos();
  if (ttl.count() > 0) meta.Expiration = meta.Timestamp + ttl.count();
  return DocumentPtr(std::make_shared<StoredDocument>(std::move(meta), std::move(body)));
}

namespace {
class SetOptionsImpl final : public SetOptions {
 public:
  std::string ExtMeta() const override {
    std::shared_lock lk(mu_);
    return ext_;
  }
  bool IsInsert() const override { return Mode() == SetMode::Insert; }
  SetMode Mode() const override {
    std::shared_lock lk(mu_);
    return mode_;
  }
  std::chrono::nanoseconds TTL() const override {
    std::shared_lock lk(mu_);
    return ttl_;
  }
  SetOptions& WithExtMeta(const nakku::Json& value) override {
    std::string text;
    if (!value.is_null()) {
      auto t = nakku::EncodeJSON(value);
      if (!t) return *this;
      text = std::move(*t);
    }
    std::unique_lock lk(mu_);
    ext_ = std::move(text);
    return *this;
  }
  SetOptions& WithExtMetaJSON(std::string raw) override {
    std::unique_lock lk(mu_);
    ext_ = std::move(raw);
    return *this;
  }
  SetOptions& WithMode(SetMode mode) override {
    std::unique_lock lk(mu_);
    mode_ = mode;
    return *this;
  }
  SetOptions& WithTTL(std::chrono::nanoseconds ttl) override {
    std::unique_lock lk(mu_);
    ttl_ = ttl;
    return *this;
  }

 private:
  mutable std::shared_mutex mu_;
  std::chrono::nanoseconds ttl_{0};
  SetMode mode_ = SetMode::Upsert;
  std::string ext_;
};
}  // namespace

SetOptionsPtr SetOpt() { return std::make_shared<SetOptionsImpl>(); }

}  // namespace ostrel::db
