/*
 * Lists, reads, writes, copies and deletes the blobs of one container over HTTP. Requests are
 * built by Make, which adds the SAS token when there is no account key, and then go to http_,
 * whose Sign callback adds the date, the version and the Shared Key signature. Writing goes
 * through a BlockWriter that borrows the AzureApi for its requests, so it must not outlive it.
 * Further x-ms- headers have to be set between Make and Send, or the signature won't cover them.
 */
#include "skrivo/clients/azure/azure_api.h"

#include <cstdio>

#include "base/base64.h"
#include "nakku/cloudsign/azure_shared_key.h"
#include "nakku/cloudsign/uri_encode.h"
#include "skrivo/clients/objstore/http.h"
#include "skrivo/clients/objstore/part_writer.h"
#include "skrivo/clients/objstore/xml.h"

namespace skrivo::clients::azure {
namespace {

using nakku::cloudsign::UriEncode;
using objstore::Child;
using objstore::HttpRequest;
using objstore::HttpResponse;
using objstore::ListPage;
using objstore::ObjectInfo;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kVersion = "2021-08-06";
constexpr auto kCopyPoll = std::chrono::milliseconds(500);
constexpr int kParallelBlocks = 4;  // blocks of one upload in flight at once

// The service wants the block ids of a blob to be base64 and of equal length, hence the zero
// padding: 7 gives "block-000007" before encoding. Six digits cover its limit of 50,000 blocks.
std::string BlockId(int number) {
  char id[24];
  std::snprintf(id, sizeof id, "block-%06d", number);
  return base::Base64StdEncode(std::string_view(id));
}

class AzureApi;

class BlockWriter final : public objstore::PartWriter {
 public:
  BlockWriter(AzureApi& api, std::string name, size_t block_size)
      : PartWriter(block_size, kParallelBlocks), api_(api), name_(std::move(name)) {}
  // Called here rather than left to the base: once ~PartWriter runs, virtual calls no longer reach
  // this class's overrides.
  ~BlockWriter() override { AbortIfOpen(); }

 protected:
  base::Status PutWhole(std::string data) override;
  base::Status Begin() override { return base::Ok(); }
  base::Status PutPart(int number, std::string data) override;
  base::Status Finish(int number, std::string data, int64_t total) override;
  // Blocks never committed are dropped by the service.
  void Abort() override {}

 private:
  AzureApi& api_;
  std::string name_;
};

class AzureApi final : public objstore::ObjectApi {
 public:
  AzureApi(base::ContextPtr ctx, AzureSettings s)
      : s_(std::move(s)),
        http_(
            std::move(ctx), [this](HttpRequest& r) { Sign(r); }, objstore::XmlStoreError) {}

  // An empty name gives the URL of the container itself, which List uses.
  std::string BlobUrl(const std::string& name) const {
    return s_.service_url + "/" + UriEncode(s_.container) + (name.empty() ? "" : "/" + UriEncode(name, true));
  }

  // Only reads s_, as several blocks can be under way at once. The SAS token is joined to what is
  // there: comp=block and a token sv=x give "?comp=block&sv=x", and without a query "?sv=x".
  HttpRequest Make(const std::string& method, const std::string& name, const Query& query = {},
                   std::string body = {}) {
    std::string url = BlobUrl(name);
    for (size_t i = 0; i < query.size(); i++) {
      url += (i == 0 ? "?" : "&") + UriEncode(query[i].first) + "=" + UriEncode(query[i].second);
    }
    // Without a key the SAS token authorises the request: it is never dropped.
    if (s_.account_key.empty() && !s_.sas.empty()) url += (query.empty() ? "?" : "&") + s_.sas;
    HttpRequest r;
    r.method = method;
    r.url = std::move(url);
    r.body = std::move(body);
    if (method != "GET" && method != "HEAD") r.Set("Content-Length", std::to_string(r.body.size()));
    return r;
  }

  base::Result<HttpResponse> Send(HttpRequest r) { return http_.Do(std::move(r)); }

  // Follows NextMarker from page to page until it comes back empty. A false from page also ends
  // the listing, as a success.
  base::Status List(const std::string& prefix, bool delimited, const objstore::PageFn& page) override {
    std::string marker;
    for (;;) {
      if (http_.context()->Done()) return base::Fail(http_.context()->Err());
      Query q = {{"restype", "container"}, {"comp", "list"}, {"prefix", prefix}};
      if (delimited) q.emplace_back("delimiter", "/");
      if (!marker.empty()) q.emplace_back("marker", marker);
      auto resp = Send(Make("GET", "", q));
      if (!resp) return base::Fail(resp.error());
      pugi::xml_document doc;
      if (!doc.load_buffer(resp->body.data(), resp->body.size()))
        return base::Fail(base::Error("malformed listing from the service"));
      pugi::xml_node root = doc.child("EnumerationResults");
      // Absent elements read as empty nodes in pugixml, so a container without blobs still hands
      // one empty page to the callback.
      pugi::xml_node blobs = root.child("Blobs");
      ListPage p;
      for (pugi::xml_node b : blobs.children("BlobPrefix")) p.prefixes.push_back(Child(b, "Name"));
      for (pugi::xml_node b : blobs.children("Blob")) {
        pugi::xml_node props = b.child("Properties");
        p.objects.push_back({Child(b, "Name"), props.child("Content-Length").text().as_llong(),
                             objstore::ParseHttpDate(Child(props, "Last-Modified"))});
      }
      if (!page(p)) return base::Ok();
      marker = Child(root, "NextMarker");
      if (marker.empty()) return base::Ok();
    }
  }

  base::Result<ObjectInfo> Head(const std::string& name) override {
    auto resp = Send(Make("HEAD", name));
    if (!resp) return base::Fail(resp.error());
    return objstore::InfoFromHeaders(name, *resp);
  }

  base::Result<std::unique_ptr<kavel::Reader>> OpenRead(const std::string& name) override {
    return http_.Open(Make("GET", name));
  }

  base::Result<std::unique_ptr<objstore::ObjectWriter>> OpenWrite(const std::string& name) override {
    return std::unique_ptr<objstore::ObjectWriter>(std::make_unique<BlockWriter>(*this, name, s_.block_size));
  }

  base::Status Copy(const std::string& from, const std::string& to) override {
    auto src = Head(from);
    if (!src) return base::Fail(src.error());
    // The source named exactly: each element of its name escaped, the SAS added when it is
    // what authorises.
    std::string source = BlobUrl(from);
    if (s_.account_key.empty() && !s_.sas.empty()) source += "?" + s_.sas;
    HttpRequest r = Make("PUT", to);
    r.Set("x-ms-copy-source", source);
    // With the default limit of 256 MiB, a blob of exactly 268435456 bytes is copied within the
    // PUT itself; one byte more makes it a background copy that AwaitCopy follows.
    const bool sync = src->size <= s_.sync_copy_limit;
    if (sync) r.Set("x-ms-requires-sync", "true");
    auto resp = Send(std::move(r));
    if (!resp) return base::Fail(resp.error());
    return sync ? base::Ok() : AwaitCopy(to, resp->Header("x-ms-copy-status"));
  }

  base::Status Delete(const std::string& name) override {
    auto resp = Send(Make("DELETE", name));
    if (!resp) return base::Fail(resp.error());
    return base::Ok();
  }

 private:
  // Polls an asynchronous copy until the service reports its end, for no longer than the run.
  base::Status AwaitCopy(const std::string& to, std::string status) {
    // The first status comes from the copy response, so a copy already done needs no polling.
    // Later ones come from a HEAD on the target, where the service keeps the copy state. A missing
    // header leaves status empty, which ends the loop with an error.
    for (;;) {
      if (status == "success") return base::Ok();
      if (status != "pending") return base::Fail(base::Errorf("copy ended with status {}", status));
      if (http_.context()->WaitFor(kCopyPoll)) {
        (void)Send(Make("DELETE", to));
        return base::Fail(http_.context()->Err());
      }
      auto resp = Send(Make("HEAD", to));
      if (!resp) return base::Fail(resp.error());
      status = resp->Header("x-ms-copy-status");
    }
  }

  // The date and version are set before the headers are handed over for signing, because the
  // signature covers the x-ms- headers. With no key nothing is signed: the URL then carries the
  // SAS token, or access is anonymous.
  void Sign(HttpRequest& r) {
    r.Set("x-ms-date", objstore::HttpDateNow());
    r.Set("x-ms-version", kVersion);
    if (s_.account_key.empty()) return;
    nakku::cloudsign::AzureRequest req;
    std::string host;
    objstore::SplitUrl(r.url, host, req.path, req.query);
    req.method = r.method;
    req.headers = r.headers;
    auto auth = nakku::cloudsign::AzureSharedKeyAuthorization(req, s_.account, s_.account_key);
    // A key that is not base64 sends the request unsigned; the service then refuses it.
    if (auth) r.Set("Authorization", *auth);
  }

  friend class BlockWriter;
  // Declared before http_ and so destroyed after it, since the callback held by http_ reads these
  // settings.
  AzureSettings s_;
  objstore::Http http_;
};

base::Status BlockWriter::PutWhole(std::string data) {
  HttpRequest r = api_.Make("PUT", name_, {}, std::move(data));
  r.Set("x-ms-blob-type", "BlockBlob");
  auto resp = api_.Send(std::move(r));
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

// Stores a block without making it visible: the blob changes only when Finish commits the list.
base::Status BlockWriter::PutPart(int number, std::string data) {
  auto resp =
      api_.Send(api_.Make("PUT", name_, {{"comp", "block"}, {"blockid", BlockId(number)}}, std::move(data)));
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

// Uploads the last block, then commits blocks 1 to number in that order, so numbering must start
// at 1 and have no gaps. If the last block fails, no list is sent and a blob already under this
// name keeps its content.
base::Status BlockWriter::Finish(int number, std::string data, int64_t) {
  if (auto st = PutPart(number, std::move(data)); !st) return st;
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (int n = 1; n <= number; n++) xml += "<Latest>" + BlockId(n) + "</Latest>";
  xml += "</BlockList>";
  auto resp = api_.Send(api_.Make("PUT", name_, {{"comp", "blocklist"}}, std::move(xml)));
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

}  // namespace

std::unique_ptr<objstore::ObjectApi> NewAzureApi(base::ContextPtr ctx, AzureSettings settings) {
  return std::make_unique<AzureApi>(std::move(ctx), std::move(settings));
}

}  // namespace skrivo::clients::azure
