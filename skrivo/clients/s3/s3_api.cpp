/*
 * Carries out object-store operations as S3 REST requests. An operation builds its request with
 * Make and passes it to the Http object, which calls back into Sign to add the signature. Uploads
 * go through S3Writer, which supplies the S3 steps of PartWriter: PutWhole for a single request,
 * or Begin, PutPart, Finish and Abort for a multipart upload. The writer sends its requests
 * through the S3Api that opened it, so that api must outlive it. Large server-side copies use the
 * same start, complete and abort calls without a writer.
 */
#include "skrivo/clients/s3/s3_api.h"

#include <chrono>
#include <map>
#include <mutex>
#include <pugixml.hpp>

#include "nakku/cloudsign/uri_encode.h"
#include "skrivo/clients/objstore/part_writer.h"
#include "skrivo/clients/objstore/xml.h"

namespace skrivo::clients::s3 {
namespace {

using nakku::cloudsign::UriEncode;
using objstore::HttpRequest;
using objstore::HttpResponse;
using objstore::ListPage;
using objstore::ObjectInfo;
using Query = std::vector<std::pair<std::string, std::string>>;

using objstore::Child;

class S3Api;

class S3Writer final : public objstore::PartWriter {
 public:
  S3Writer(S3Api& api, std::string key, size_t part_size, int parallel)
      : PartWriter(part_size, parallel), api_(api), key_(std::move(key)) {}
  // The call belongs here and not in the base destructor: by then the S3Writer part is gone and
  // the virtual Abort would no longer reach this class.
  ~S3Writer() override { AbortIfOpen(); }

 protected:
  base::Status PutWhole(std::string data) override;
  base::Status Begin() override;
  base::Status PutPart(int number, std::string data) override;
  base::Status Finish(int number, std::string data, int64_t total) override;
  void Abort() override;

 private:
  S3Api& api_;
  std::string key_;
  std::string upload_id_;
  // Guards etags_, which parts sent in parallel fill in.
  std::mutex mu_;
  std::map<int, std::string> etags_;  // by part number
};

class S3Api final : public objstore::ObjectApi {
 public:
  // The signing callback captures this, so the object must stay at one address; NewS3Api creates
  // it on the heap.
  S3Api(base::ContextPtr ctx, S3Settings s)
      : s_(std::move(s)),
        http_(
            std::move(ctx), [this](HttpRequest& r) { Sign(r); }, objstore::XmlStoreError) {}

  HttpRequest Make(const std::string& method, const std::string& key, const Query& query = {},
                   std::string body = {}) {
    // Only a pointer to the bucket name is kept, so the string must outlive this object, and a
    // changed name applies from the next request on.
    const std::string& bucket = *s_.bucket;
    std::string url;
    if (s_.path_style) {
      url = s_.endpoint + "/" + UriEncode(bucket) + (key.empty() ? "" : "/" + UriEncode(key, true));
    } else {
      const size_t scheme_end = s_.endpoint.find("://") + 3;
      url = s_.endpoint.substr(0, scheme_end) + bucket + "." + s_.endpoint.substr(scheme_end) + "/" +
            UriEncode(key, true);
    }
    for (size_t i = 0; i < query.size(); i++) {
      url += (i == 0 ? "?" : "&") + UriEncode(query[i].first) + "=" + UriEncode(query[i].second);
    }
    HttpRequest r;
    r.method = method;
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
  }

  base::Result<HttpResponse> Send(HttpRequest r) { return http_.Do(std::move(r)); }

  base::Status List(const std::string& prefix, bool delimited, const objstore::PageFn& page) override {
    std::string token;
    for (;;) {
      // Checked before each page, so a cancelled context ends a long listing between requests.
      if (http_.context()->Done()) return base::Fail(http_.context()->Err());
      Query q = {{"list-type", "2"}, {"prefix", prefix}};
      // With a delimiter the store folds deeper keys into prefixes: "a/1", "a/2" and "b" under an
      // empty prefix come back as the prefix "a/" and the object "b".
      if (delimited) q.emplace_back("delimiter", "/");
      if (!token.empty()) q.emplace_back("continuation-token", token);
      auto resp = Send(Make("GET", "", q));
      if (!resp) return base::Fail(resp.error());
      pugi::xml_document doc;
      if (!doc.load_buffer(resp->body.data(), resp->body.size()))
        return base::Fail(base::Error("malformed listing from the store"));
      pugi::xml_node root = doc.child("ListBucketResult");
      ListPage p;
      for (pugi::xml_node c : root.children("CommonPrefixes")) p.prefixes.push_back(Child(c, "Prefix"));
      for (pugi::xml_node c : root.children("Contents")) {
        p.objects.push_back({Child(c, "Key"), c.child("Size").text().as_llong(),
                             objstore::ParseIsoTime(Child(c, "LastModified"))});
      }
      // A callback that returns false has seen enough; that is success, not an error.
      if (!page(p)) return base::Ok();
      token = Child(root, "NextContinuationToken");
      // Both conditions are needed: going on with an empty token would send no continuation-token
      // and fetch the first page again, without end.
      if (Child(root, "IsTruncated") != "true" || token.empty()) return base::Ok();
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
    return std::unique_ptr<objstore::ObjectWriter>(
        std::make_unique<S3Writer>(*this, name, s_.part_size, s_.parallel_parts));
  }

  base::Status Copy(const std::string& from, const std::string& to) override {
    // The size decides between one request and a copy in parts, so each copy costs a Head first. A
    // size equal to the threshold still goes in one request.
    auto src = Head(from);
    if (!src) return base::Fail(src.error());
    // The source is named URL-encoded, as the API expects: names with "+", "%", "?" or spaces
    // then copy the object they name.
    const std::string source = "/" + UriEncode(*s_.bucket) + "/" + UriEncode(from, true);
    if (src->size > s_.copy_threshold) return CopyInParts(source, to, src->size);
    HttpRequest r = Make("PUT", to);
    r.Set("x-amz-copy-source", source);
    auto resp = Send(std::move(r));
    if (!resp) return base::Fail(resp.error());
    // A copy can fail after its 200 status line: the error is then the body.
    if (resp->body.find("<Error>") != std::string::npos) return base::Fail(objstore::XmlStoreError(*resp));
    return base::Ok();
  }

  base::Status Delete(const std::string& name) override {
    auto resp = Send(Make("DELETE", name));
    if (!resp) return base::Fail(resp.error());
    return base::Ok();
  }

  base::Result<std::string> StartUpload(const std::string& key) {
    auto resp = Send(Make("POST", key, {{"uploads", ""}}));
    if (!resp) return base::Fail(resp.error());
    pugi::xml_document doc;
    doc.load_buffer(resp->body.data(), resp->body.size());
    std::string id = Child(doc.child("InitiateMultipartUploadResult"), "UploadId");
    // Without an id no part could be sent and the upload could not be aborted, so it must fail
    // here.
    if (id.empty()) return base::Fail(base::Error("no upload id in the store's answer"));
    return id;
  }

  base::Status CompleteUpload(const std::string& key, const std::string& id,
                              const std::vector<std::string>& etags) {
    std::string xml = "<CompleteMultipartUpload>";
    // Part numbers come from the position, so etags must be in part order without gaps: three
    // entries become parts 1, 2 and 3.
    for (size_t i = 0; i < etags.size(); i++) {
      xml +=
          "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
    }
    xml += "</CompleteMultipartUpload>";
    auto resp = Send(Make("POST", key, {{"uploadId", id}}, std::move(xml)));
    if (!resp) return base::Fail(resp.error());
    // As with a copy, the store can report a failure in the body of a 200 answer.
    if (resp->body.find("<Error>") != std::string::npos) return base::Fail(objstore::XmlStoreError(*resp));
    return base::Ok();
  }

  // Best effort: the callers already have an error to report, so the outcome is dropped. Parts of
  // an upload that is neither completed nor aborted stay stored.
  void AbortUpload(const std::string& key, const std::string& id) {
    (void)Send(Make("DELETE", key, {{"uploadId", id}}));
  }

 private:
  void Sign(HttpRequest& r) {
    if (!s_.credentials) return;
    nakku::cloudsign::SigV4Request req;
    std::string host;
    objstore::SplitUrl(r.url, host, req.path, req.query);
    req.method = r.method;
    // Headers must be set before Send, as the copy headers are, to be part of what is signed.
    req.headers = r.headers;
    // Signature Version 4 requires the host among the signed headers.
    req.headers.emplace_back("host", host);
    req.payload_hash = nakku::cloudsign::Sha256Hex(r.body);
    nakku::cloudsign::SignV4(req, *s_.credentials, s_.region, "s3", std::chrono::system_clock::now());
    r.headers = std::move(req.headers);
  }

  // Above the single-request limit the copy runs as a multipart upload of ranges of the source.
  base::Status CopyInParts(const std::string& source, const std::string& to, int64_t size) {
    auto id = StartUpload(to);
    if (!id) return base::Fail(id.error());
    std::vector<std::string> etags;
    // S3 wants at least 5 MiB in every part but the last, so a lower threshold does not make
    // smaller parts.
    const int64_t part = std::max<int64_t>(s_.copy_threshold, int64_t{5} << 20);
    for (int64_t at = 0; at < size; at += part) {
      // Range ends are inclusive. With 5 MiB parts, a 12 MiB source is copied as 0-5242879,
      // 5242880-10485759 and 10485760-12582911.
      const int64_t end = std::min(size, at + part) - 1;
      HttpRequest r = Make("PUT", to, {{"partNumber", std::to_string(etags.size() + 1)}, {"uploadId", *id}});
      r.Set("x-amz-copy-source", source);
      r.Set("x-amz-copy-source-range", "bytes=" + std::to_string(at) + "-" + std::to_string(end));
      auto resp = Send(std::move(r));
      if (!resp || resp->body.find("<Error>") != std::string::npos) {
        AbortUpload(to, *id);
        return base::Fail(resp ? objstore::XmlStoreError(*resp) : resp.error());
      }
      pugi::xml_document doc;
      doc.load_buffer(resp->body.data(), resp->body.size());
      std::string etag = Child(doc.child("CopyPartResult"), "ETag");
      // A success answer without a CopyPartResult is no proof that a range was copied, so the
      // upload is given up.
      if (etag.empty()) {
        AbortUpload(to, *id);
        return base::Fail(base::Error("the store does not copy ranges of objects (UploadPartCopy)"));
      }
      etags.push_back(etag);
    }
    if (auto st = CompleteUpload(to, *id, etags); !st) {
      AbortUpload(to, *id);
      return st;
    }
    // A store that took the parts but not their ranges would leave a wrong object: check.
    auto copied = Head(to);
    // A failed Head counts as a mismatch too, and the target is then removed; the source is not
    // touched.
    if (!copied || copied->size != size) {
      (void)Delete(to);
      return base::Fail(base::Error("the store does not copy ranges of objects (UploadPartCopy)"));
    }
    return base::Ok();
  }

  S3Settings s_;
  objstore::Http http_;
};

base::Status S3Writer::PutWhole(std::string data) {
  auto resp = api_.Send(api_.Make("PUT", key_, {}, std::move(data)));
  if (!resp) return base::Fail(resp.error());
  return base::Ok();
}

base::Status S3Writer::Begin() {
  auto id = api_.StartUpload(key_);
  if (!id) return base::Fail(id.error());
  // PutPart reads the id without the lock, so it must be set before the first part starts.
  upload_id_ = *id;
  return base::Ok();
}

base::Status S3Writer::PutPart(int number, std::string data) {
  auto resp = api_.Send(api_.Make(
      "PUT", key_, {{"partNumber", std::to_string(number)}, {"uploadId", upload_id_}}, std::move(data)));
  if (!resp) return base::Fail(resp.error());
  // Taken only after the request is done, so that parts do not wait for each other's transfers.
  std::lock_guard lock(mu_);
  etags_[number] = resp->Header("etag");
  return base::Ok();
}

base::Status S3Writer::Finish(int number, std::string data, int64_t) {
  // The last part is sent here, before the upload is completed.
  if (auto st = PutPart(number, std::move(data)); !st) return st;
  std::vector<std::string> etags;
  // The map yields the etags by part number, whatever order the parts finished in. It is read
  // without the lock, so the earlier PutPart calls must have returned.
  for (const auto& [n, etag] : etags_) etags.push_back(etag);
  return api_.CompleteUpload(key_, upload_id_, etags);
}

void S3Writer::Abort() {
  // An empty id means no multipart upload was started, as after PutWhole, and there is nothing to
  // abort.
  if (!upload_id_.empty()) api_.AbortUpload(key_, upload_id_);
}

}  // namespace

std::unique_ptr<objstore::ObjectApi> NewS3Api(base::ContextPtr ctx, S3Settings settings) {
  return std::make_unique<S3Api>(std::move(ctx), std::move(settings));
}

}  // namespace skrivo::clients::s3
