#include "kavel/azurefs/azure_store.h"

#include <cstdio>
#include <pugixml.hpp>

#include "base/base64.h"
#include "kavel/kavel/errors.h"
#include "kavel/objstore/parts.h"
#include "kavel/objstore/settings.h"
#include "kavel/objstore/wire.h"
#include "nakku/cloudsign/azure_shared_key.h"
#include "nakku/cloudsign/uri_encode.h"
#include "nakku/utf8.h"

namespace kavel::azurefs {

using nakku::cloudsign::UriEncode;
using objstore::HttpResponse;
using objstore::ObjectInfo;

namespace {

constexpr const char* kVersion = "2021-08-06";

base::Error Fail(std::string_view op, const HttpResponse& r) {
  return objstore::StatusError("azure", op, r);
}

std::string BlockId(size_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "block-%010zu", index);
  return base::Base64StdEncode(std::string_view(buf));
}

}  // namespace

AzureStore::AzureStore(const AzureSettings& s) : s_(s) {
  const std::string container = "/" + UriEncode(s_.container);
  if (const size_t p = s_.endpoint.find("://"); p != std::string::npos) {
    std::string e = s_.endpoint;
    while (!e.empty() && e.back() == '/') e.pop_back();
    origin_ = e;
    container_path_ = "/" + UriEncode(s_.account_name) + container;
  } else {
    origin_ = "https://" + s_.account_name + "." + s_.endpoint;
    container_path_ = container;
  }
}

std::string AzureStore::Url(const std::string& remote_path) const {
  return "azblob://" + s_.container + "@" + s_.endpoint + remote_path;
}

bool AzureStore::IsDirObject(const std::string&, const ObjectInfo& info) const {
  if (info.content_type == "application/x-directory") return true;
  for (const auto& [k, v] : info.metadata)
    if (nakku::EqualFold(k, "hdi_isfolder")) return nakku::EqualFold(v, "true");
  return false;
}

std::string AzureStore::BlobPath(const std::string& blob) const {
  return container_path_ + (blob.empty() ? "" : "/" + UriEncode(blob, true));
}

base::Result<HttpResponse> AzureStore::Send(const base::ContextPtr& ctx, Call c, Writer* sink) {
  c.headers.emplace_back("x-ms-date", objstore::FormatHTTPDate(std::chrono::system_clock::now()));
  c.headers.emplace_back("x-ms-version", kVersion);
  if (c.customer_key && !s_.cpk_key.empty()) {
    c.headers.emplace_back("x-ms-encryption-key", s_.cpk_key);
    c.headers.emplace_back("x-ms-encryption-key-sha256", s_.cpk_key_hash);
    c.headers.emplace_back("x-ms-encryption-algorithm", "AES256");
  }
  const std::string path = BlobPath(c.key);
  std::string query;
  for (const auto& [k, v] : c.query) query += (query.empty() ? "" : "&") + UriEncode(k) + "=" + UriEncode(v);
  if (!s_.sas_token.empty()) {
    query += (query.empty() ? "" : "&") + s_.sas_token;
  } else {
    nakku::cloudsign::AzureRequest ar{c.method, path, c.query, c.headers};
    const int64_t len = c.body_reader ? c.body_length : int64_t(c.body.size());
    if (c.method == "PUT" || c.method == "POST")
      ar.headers.emplace_back("Content-Length", std::to_string(len));
    auto auth = nakku::cloudsign::AzureSharedKeyAuthorization(ar, s_.account_name, s_.account_key);
    if (!auth) return base::Fail(auth.error());
    c.headers.emplace_back("Authorization", *auth);
  }
  objstore::HttpRequest req;
  req.method = c.method;
  req.url = origin_ + path + (query.empty() ? "" : "?" + query);
  req.headers = std::move(c.headers);
  req.body = std::move(c.body);
  req.body_reader = c.body_reader;
  req.body_length = c.body_length;
  return objstore::HttpDo(ctx, req, sink);
}

base::Result<ObjectInfo> AzureStore::Head(const base::ContextPtr& ctx, const std::string& key) {
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, {.method = "HEAD", .key = key, .customer_key = true}));
  // A blob written without a customer key is read without one.
  if (r.status == 409 && r.Header("x-ms-error-code") == "BlobDoesNotUseCustomerSpecifiedEncryption") {
    ASSIGN_OR_RETURN(r, Send(ctx, {.method = "HEAD", .key = key}));
  }
  if (!r.ok()) return base::Fail(Fail("GetProperties", r));
  return objstore::InfoFromHeaders(r, "x-ms-meta-");
}

base::Result<objstore::ListPage> AzureStore::List(const base::ContextPtr& ctx, const std::string& prefix,
                                                  bool delimited, int max_keys, const std::string& token) {
  Call c;
  c.query = {{"restype", "container"},
             {"comp", "list"},
             {"include", "metadata"},
             {"maxresults", std::to_string(max_keys)}};
  if (!prefix.empty()) c.query.emplace_back("prefix", prefix);
  if (delimited) c.query.emplace_back("delimiter", "/");
  if (!token.empty()) c.query.emplace_back("marker", token);
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
  if (!r.ok()) return base::Fail(base::Wrapf(Fail("ListBlobs", r), "list blobs under \"{}\": ", prefix));
  pugi::xml_document doc;
  if (!doc.load_buffer(r.body.data(), r.body.size()))
    return base::Fail(base::Error("azure: ListBlobs: the answer is not XML"));
  pugi::xml_node root = doc.child("EnumerationResults");
  objstore::ListPage page;
  for (pugi::xml_node n : root.child("Blobs").children()) {
    objstore::ListItem item;
    item.name = n.child_value("Name");
    if (std::string_view(n.name()) == "BlobPrefix") {
      item.prefix = true;
    } else {
      pugi::xml_node props = n.child("Properties");
      int64_t size = 0;
      if (objstore::ParseDecimal(props.child_value("Content-Length"), size)) item.info.size = size;
      item.info.mtime = objstore::ParseHTTPDate(props.child_value("Last-Modified"));
      item.info.content_type = props.child_value("Content-Type");
      for (pugi::xml_node m : n.child("Metadata").children())
        item.info.metadata[nakku::ToLower(m.name())] = m.child_value();
    }
    page.items.push_back(std::move(item));
  }
  page.next = root.child_value("NextMarker");
  return page;
}

base::Status AzureStore::Delete(const base::ContextPtr& ctx, const std::string& key) {
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, {.method = "DELETE", .key = key}));
  if (!r.ok()) return base::Fail(Fail("Delete", r));
  return base::Ok();
}

base::Status AzureStore::PutDirMarker(const base::ContextPtr& ctx, const std::string& key) {
  Call c{.method = "PUT", .key = key, .customer_key = true};
  c.headers = {{"x-ms-blob-type", "BlockBlob"},
               {"Content-Type", "application/x-directory"},
               {"x-ms-meta-hdi_isfolder", "true"}};
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
  if (!r.ok()) return base::Fail(Fail("Upload", r));
  return base::Ok();
}

base::Status AzureStore::Copy(const base::ContextPtr& ctx, const std::string& src, const std::string& dst,
                              const ObjectInfo& src_info) {
  // The service cannot copy a blob under a customer-provided key: the bytes pass through us.
  if (!s_.cpk_key.empty()) return objstore::StreamCopy(*this, ctx, src, dst, src_info.content_type);
  std::string source = origin_ + BlobPath(src);
  if (!s_.sas_token.empty()) source += "?" + s_.sas_token;
  Call c{.method = "PUT", .key = dst};
  c.headers = {{"x-ms-copy-source", source}};
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
  if (!r.ok()) return base::Fail(Fail("StartCopyFromURL", r));
  std::string status = r.Header("x-ms-copy-status");
  int failures = 0;
  while (status == "pending") {
    if (ctx->WaitFor(std::chrono::milliseconds(100))) return base::Fail(ctx->Err());
    auto props = Send(ctx, {.method = "HEAD", .key = dst});
    if (!props || !props->ok()) {
      if (ctx->Done()) return base::Fail(ctx->Err());
      if (++failures == 3) return base::Fail(props ? Fail("GetProperties", *props) : props.error());
      continue;
    }
    status = props->Header("x-ms-copy-status");
  }
  if (status != "success") return base::Fail(base::Errorf("copy failed with status: {}", status));
  return base::Ok();
}

base::Status AzureStore::Download(const base::ContextPtr& ctx, const std::string& key, int64_t offset,
                                  Writer& out, int64_t& bytes) {
  Call c{.key = key, .customer_key = true};
  if (offset > 0) c.headers.emplace_back("x-ms-range", "bytes=" + std::to_string(offset) + "-");
  objstore::CountingWriter sink(out, bytes);
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c), &sink));
  if (!r.ok()) return base::Fail(Fail("DownloadStream", r));
  return base::Ok();
}

base::Status AzureStore::Upload(const base::ContextPtr& ctx, const std::string& key,
                                const std::string& content_type, Reader& body, int64_t& bytes) {
  std::string part;
  ASSIGN_OR_RETURN(bool ended, objstore::FillPart(body, part, size_t(block_size)));
  if (ended) {
    Call c{.method = "PUT", .key = key, .customer_key = true};
    c.headers = {{"x-ms-blob-type", "BlockBlob"}};
    if (!content_type.empty()) c.headers.emplace_back("Content-Type", content_type);
    const int64_t n = int64_t(part.size());
    c.body = std::move(part);
    ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
    if (!r.ok()) return base::Fail(Fail("UploadStream", r));
    bytes = n;
    return base::Ok();
  }
  // Blocks stay uncommitted (invisible) until the block list names them all.
  objstore::PartRunner runner(ctx, s_.upload_concurrency > 0 ? s_.upload_concurrency : 3);
  ASSIGN_OR_RETURN(const size_t count,
                   objstore::SendParts(runner, body, std::move(part), size_t(block_size), bytes,
                                       [&](size_t index, std::string data) -> base::Result<std::string> {
                                         Call c{.method = "PUT", .key = key, .customer_key = true};
                                         c.query = {{"comp", "block"}, {"blockid", BlockId(index)}};
                                         c.body = std::move(data);
                                         ASSIGN_OR_RETURN(HttpResponse r, Send(runner.ctx(), std::move(c)));
                                         if (!r.ok()) return base::Fail(Fail("StageBlock", r));
                                         return BlockId(index);
                                       }));
  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (size_t i = 0; i < count; ++i) xml += "<Latest>" + BlockId(i) + "</Latest>";
  xml += "</BlockList>";
  Call c{.method = "PUT", .key = key, .customer_key = true};
  c.query = {{"comp", "blocklist"}};
  if (!content_type.empty()) c.headers.emplace_back("x-ms-blob-content-type", content_type);
  c.body = std::move(xml);
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
  if (!r.ok()) return base::Fail(Fail("CommitBlockList", r));
  return base::Ok();
}

}  // namespace kavel::azurefs
