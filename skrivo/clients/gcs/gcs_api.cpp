/*
 * Implements the object store interface on the JSON API of Google Cloud Storage. Most requests
 * pass through Send, which makes sure a bearer token is at hand before the HTTP layer calls Sign
 * to attach it; the token and its expiry are shared between threads under one mutex. Listings and
 * copies loop on continuation tokens until the service reports the end. Writes go through
 * ResumableWriter, which sends an object in one request or opens an upload session with Begin,
 * feeds it chunks in order and closes it with Finish. The writer calls back into the GcsApi that
 * made it, which must therefore outlive it.
 */
#include "skrivo/clients/gcs/gcs_api.h"

#include <mutex>

#include "nakku/cloudsign/uri_encode.h"
#include "nakku/json.h"
#include "skrivo/clients/objstore/http.h"
#include "skrivo/clients/objstore/part_writer.h"

namespace skrivo::clients::gcs {
namespace {

using nakku::cloudsign::UriEncode;
using objstore::HttpRequest;
using objstore::HttpResponse;
using objstore::ListPage;
using objstore::ObjectInfo;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";

// A missing field and one that is not a string both give "", so callers treat the two alike.
std::string Text(const nakku::Json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// "message (HTTP code)" from the API's error object; the token endpoint's
// "error: error_description".
base::Error GcsError(const HttpResponse& resp) {
  // A 404 whose error object says "Not Found" becomes "Not Found (HTTP 404)". A body that is not
  // JSON, or has no usable error field, falls through to the bare status, such as "HTTP 503".
  auto j = nakku::DecodeJSON(resp.body);
  if (j && j->is_object()) {
    auto err = j->find("error");
    if (err != j->end() && err->is_object())
      return base::Errorf("{} (HTTP {})", Text(*err, "message"), resp.status);
    if (err != j->end() && err->is_string())
      return base::Errorf("{}: {}", err->get<std::string>(), Text(*j, "error_description"));
  }
  return base::Errorf("HTTP {}", resp.status);
}

ObjectInfo InfoOf(const nakku::Json& j) {
  // The service sends size as a JSON string, hence the conversion from text; a missing size
  // becomes 0.
  return {Text(j, "name"), std::atoll(Text(j, "size").c_str()), objstore::ParseIsoTime(Text(j, "updated"))};
}

// The writer holds a reference to GcsApi and GcsApi creates writers, so the writer's method bodies
// follow after both classes.
class GcsApi;

class ResumableWriter final : public objstore::PartWriter {
 public:
  // A resumable upload takes its chunks in order: one at a time.
  ResumableWriter(GcsApi& api, std::string name, size_t chunk)
      : PartWriter(chunk, 1), api_(api), name_(std::move(name)) {}
  // The call belongs here and not in the base destructor, because by then a virtual call no longer
  // reaches this class's Abort.
  ~ResumableWriter() override { AbortIfOpen(); }

 protected:
  base::Status PutWhole(std::string data) override;
  base::Status Begin() override;
  base::Status PutPart(int number, std::string data) override;
  base::Status Finish(int number, std::string data, int64_t total) override;
  void Abort() override;

 private:
  GcsApi& api_;
  std::string name_;
  // The full URL of the upload session, empty until Begin succeeds; Abort uses that to tell
  // whether there is anything to cancel.
  std::string session_;
};

class GcsApi final : public objstore::ObjectApi {
 public:
  // The signer captures this, so the object must stay at one address. Token requests get no
  // signer, as they are what obtains the token.
  GcsApi(base::ContextPtr ctx, GcsSettings s)
      : s_(std::move(s)),
        http_(
            ctx, [this](HttpRequest& r) { Sign(r); }, GcsError),
        token_http_(ctx, nullptr, GcsError) {}

  // An empty name gives the address of the bucket's object collection, which List uses.
  std::string ObjectUrl(const std::string& name) const {
    return s_.api + "/storage/v1/b/" + UriEncode(s_.bucket) + "/o" +
           (name.empty() ? "" : "/" + UriEncode(name));
  }

  // Expects a url without a query, since the first pair is joined with "?": uploadType=media and
  // name=a give "?uploadType=media&name=a".
  static std::string WithQuery(std::string url, const Query& query) {
    for (size_t i = 0; i < query.size(); i++) {
      url += (i == 0 ? "?" : "&") + UriEncode(query[i].first) + "=" + UriEncode(query[i].second);
    }
    return url;
  }

  // The token is checked for each request, so a long listing or upload can run past the life of
  // the token it started with.
  base::Result<HttpResponse> Send(HttpRequest r) {
    if (auto st = EnsureToken(); !st) return base::Fail(st.error());
    return http_.Do(std::move(r));
  }

  HttpRequest Make(const std::string& method, std::string url, std::string body = {}) {
    HttpRequest r;
    r.method = method;
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
  }

  base::Status List(const std::string& prefix, bool delimited, const objstore::PageFn& page) override {
    std::string token;
    for (;;) {
      // Checked before each page, so a cancelled context ends a long listing between requests.
      if (http_.context()->Done()) return base::Fail(http_.context()->Err());
      Query q = {{"prefix", prefix}};
      // With a delimiter the service groups deeper names into prefixes, which gives one folder
      // level; without it the listing is recursive.
      if (delimited) q.emplace_back("delimiter", "/");
      if (!token.empty()) q.emplace_back("pageToken", token);
      auto resp = Send(Make("GET", WithQuery(ObjectUrl(""), q)));
      if (!resp) return base::Fail(resp.error());
      auto j = nakku::DecodeJSON(resp->body);
      if (!j || !j->is_object()) return base::Fail(base::Error("malformed listing from the service"));
      ListPage p;
      if (auto it = j->find("prefixes"); it != j->end() && it->is_array()) {
        for (const auto& v : *it) {
          if (v.is_string()) p.prefixes.push_back(v.get<std::string>());
        }
      }
      if (auto it = j->find("items"); it != j->end() && it->is_array()) {
        for (const auto& v : *it) p.objects.push_back(InfoOf(v));
      }
      // The callback can end the listing early, and that counts as success.
      if (!page(p)) return base::Ok();
      token = Text(*j, "nextPageToken");
      if (token.empty()) return base::Ok();
    }
  }

  base::Result<ObjectInfo> Head(const std::string& name) override {
    auto resp = Send(Make("GET", ObjectUrl(name)));
    if (!resp) return base::Fail(resp.error());
    auto j = nakku::DecodeJSON(resp->body);
    if (!j || !j->is_object()) return base::Fail(base::Error("malformed object metadata from the service"));
    return InfoOf(*j);
  }

  base::Result<std::unique_ptr<kavel::Reader>> OpenRead(const std::string& name) override {
    // Open bypasses Send, so the token has to be ensured here. The alt=media parameter asks for
    // the content; without it the same address returns metadata, as in Head.
    if (auto st = EnsureToken(); !st) return base::Fail(st.error());
    return http_.Open(Make("GET", WithQuery(ObjectUrl(name), {{"alt", "media"}})));
  }

  base::Result<std::unique_ptr<objstore::ObjectWriter>> OpenWrite(const std::string& name) override {
    return std::unique_ptr<objstore::ObjectWriter>(
        std::make_unique<ResumableWriter>(*this, name, s_.chunk_size));
  }

  // Rewrite copies any size, in as many calls as the service wants.
  base::Status Copy(const std::string& from, const std::string& to) override {
    std::string token;
    for (;;) {
      std::string url = ObjectUrl(from) + "/rewriteTo/b/" + UriEncode(s_.bucket) + "/o/" + UriEncode(to);
      // The token from the previous answer continues the same rewrite; the first call has none.
      if (!token.empty()) url = WithQuery(url, {{"rewriteToken", token}});
      HttpRequest r = Make("POST", url, "{}");
      r.Set("Content-Type", "application/json");
      auto resp = Send(std::move(r));
      if (!resp) return base::Fail(resp.error());
      auto j = nakku::DecodeJSON(resp->body);
      if (!j || !j->is_object()) return base::Fail(base::Error("malformed rewrite answer from the service"));
      auto done = j->find("done");
      if (done != j->end() && done->is_boolean() && done->get<bool>()) return base::Ok();
      token = Text(*j, "rewriteToken");
      // Going round again without a token would start the copy from the beginning, possibly
      // forever.
      if (token.empty()) return base::Fail(base::Error("the rewrite neither ended nor gave a token"));
    }
  }

  base::Status Delete(const std::string& name) override {
    auto resp = Send(Make("DELETE", ObjectUrl(name)));
    if (!resp) return base::Fail(resp.error());
    return base::Ok();
  }

  std::string UploadUrl(const std::string& type, const std::string& name) const {
    return WithQuery(s_.api + "/upload/storage/v1/b/" + UriEncode(s_.bucket) + "/o",
                     {{"uploadType", type}, {"name", name}});
  }

 private:
  // A token from the key's token address, kept until a minute before it expires.
  base::Status EnsureToken() {
    // Without a key token_ stays empty, Sign adds no header and requests go out anonymously.
    if (!s_.key) return base::Ok();
    // Several downloads of one call may ask at once; one of them fetches, the others wait.
    std::lock_guard lock(token_mu_);
    // Expiry is kept on the steady clock, so a change of the wall clock cannot stretch or cut a
    // token's life. The assertion below needs real time and uses the system clock.
    if (!token_.empty() && std::chrono::steady_clock::now() < token_expiry_) return base::Ok();
    auto assertion =
        nakku::cloudsign::ServiceAccountAssertion(*s_.key, kScope, std::chrono::system_clock::now());
    if (!assertion) return base::Fail(assertion.error());
    HttpRequest r = Make("POST", s_.key->token_uri, nakku::cloudsign::TokenRequestBody(*assertion));
    r.Set("Content-Type", "application/x-www-form-urlencoded");
    // The lock is still held here. Using http_ instead would call Sign, which takes the same
    // non-recursive mutex and would deadlock.
    auto resp = token_http_.Do(std::move(r));
    if (!resp) return base::Fail(base::Wrapf(resp.error(), "oauth2: cannot fetch token: "));
    auto j = nakku::DecodeJSON(resp->body);
    if (!j || !j->is_object() || Text(*j, "access_token").empty())
      return base::Fail(base::Error("oauth2: the token answer holds no access_token"));
    token_ = Text(*j, "access_token");
    // Assumed when the answer has no integer expires_in. 3600 keeps the token for 3540 seconds; a
    // life of 30 is clamped to 0, so the next request fetches a new one.
    int64_t life = 3600;
    if (auto it = j->find("expires_in"); it != j->end() && it->is_number_integer()) life = it->get<int64_t>();
    token_expiry_ = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<int64_t>(life - 60, 0));
    return base::Ok();
  }

  void Sign(HttpRequest& r) {
    // Another thread may be replacing the token in EnsureToken while this one reads it.
    std::lock_guard lock(token_mu_);
    if (!token_.empty()) r.Set("Authorization", "Bearer " + token_);
  }

  GcsSettings s_;
  objstore::Http http_;
  objstore::Http token_http_;
  std::mutex token_mu_;
  std::string token_;
  std::chrono::steady_clock::time_point token_expiry_{};
};

// Sends the object in a single request without a session, so session_ stays empty and Abort has
// nothing to cancel.
base::Status ResumableWriter::PutWhole(std::string data) {
  HttpRequest r = api_.Make("POST", api_.UploadUrl("media", name_), std::move(data));
  r.Set("Content-Type", "application/octet-stream");
  auto resp = api_.Send(std::move(r));
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

base::Status ResumableWriter::Begin() {
  HttpRequest r = api_.Make("POST", api_.UploadUrl("resumable", name_), "{}");
  r.Set("Content-Type", "application/json; charset=UTF-8");
  auto resp = api_.Send(std::move(r));
  if (!resp) return base::Fail(resp.error());
  // The location header carries the address that the chunks and the final request are sent to.
  session_ = resp->Header("location");
  if (session_.empty()) return base::Fail(base::Error("no upload session in the service's answer"));
  return base::Ok();
}

base::Status ResumableWriter::PutPart(int, std::string data) {
  const int64_t first = offset();
  HttpRequest r = api_.Make("PUT", session_);
  r.Set("Content-Range",
        "bytes " + std::to_string(first) + "-" + std::to_string(first + data.size() - 1) + "/*");
  // Moved only after the header has used data.size().
  r.body = std::move(data);
  // The service answers 308 to a chunk that does not complete the upload, so here it means
  // success.
  r.accept_308 = true;
  auto resp = api_.Send(std::move(r));
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

base::Status ResumableWriter::Finish(int, std::string data, int64_t total) {
  const int64_t first = offset();
  HttpRequest r = api_.Make("PUT", session_);
  r.Set("Content-Range", data.empty()
                             ? "bytes */" + std::to_string(total)
                             : "bytes " + std::to_string(first) + "-" +
                                   std::to_string(first + data.size() - 1) + "/" + std::to_string(total));
  r.body = std::move(data);
  auto resp = api_.Send(std::move(r));
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

void ResumableWriter::Abort() {
  // Cancelling is best effort: there is no way to return a failure from here, so the result is
  // dropped.
  if (!session_.empty()) (void)api_.Send(api_.Make("DELETE", session_));
}

}  // namespace

std::unique_ptr<objstore::ObjectApi> NewGcsApi(base::ContextPtr ctx, GcsSettings settings) {
  return std::make_unique<GcsApi>(std::move(ctx), std::move(settings));
}

}  // namespace skrivo::clients::gcs
