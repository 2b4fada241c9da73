/*
 * Carries out object store operations over the S3 protocol. Each operation describes its request
 * as a Call, and Send adds the headers, signs it and makes the HTTP request. Large objects move in
 * parts through a PartRunner: DownloadAt fetches ranges, while UploadMultipart and CopyMultipart
 * open an upload, send its parts, and then complete it with their ETags or abort it. Answers with
 * a bad HTTP status come back from Send as ordinary responses, so each operation checks the status
 * itself, and those that can fail under status 200 check the body too.
 */
#include "kavel/s3fs/s3_store.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <pugixml.hpp>
#include <thread>

#include "kavel/kavel/errors.h"
#include "kavel/objstore/parts.h"
#include "kavel/objstore/settings.h"
#include "kavel/objstore/wire.h"
#include "nakku/cloudsign/uri_encode.h"

namespace kavel::s3fs {

using nakku::cloudsign::UriEncode;
using objstore::HttpResponse;
using objstore::ObjectInfo;

namespace {

// A download in parts met another version of the object than the one it started on.
const base::Error kObjectChanged("s3: GetObject: the object changed while it was downloaded");

// The server answered a part copy with 501 Not Implemented.
const base::Error kNoPartCopy("the server does not copy parts");

// An answer with status 200 can still carry an error (copies and completions).
base::Error BodyError(std::string_view op, const HttpResponse& r) {
  if (!r.ok()) return objstore::StatusError("s3", op, r);
  objstore::XmlError x = objstore::ParseXmlError(r.body);
  // No error code in the body means success, reported as an empty Error.
  if (x.code.empty()) return {};
  return base::Errorf("s3: {}: {}: {}", op, x.code, x.message);
}

// Writes a part's bytes at their offsets, refusing any beyond its end (a server that ignores
// the range would otherwise overwrite the next part).
class RangeWriter : public Writer {
 public:
  // pos is the next offset to write and end the first one past the part: for bytes 0 to 99 they
  // start as 0 and 100. bytes is shared by all parts of a download, hence atomic.
  RangeWriter(WriterAt& out, int64_t pos, int64_t end, std::atomic<int64_t>& bytes)
      : out_(out), pos_(pos), end_(end), bytes_(bytes) {}
  IOResult Write(std::span<const uint8_t> buf) override {
    // A buffer that would cross the end is refused whole, so none of it reaches the next part.
    if (pos_ + int64_t(buf.size()) > end_) {
      err_ = base::Error("s3: GetObject: the answer runs past the range asked for");
      return {0, err_};
    }
    IOResult r = out_.WriteAt(buf, pos_);
    // Advances by what was really written, so the position and the count stay right after a short
    // write as well.
    pos_ += int64_t(r.n);
    bytes_ += int64_t(r.n);
    // Kept so that GetPart can tell a failure of the output from a connection that broke off.
    if (!r.ok()) err_ = r.err;
    return r;
  }
  int64_t pos() const { return pos_; }
  const base::Error& err() const { return err_; }

 private:
  WriterAt& out_;
  int64_t pos_;
  const int64_t end_;
  std::atomic<int64_t>& bytes_;
  base::Error err_;
};

// The object size of a Content-Range answer ("bytes 0-99/1234"), or -1.
int64_t TotalOfContentRange(std::string_view v) {
  // A total the server does not know is sent as an asterisk, which is no decimal number and so
  // gives -1. That never equals a real object size.
  const size_t slash = v.rfind('/');
  int64_t total = -1;
  if (slash == std::string_view::npos || !objstore::ParseDecimal(v.substr(slash + 1), total)) return -1;
  return total;
}

}  // namespace

S3Store::S3Store(const S3Settings& s, nakku::cloudsign::SigV4Credentials creds)
    : s_(s), creds_(std::move(creds)) {
  // An endpoint that names no scheme gets https; one that does keeps its own, http included.
  std::string scheme = "https://", host;
  if (s_.endpoint.empty()) {
    host = s_.region == "us-east-1" ? "s3.amazonaws.com" : "s3." + s_.region + ".amazonaws.com";
  } else {
    std::string_view e = s_.endpoint;
    if (const size_t p = e.find("://"); p != std::string_view::npos) {
      // The three extra characters keep the separator in the scheme, so scheme and host can simply
      // be joined.
      scheme = std::string(e.substr(0, p + 3));
      e.remove_prefix(p + 3);
    }
    while (!e.empty() && e.back() == '/') e.remove_suffix(1);
    // Trailing slashes are gone by now, because request paths begin with one themselves.
    host = std::string(e);
  }
  // Path style puts the bucket in the path, the other style in the host name. bucket_in_path_
  // stays empty in the second case, so Send can prepend it either way.
  if (s_.legacy_path_style) {
    base_url_ = scheme + host;
    bucket_in_path_ = "/" + UriEncode(s_.bucket);
  } else {
    base_url_ = scheme + s_.bucket + "." + host;
  }
}

std::string S3Store::Url(const std::string& remote_path) const {
  return "s3://" + s_.bucket + "@" + s_.endpoint + remote_path;
}

bool S3Store::IsDirObject(const std::string&, const ObjectInfo& info) const {
  // Compares only the beginning, so a type followed by parameters such as a charset still counts.
  // The first type is the one PutDirMarker writes.
  return info.content_type.rfind("application/x-directory", 0) == 0 ||
         info.content_type.rfind("httpd/unix-directory", 0) == 0;
}

base::Result<HttpResponse> S3Store::Send(const base::ContextPtr& ctx, Call c, Writer* sink) {
  nakku::cloudsign::SigV4Request sr;
  sr.method = c.method;
  // Used for both the signature and the URL, which must agree. List leaves the key empty and so
  // addresses the bucket itself.
  sr.path = bucket_in_path_ + "/" + UriEncode(c.key, true);
  sr.query = std::move(c.query);
  sr.headers = std::move(c.headers);
  // Signature version 4 requires the host among the signed headers. It is left out of the
  // request's own headers further down, where the URL already supplies it.
  sr.headers.emplace_back("host", objstore::HostHeaderOf(base_url_));
  // S3 does not keep a customer's key, so it has to come with each request that reads or writes
  // the object. This must happen before signing, as the signature covers these headers.
  if (c.customer_key && !s_.sse_key.empty()) {
    sr.headers.emplace_back("x-amz-server-side-encryption-customer-algorithm", s_.sse_algo);
    sr.headers.emplace_back("x-amz-server-side-encryption-customer-key", s_.sse_key);
    sr.headers.emplace_back("x-amz-server-side-encryption-customer-key-MD5", s_.sse_hash);
  }
  // A copy needs the key twice: here to read the source and above to write the target. Both
  // objects use the same one.
  if (c.copy_source_key && !s_.sse_key.empty()) {
    sr.headers.emplace_back("x-amz-copy-source-server-side-encryption-customer-algorithm", s_.sse_algo);
    sr.headers.emplace_back("x-amz-copy-source-server-side-encryption-customer-key", s_.sse_key);
    sr.headers.emplace_back("x-amz-copy-source-server-side-encryption-customer-key-MD5", s_.sse_hash);
  }
  // Object data goes unsigned (hashing every part costs more than the transfer on a fast
  // link; TLS guards it on the way); small request bodies are signed.
  sr.payload_hash = c.body_reader || c.data ? std::string(nakku::cloudsign::kUnsignedPayload)
                                            : nakku::cloudsign::Sha256Hex(c.body);
  // Without an access key the request goes out unsigned, as an anonymous one.
  if (!creds_.access_key.empty()) {
    nakku::cloudsign::SignV4(sr, creds_, s_.region, "s3", std::chrono::system_clock::now());
  }
  objstore::HttpRequest req;
  req.method = sr.method;
  // Built from the same query the signature was computed over, so the server verifies exactly what
  // it receives.
  const std::string q = nakku::cloudsign::CanonicalQuery(sr.query);
  req.url = base_url_ + sr.path + (q.empty() ? "" : "?" + q);
  for (auto& h : sr.headers)
    if (h.first != "host") req.headers.push_back(std::move(h));
  // Moved out only now, since the payload hash above may have been computed from it.
  req.body = std::move(c.body);
  req.body_reader = c.body_reader;
  req.body_length = c.body_length;
  req.insecure = s_.insecure_skip_verify;
  return objstore::HttpDo(ctx, req, sink);
}

base::Result<ObjectInfo> S3Store::Head(const base::ContextPtr& ctx, const std::string& key) {
  Call c{.method = "HEAD", .key = key, .customer_key = true};
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
  if (!r.ok()) return base::Fail(objstore::StatusError("s3", "HeadObject", r));
  // A HEAD answer has no body, so size, time and user metadata all come from its headers.
  return objstore::InfoFromHeaders(r, "x-amz-meta-");
}

base::Result<objstore::ListPage> S3Store::List(const base::ContextPtr& ctx, const std::string& prefix,
                                               bool delimited, int max_keys, const std::string& token) {
  Call c;
  c.query = {{"list-type", "2"}, {"prefix", prefix}, {"max-keys", std::to_string(max_keys)}};
  // The delimiter makes the server fold deeper names together: under prefix a/, the keys a/x and
  // a/b/y come back as the item a/x and the common prefix a/b/.
  if (delimited) c.query.emplace_back("delimiter", "/");
  if (!token.empty()) c.query.emplace_back("continuation-token", token);
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
  if (!r.ok()) return base::Fail(objstore::StatusError("s3", "ListObjectsV2", r));
  pugi::xml_document doc;
  if (!doc.load_buffer(r.body.data(), r.body.size()))
    return base::Fail(base::Error("s3: ListObjectsV2: the answer is not XML"));
  pugi::xml_node root = doc.child("ListBucketResult");
  objstore::ListPage page;
  for (pugi::xml_node n : root.children("Contents")) {
    objstore::ListItem item;
    item.name = n.child_value("Key");
    int64_t size = 0;
    // A size that does not parse leaves the item's default in place.
    if (objstore::ParseDecimal(n.child_value("Size"), size)) item.info.size = size;
    item.info.mtime = objstore::ParseISOTime(n.child_value("LastModified"));
    page.items.push_back(std::move(item));
  }
  for (pugi::xml_node n : root.children("CommonPrefixes")) {
    // A common prefix is no object, so it carries empty info and is marked by the flag instead.
    page.items.push_back({n.child_value("Prefix"), true, {}});
  }
  // next stays empty on the last page. Otherwise it is the token to pass to the following call.
  if (std::string_view(root.child_value("IsTruncated")) == "true") {
    page.next = root.child_value("NextContinuationToken");
  }
  return page;
}

base::Status S3Store::Delete(const base::ContextPtr& ctx, const std::string& key) {
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, {.method = "DELETE", .key = key}));
  // S3 also reports success for a key that does not exist, so an Ok does not prove that there was
  // an object.
  if (!r.ok()) return base::Fail(objstore::StatusError("s3", "DeleteObject", r));
  return base::Ok();
}

base::Status S3Store::PutDirMarker(const base::ContextPtr& ctx, const std::string& key) {
  Call c{.method = "PUT", .key = key, .customer_key = true};
  // The marker is an object with an empty body; this type is what lets IsDirObject recognise it
  // later.
  c.headers.emplace_back("Content-Type", "application/x-directory");
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
  if (!r.ok()) return base::Fail(objstore::StatusError("s3", "PutObject", r));
  return base::Ok();
}

base::Status S3Store::Copy(const base::ContextPtr& ctx, const std::string& src, const std::string& dst,
                           const ObjectInfo& src_info) {
  // An object of exactly copy_limit bytes still goes in one request.
  if (src_info.size > copy_limit) return CopyMultipart(ctx, src, dst, src_info);
  Call c{.method = "PUT", .key = dst, .customer_key = true, .copy_source_key = true};
  c.headers.emplace_back("x-amz-copy-source", "/" + s_.bucket + "/" + UriEncode(src, true));
  // Has the server take over the source's metadata, content type included.
  c.headers.emplace_back("x-amz-metadata-directive", "COPY");
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
  // The server may send status 200 before the copy has finished and report a failure in the body.
  if (base::Error e = BodyError("CopyObject", r); !e.ok()) return base::Fail(e);
  return base::Ok();
}

base::Status S3Store::Download(const base::ContextPtr& ctx, const std::string& key, int64_t offset,
                               Writer& out, int64_t& bytes) {
  Call c{.key = key, .customer_key = true};
  // No Range for offset 0: an empty object has no byte 0, and S3 would refuse the range. Offset 5
  // asks for everything from the sixth byte on.
  if (offset > 0) c.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  objstore::CountingWriter sink(out, bytes);
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c), &sink));
  if (!r.ok()) return base::Fail(objstore::StatusError("s3", "GetObject", r));
  return base::Ok();
}

base::Result<std::string> S3Store::GetPart(const base::ContextPtr& ctx, const std::string& key, int64_t first,
                                           int64_t last, int64_t size, WriterAt& out,
                                           std::atomic<int64_t>& bytes) {
  for (int attempt = 1;; ++attempt) {
    // A new sink for each attempt starts at first again, so a retry overwrites the part from its
    // beginning.
    RangeWriter sink(out, first, last + 1, bytes);
    Call c{.key = key, .customer_key = true};
    c.headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
    auto r = Send(ctx, std::move(c), &sink);
    if (!r) {
      // A body that broke off is asked for again, whole (the request layer retries the
      // requests that never got as far).
      const int64_t written = sink.pos() - first;
      // Tries again only if some bytes had arrived, the output itself did not fail, the context is
      // still live and fewer than three attempts were made.
      if (written == 0 || !sink.err().ok() || ctx->Done() || attempt == 3) return base::Fail(r.error());
      // The retry counts these bytes again. If a part of 100 bytes breaks off after 40, the count
      // falls back by 40 and ends at 100, not 140.
      bytes -= written;
      continue;
    }
    if (!r->ok()) return base::Fail(objstore::StatusError("s3", "GetObject", *r));
    // Status 206 shows that the range was honoured, the position that the part is complete, and
    // the total that the object still has the expected size. For bytes 0 to 99 the position must
    // be 100.
    if (r->status != 206 || sink.pos() != last + 1 || TotalOfContentRange(r->Header("content-range")) != size)
      return base::Fail(kObjectChanged);
    return r->Header("etag");
  }
}

base::Status S3Store::DownloadAt(const base::ContextPtr& ctx, const std::string& key, int64_t size,
                                 WriterAt& out, int64_t& bytes) {
  const int64_t part = download_part_size;
  // One part needs no runner. An empty object also takes this way and is asked for without a
  // range.
  if (size <= part) {
    OffsetWriter w(out, 0);
    return Download(ctx, key, 0, w, bytes);
  }
  // The parts add to this from several threads; the caller's plain counter gets the sum once they
  // have all ended.
  std::atomic<int64_t> got{0};
  objstore::PartRunner runner(ctx, s_.download_concurrency);
  // The parts in flight stay within a few parts of the oldest unfinished one, so a sink that
  // hands the bytes on in order is never asked to hold much beyond its reader.
  const size_t window = 2 * size_t(std::max(1, s_.download_concurrency));
  // Every part must come from the same version of the object: the first part to arrive
  // names it.
  std::mutex mu;
  std::optional<std::string> version;
  size_t index = 0;
  for (int64_t start = 0; start < size; start += part, ++index) {
    // With a concurrency of 4 the window is 8, so part 8 is started only after part 0 has ended.
    if (index >= window && !runner.WaitEnded(index - window)) break;
    // Inclusive, as Range wants it: size 25 with parts of 10 gives 0-9, 10-19 and 20-24.
    const int64_t last = std::min(size, start + part) - 1;
    // start and last are copied because the loop moves on while the part runs. The other locals
    // are taken by reference, which holds because Wait is called before they go out of scope.
    auto fetch = [&, start, last]() -> base::Result<std::string> {
      ASSIGN_OR_RETURN(std::string etag, GetPart(runner.ctx(), key, start, last, size, out, got));
      std::lock_guard lock(mu);
      // Checked under the lock, so exactly one part sets the version and the rest compare with it.
      // Equal size alone would not reveal an object replaced by another of the same length.
      if (!version) version = etag;
      if (etag != *version) return base::Fail(kObjectChanged);
      return etag;
    };
    if (!runner.Run(std::move(fetch), index)) break;
  }
  // Reached after a break as well; the reason for stopping early comes from here.
  const base::Error e = runner.Wait();
  // Added on failure too, so the caller learns how much did arrive.
  bytes += got;
  if (!e.ok()) return base::Fail(e);
  return base::Ok();
}

base::Status S3Store::Upload(const base::ContextPtr& ctx, const std::string& key,
                             const std::string& content_type, Reader& body, int64_t& bytes) {
  std::string first;
  // Reads the first part before any request is made, so a body that fails this early leaves
  // nothing on the server.
  ASSIGN_OR_RETURN(const bool ended, objstore::FillPart(body, first, size_t(part_size)));
  if (!ended) return UploadMultipart(ctx, key, content_type, body, std::move(first), bytes);
  // The whole body is here: one request stores it, or nothing.
  Call c{.method = "PUT", .key = key, .customer_key = true};
  if (!content_type.empty()) c.headers.emplace_back("Content-Type", content_type);
  // Taken now, because first is moved from on the next line.
  const int64_t n = int64_t(first.size());
  c.body = std::move(first);
  // Marks the body as object data, which Send leaves out of the signature.
  c.data = true;
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
  if (!r.ok()) return base::Fail(objstore::StatusError("s3", "PutObject", r));
  // Set only once the server has accepted the object; a failed request leaves the counter alone.
  bytes = n;
  return base::Ok();
}

base::Result<std::string> S3Store::CreateMultipart(const base::ContextPtr& ctx, const std::string& key,
                                                   const std::string& content_type) {
  Call c{.method = "POST", .key = key, .customer_key = true};
  // The uploads parameter, with no value, is what turns this POST into the start of a multipart
  // upload.
  c.query = {{"uploads", ""}};
  if (!content_type.empty()) c.headers.emplace_back("Content-Type", content_type);
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
  if (base::Error e = BodyError("CreateMultipartUpload", r); !e.ok()) return base::Fail(e);
  pugi::xml_document doc;
  // The parse result needs no check: a document that did not load has no UploadId, and the empty
  // id is refused below.
  doc.load_buffer(r.body.data(), r.body.size());
  std::string id = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
  if (id.empty()) return base::Fail(base::Error("s3: CreateMultipartUpload: no upload id in the answer"));
  return id;
}

base::Status S3Store::CompleteMultipart(const base::ContextPtr& ctx, const std::string& key,
                                        const std::string& upload_id, const std::vector<std::string>& etags) {
  std::string xml = "<CompleteMultipartUpload>";
  for (size_t i = 0; i < etags.size(); ++i) {
    // S3 numbers parts from 1, so etags[0] belongs to part 1. The list must be in ascending part
    // order.
    xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  Call c{.method = "POST", .key = key};
  c.query = {{"uploadId", upload_id}};
  c.headers.emplace_back("Content-Type", "application/xml");
  c.body = std::move(xml);
  ASSIGN_OR_RETURN(HttpResponse r, Send(ctx, std::move(c)));
  // Assembling the parts can take long, and S3 may answer 200 first and report a failure in the
  // body afterwards.
  if (base::Error e = BodyError("CompleteMultipartUpload", r); !e.ok()) return base::Fail(e);
  return base::Ok();
}

void S3Store::AbortMultipart(const std::string& key, const std::string& upload_id) {
  // On its own context: the upload's may be what ended it.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Background(), std::chrono::seconds(30));
  // S3 keeps the parts of an unfinished upload until it is completed or aborted. The answer is
  // ignored, since callers act on the failure that led here.
  Call c{.method = "DELETE", .key = key};
  c.query = {{"uploadId", upload_id}};
  (void)Send(ctx, std::move(c));
  cancel();
}

base::Status S3Store::UploadMultipart(const base::ContextPtr& ctx, const std::string& key,
                                      const std::string& content_type, Reader& body, std::string first,
                                      int64_t& bytes) {
  ASSIGN_OR_RETURN(const std::string id, CreateMultipart(ctx, key, content_type));
  objstore::PartRunner runner(ctx, s_.upload_concurrency);
  // first was already taken from body by Upload, so it goes in as the start of the content, ahead
  // of what is still unread.
  auto sent = objstore::SendParts(runner, body, std::move(first), size_t(part_size), bytes,
                                  [&](size_t index, std::string data) -> base::Result<std::string> {
                                    Call c{.method = "PUT", .key = key, .customer_key = true};
                                    c.query = {{"partNumber", std::to_string(index + 1)}, {"uploadId", id}};
                                    c.body = std::move(data);
                                    c.data = true;
                                    ASSIGN_OR_RETURN(HttpResponse r, Send(runner.ctx(), std::move(c)));
                                    if (!r.ok())
                                      return base::Fail(objstore::StatusError("s3", "UploadPart", r));
                                    // Becomes this part's entry in runner.results(), which the
                                    // completion request lists.
                                    return r.Header("etag");
                                  });
  if (!sent) {
    AbortMultipart(key, id);
    return base::Fail(sent.error());
  }
  if (auto st = CompleteMultipart(ctx, key, id, runner.results()); !st) {
    AbortMultipart(key, id);
    return st;
  }
  return base::Ok();
}

base::Status S3Store::CopyMultipart(const base::ContextPtr& ctx, const std::string& src,
                                    const std::string& dst, const ObjectInfo& src_info) {
  // The parts copy only bytes, so the content type has to be given when the upload is opened.
  ASSIGN_OR_RETURN(const std::string id, CreateMultipart(ctx, dst, src_info.content_type));
  objstore::PartRunner runner(ctx, s_.upload_concurrency);
  const int64_t chunk = copy_limit;
  size_t index = 0;
  for (int64_t start = 0; start < src_info.size; start += chunk, ++index) {
    // Inclusive like a download range: size 12 with chunks of 5 gives 0-4, 5-9 and 10-11.
    const int64_t end = std::min(src_info.size, start + chunk) - 1;
    // The index and the bounds are copied, as the loop changes them while earlier parts still run.
    auto send = [this, &runner, src, dst, id, index, start, end]() -> base::Result<std::string> {
      Call c{.method = "PUT", .key = dst, .customer_key = true, .copy_source_key = true};
      c.query = {{"partNumber", std::to_string(index + 1)}, {"uploadId", id}};
      c.headers.emplace_back("x-amz-copy-source", "/" + s_.bucket + "/" + UriEncode(src, true));
      c.headers.emplace_back("x-amz-copy-source-range",
                             "bytes=" + std::to_string(start) + "-" + std::to_string(end));
      ASSIGN_OR_RETURN(HttpResponse r, Send(runner.ctx(), std::move(c)));
      // Tested before the general check, which would report it like any other failure. Wrapping
      // keeps the server's message and lets the test for kNoPartCopy below recognise the cause.
      if (r.status == 501)
        return base::Fail(base::Error::WithCause(BodyError("UploadPartCopy", r).message(), kNoPartCopy));
      if (base::Error e = BodyError("UploadPartCopy", r); !e.ok()) return base::Fail(e);
      pugi::xml_document doc;
      doc.load_buffer(r.body.data(), r.body.size());
      // A part copy returns its ETag in the body, unlike UploadPart, which has it in a header.
      return std::string(doc.child("CopyPartResult").child_value("ETag"));
    };
    if (!runner.Run(std::move(send), index)) break;
  }
  if (base::Error e = runner.Wait(); !e.ok()) {
    // Comes before the fallback too, because the streamed copy does not use this upload.
    AbortMultipart(dst, id);
    // Servers without part copies (some S3-compatible ones) get the bytes through us instead.
    if (e.Is(kNoPartCopy)) return objstore::StreamCopy(*this, ctx, src, dst, src_info.content_type);
    return base::Fail(e);
  }
  if (auto st = CompleteMultipart(ctx, dst, id, runner.results()); !st) {
    AbortMultipart(dst, id);
    return st;
  }
  return base::Ok();
}

}  // namespace kavel::s3fs
