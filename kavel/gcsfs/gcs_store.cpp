/*
 * Carries out object store operations as HTTP requests to the JSON API of Google Cloud Storage.
 * The methods build a request and pass it to Send, which adds the bearer token from Token and,
 * where asked, the headers of a customer-supplied encryption key. Refused answers mostly become
 * errors through Fail, and object metadata is read by InfoOf for both Head and List. Copy and
 * Upload may take several requests, each relying on the answer before it: a rewrite token in one,
 * a session address and a running offset in the other. The cached token is the state that calls
 * share, and a mutex guards it.
 */
#include "kavel/gcsfs/gcs_store.h"

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "kavel/kavel/errors.h"
#include "kavel/objstore/settings.h"
#include "kavel/objstore/wire.h"
#include "nakku/cloudsign/uri_encode.h"

namespace kavel::gcsfs {

using nakku::cloudsign::UriEncode;
using objstore::HttpRequest;
using objstore::HttpResponse;
using objstore::ObjectInfo;

namespace {

constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";

base::Error Fail(std::string_view op, const HttpResponse& r) {
  // Comes before the body is read, so a missing object gives the same error value whatever the
  // operation.
  if (r.status == 404) return ErrNotExist;
  // With exceptions off, a body that isn't JSON parses to a discarded value, which is no object.
  // The error then has an empty message but still names the status.
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  std::string message;
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object() &&
      doc["error"].contains("message"))
    message = doc["error"]["message"].is_string() ? doc["error"]["message"].get<std::string>() : "";
  return base::Errorf("gcs: {}: {} (status {})", op, message, r.status);
}

// A field that is absent or of another type leaves the default in place, so a sparse answer is no
// error.
ObjectInfo InfoOf(const nlohmann::json& o) {
  ObjectInfo info;
  int64_t n = 0;
  // The API sends the size as a decimal string, so "1024" has to be parsed; a JSON number here
  // would be passed over.
  if (o.contains("size") && o["size"].is_string() && objstore::ParseDecimal(o["size"].get<std::string>(), n))
    info.size = n;
  if (o.contains("updated") && o["updated"].is_string())
    info.mtime = objstore::ParseISOTime(o["updated"].get<std::string>());
  if (o.contains("contentType") && o["contentType"].is_string())
    info.content_type = o["contentType"].get<std::string>();
  if (o.contains("metadata") && o["metadata"].is_object())
    for (auto it = o["metadata"].begin(); it != o["metadata"].end(); ++it)
      if (it->is_string()) info.metadata[it.key()] = it->get<std::string>();
  return info;
}

}  // namespace

GCSStore::GCSStore(const GCSSettings& s, std::string endpoint,
                   std::optional<nakku::cloudsign::ServiceAccountKey> key)
    : s_(s), endpoint_(std::move(endpoint)), key_(std::move(key)) {}

std::string GCSStore::Url(const std::string& remote_path) const {
  // Joined without a separator, so remote_path must bring its own leading slash.
  return "gs://" + s_.bucket + remote_path;
}

// One of three marks is enough: a trailing slash, the content type, or the metadata flag with
// exactly the value "true". PutDirMarker sets the last two, so its markers are recognised even
// when their key has no slash at the end.
bool GCSStore::IsDirObject(const std::string& key, const ObjectInfo& info) const {
  if (!key.empty() && key.back() == '/') return true;
  if (info.content_type == "application/x-directory") return true;
  auto it = info.metadata.find("vfs_isfolder");
  return it != info.metadata.end() && it->second == "true";
}

std::string GCSStore::ObjectUrl(const std::string& key) const {
  // The API takes the object name as one path segment, so slashes within the key have to leave
  // UriEncode escaped.
  return endpoint_ + "/storage/v1/b/" + UriEncode(s_.bucket) + "/o/" + UriEncode(key);
}

base::Result<std::string> GCSStore::Token(const base::ContextPtr& ctx) {
  // Without a key the empty string tells Send to leave out the Authorization header.
  if (!key_) return std::string();
  // Held across the request below, so callers that find the token expired wait for one refresh
  // instead of each starting their own.
  std::lock_guard lock(token_mu_);
  if (!token_.empty() && std::chrono::steady_clock::now() < token_expiry_) return token_;
  // The assertion carries wall-clock time because the token server checks it. The expiry is kept
  // on the steady clock, so setting the system time doesn't disturb the cache.
  ASSIGN_OR_RETURN(std::string assertion, nakku::cloudsign::ServiceAccountAssertion(
                                              *key_, kScope, std::chrono::system_clock::now()));
  HttpRequest req{.method = "POST", .url = key_->token_uri};
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = nakku::cloudsign::TokenRequestBody(assertion);
  ASSIGN_OR_RETURN(HttpResponse r, objstore::HttpDo(ctx, req));
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  // Leaves before the cache is touched, so a refused refresh is tried again by the next call.
  if (!r.ok() || !doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string())
    return base::Fail(base::Errorf("gcs: token request refused (status {})", r.status));
  token_ = doc["access_token"].get<std::string>();
  // An answer without an integer lifetime is taken to last an hour.
  const int64_t ttl = doc.contains("expires_in") && doc["expires_in"].is_number_integer()
                          ? doc["expires_in"].get<int64_t>()
                          : 3600;
  // Renews a minute early so that a token doesn't run out on its way: 3600 gives 3540 seconds. The
  // lower bound covers short lifetimes, where 30 would give -30 and becomes 1.
  token_expiry_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(ttl - 60, 1));
  return token_;
}

base::Result<HttpResponse> GCSStore::Send(const base::ContextPtr& ctx, HttpRequest req, bool csek,
                                          Writer* sink) {
  ASSIGN_OR_RETURN(std::string token, Token(ctx));
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  // AES256 takes a key of 32 bytes, and an empty enc_key means no such headers. Callers ask for
  // them when object content is written, read or copied, and not for metadata, listing or
  // deletion.
  if (csek && s_.enc_key.size() == 32) {
    req.headers.emplace_back("x-goog-encryption-algorithm", "AES256");
    req.headers.emplace_back("x-goog-encryption-key", base::Base64StdEncode(s_.enc_key));
    // The hash is taken over the raw key, not over its Base64 form.
    req.headers.emplace_back("x-goog-encryption-key-sha256",
                             base::Base64StdEncode(objstore::Sha256Raw(s_.enc_key)));
  }
  return objstore::HttpDo(ctx, req, sink);
}

base::Result<ObjectInfo> GCSStore::Head(const base::ContextPtr& ctx, const std::string& key) {
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, {.url = ObjectUrl(key)}, false));
  if (!r.ok()) return base::Fail(Fail("Attrs", r));
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (!doc.is_object()) return base::Fail(base::Error("gcs: Attrs: the answer is not JSON"));
  return InfoOf(doc);
}

base::Result<objstore::ListPage> GCSStore::List(const base::ContextPtr& ctx, const std::string& prefix,
                                                bool delimited, int max_keys, const std::string& token) {
  std::string url =
      endpoint_ + "/storage/v1/b/" + UriEncode(s_.bucket) + "/o?maxResults=" + std::to_string(max_keys);
  if (!prefix.empty()) url += "&prefix=" + UriEncode(prefix);
  // The delimiter is an escaped slash. With prefix "d/", the keys "d/a" and "d/s/x" come back as
  // the item "d/a" and the prefix "d/s/".
  if (delimited) url += "&delimiter=%2F";
  if (!token.empty()) url += "&pageToken=" + UriEncode(token);
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, {.url = url}, false));
  if (!r.ok()) return base::Fail(Fail("Objects", r));
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (!doc.is_object()) return base::Fail(base::Error("gcs: Objects: the answer is not JSON"));
  objstore::ListPage page;
  // An empty result may lack this field altogether, which gives an empty page and no error.
  if (doc.contains("items") && doc["items"].is_array())
    for (const auto& o : doc["items"])
      if (o.contains("name") && o["name"].is_string())
        page.items.push_back({o["name"].get<std::string>(), false, InfoOf(o)});
  // Prefixes are added after the objects, marked true and without metadata, so the page as a whole
  // isn't sorted by name.
  if (doc.contains("prefixes") && doc["prefixes"].is_array())
    for (const auto& p : doc["prefixes"])
      if (p.is_string()) page.items.push_back({p.get<std::string>(), true, {}});
  // An empty next marks the last page. A page may hold fewer than max_keys entries and still have
  // a successor, so callers must go by the token and not by the count.
  if (doc.contains("nextPageToken") && doc["nextPageToken"].is_string())
    page.next = doc["nextPageToken"].get<std::string>();
  return page;
}

base::Status GCSStore::Delete(const base::ContextPtr& ctx, const std::string& key) {
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, {.method = "DELETE", .url = ObjectUrl(key)}, false));
  if (!r.ok()) return base::Fail(Fail("Delete", r));
  return base::Ok();
}

base::Status GCSStore::PutDirMarker(const base::ContextPtr& ctx, const std::string& key) {
  const std::string boundary = "movrit-marker-boundary";
  nlohmann::json meta = {
      {"name", key}, {"contentType", "application/x-directory"}, {"metadata", {{"vfs_isfolder", "true"}}}};
  HttpRequest req{
      .method = "POST",
      .url = endpoint_ + "/upload/storage/v1/b/" + UriEncode(s_.bucket) + "/o?uploadType=multipart"};
  req.headers = {{"Content-Type", "multipart/related; boundary=" + boundary}};
  // The metadata part must come before the content part. After the second part's header, one line
  // break ends the header line, one makes the blank line and the third belongs to the closing
  // boundary, so the object has 0 bytes.
  req.body = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + meta.dump() +
             "\r\n--" + boundary + "\r\nContent-Type: application/x-directory\r\n\r\n\r\n--" + boundary +
             "--\r\n";
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(req), true));
  if (!r.ok()) return base::Fail(Fail("Upload", r));
  return base::Ok();
}

// Lets the server copy the data in one or more rounds, so no content passes through this process.
// The empty JSON body makes the new object take over the source's metadata, which is why the
// ObjectInfo isn't needed.
base::Status GCSStore::Copy(const base::ContextPtr& ctx, const std::string& src, const std::string& dst,
                            const ObjectInfo&) {
  std::string rewrite_token;
  for (;;) {
    std::string url = ObjectUrl(src) + "/rewriteTo/b/" + UriEncode(s_.bucket) + "/o/" + UriEncode(dst);
    // Continues the rewrite begun in an earlier round; without the token the server would start
    // from the beginning.
    if (!rewrite_token.empty()) url += "?rewriteToken=" + UriEncode(rewrite_token);
    HttpRequest req{.method = "POST", .url = url};
    req.headers = {{"Content-Type", "application/json"}};
    // These headers open the source. The ones Send adds encrypt the target, so the same key
    // travels twice.
    if (s_.enc_key.size() == 32) {
      req.headers.emplace_back("x-goog-copy-source-encryption-algorithm", "AES256");
      req.headers.emplace_back("x-goog-copy-source-encryption-key", base::Base64StdEncode(s_.enc_key));
      req.headers.emplace_back("x-goog-copy-source-encryption-key-sha256",
                               base::Base64StdEncode(objstore::Sha256Raw(s_.enc_key)));
    }
    req.body = "{}";
    ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(req), true));
    if (!r.ok()) return base::Fail(Fail("CopyObject", r));
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    if (!doc.is_object()) return base::Fail(base::Error("gcs: CopyObject: the answer is not JSON"));
    if (doc.value("done", false)) return base::Ok();
    rewrite_token = doc.value("rewriteToken", "");
    // Going round again without a token would restart the copy each time and might never end.
    if (rewrite_token.empty())
      return base::Fail(base::Error("gcs: CopyObject: unfinished rewrite without a token"));
  }
}

base::Status GCSStore::Download(const base::ContextPtr& ctx, const std::string& key, int64_t offset,
                                Writer& out, int64_t& bytes) {
  // Without alt=media the same address answers with the object's metadata instead of its bytes.
  HttpRequest req{.url = ObjectUrl(key) + "?alt=media"};
  // An open-ended range: offset 100 sends "bytes=100-". At 0 the header is left out and the whole
  // object comes back.
  if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  objstore::CountingWriter sink(out, bytes);
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(req), true, &sink));
  if (!r.ok()) return base::Fail(Fail("NewReader", r));
  return base::Ok();
}

base::Status GCSStore::Upload(const base::ContextPtr& ctx, const std::string& key,
                              const std::string& content_type, Reader& body, int64_t& bytes) {
  const std::string base = endpoint_ + "/upload/storage/v1/b/" + UriEncode(s_.bucket) + "/o";
  std::string chunk;
  // The first chunk decides the way. With 8 MiB chunks, a body of 3 MiB ends here and goes in one
  // request, while 20 MiB goes through a session as 8, 8 and 4.
  ASSIGN_OR_RETURN(bool ended, objstore::FillPart(body, chunk, size_t(chunk_size)));
  if (ended) {
    HttpRequest req{.method = "POST", .url = base + "?uploadType=media&name=" + UriEncode(key)};
    req.headers = {{"Content-Type", content_type.empty() ? "application/octet-stream" : content_type}};
    // Taken before the move below, after which the size of chunk can't be relied on.
    const int64_t n = int64_t(chunk.size());
    req.body = std::move(chunk);
    ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(req), true));
    if (!r.ok()) return base::Fail(Fail("writer.Close", r));
    bytes = n;
    return base::Ok();
  }
  // A resumable session: the object appears only with the last chunk.
  nlohmann::json meta = {{"name", key}};
  if (!content_type.empty()) meta["contentType"] = content_type;
  HttpRequest start{.method = "POST", .url = base + "?uploadType=resumable"};
  start.headers = {{"Content-Type", "application/json; charset=UTF-8"}};
  start.body = meta.dump();
  ASSIGN_OR_RETURN(HttpResponse sr, Send(ctx, std::move(start), true));
  // The address of the session; the chunks and the cancelling request go there and not to the
  // bucket.
  const std::string session = sr.Header("location");
  if (!sr.ok() || session.empty()) return base::Fail(Fail("NewWriter", sr));
  auto cancel_session = [&] {
    // Uses a context of its own, since ctx may already be cancelled when this runs and would stop
    // the request. The result is dropped so that the first error is the one reported.
    auto [c, done] = base::Context::WithTimeout(base::Background(), std::chrono::seconds(30));
    (void)Send(c, {.method = "DELETE", .url = session}, false);
    done();
  };
  int64_t offset = 0;
  for (;;) {
    const int64_t n = int64_t(chunk.size());
    HttpRequest put{.method = "PUT", .url = session};
    const std::string total = ended ? std::to_string(offset + n) : "*";
    // A body that ends right on a chunk border can leave an empty last chunk. A normal range would
    // then end before it starts, so only the total is sent.
    put.headers = {{"Content-Range", n == 0 ? "bytes */" + total
                                            : "bytes " + std::to_string(offset) + "-" +
                                                  std::to_string(offset + n - 1) + "/" + total}};
    put.body = std::move(chunk);
    auto r = Send(ctx, std::move(put), true);
    // Status 308 is how the server asks for more chunks, so it counts as success here.
    if (!r || !(r->ok() || r->status == 308)) {
      cancel_session();
      return base::Fail(r ? Fail("writer.Close", *r) : r.error());
    }
    offset += n;
    bytes = offset;
    if (ended) {
      // A 308 to the last chunk means the server still waits for data, so the object doesn't exist
      // yet.
      if (!r->ok()) return base::Fail(base::Error("gcs: upload: the last chunk did not finish the object"));
      return base::Ok();
    }
    // The string was moved from above; this gives it a known state before it is filled again.
    chunk.clear();
    auto got = objstore::FillPart(body, chunk, size_t(chunk_size));
    if (!got) {
      cancel_session();
      return base::Fail(got.error());
    }
    ended = *got;
  }
}

}  // namespace kavel::gcsfs
