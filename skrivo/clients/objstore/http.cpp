/*
 * Sends HTTP requests through libcurl along two paths that share Prepare and the curl callbacks.
 * Http::Do borrows an idle easy handle and passes it to Attempts, which signs a copy of the
 * request and runs Once for each try. Http::Open signs once and gives the request to a
 * StreamReader, which drives a multi handle from the StreamPool as its caller reads. In both, the
 * context is checked before and during a transfer, and a refused status becomes an error through
 * Refused. The functions at the end take apart URLs, headers, dates and XML errors for the code
 * above this transport.
 */
#include "skrivo/clients/objstore/http.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "nakku/cloudsign/uri_encode.h"
#include "nakku/utf8.h"
#include "skrivo/clients/objstore/xml.h"

namespace skrivo::clients::objstore {

const base::Error ErrNotFound("not found");

namespace {

// At most three waits come between the four tries: 200, 400 and 800 ms, 1.4 seconds in all besides
// the requests themselves.
constexpr int kAttempts = 4;
constexpr auto kFirstBackoff = std::chrono::milliseconds(200);

std::once_flag curl_init;

void InitCurl() {
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Curl passes one whole header line a call, without a terminating NUL, hence the copy by length.
// Returning any other count than size * n would make curl fail the transfer. A line with no colon,
// such as the blank one that ends the headers, is ignored, and a repeated name keeps its last
// value.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* resp = static_cast<HttpResponse*>(user);
  std::string line(data, size * n);
  if (line.starts_with("HTTP/")) {
    resp->headers.clear();  // a new response (after 100 Continue or a redirect)
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos)
    resp->headers[nakku::AsciiLower(line.substr(0, colon))] =
        nakku::TrimAscii(nakku::TrimAsciiRight(std::string_view(line).substr(colon + 1), " \t\r\n"), " \t");
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Borrows the body, which must outlive the transfer. Once makes a new Upload for each attempt, so
// a retry sends from byte 0 again.
struct Upload {
  const std::string* body;
  size_t at = 0;
};

// Copies what fits and moves on: a body of 100000 bytes with room for 65536 goes out as 65536,
// then 34464. A return of 0 means the end of the body to curl.
size_t OnRead(char* out, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t want = std::min(size * n, up->body->size() - up->at);
  std::memcpy(out, up->body->data() + up->at, want);
  up->at += want;
  return want;
}

// Aborts a transfer once the context has ended; curl calls this often while data moves and
// about once a second while it waits.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<base::Context*>(user)->Done() ? 1 : 0;
}

// Curl copies each line, so the temporary string may go, but a handle given the list keeps only
// its pointer. The caller frees the list once the transfer is over.
curl_slist* HeaderList(const HttpRequest& req) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) {
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // An empty Expect stops curl from adding "Expect: 100-continue" to larger uploads and holding
  // the body back for the answer.
  list = curl_slist_append(list, "Expect:");
  return list;
}

// Sets everything but the body's write callback, which the caller must add afterwards because the
// reset here would drop it. Curl keeps the addresses of resp, up, headers and ctx, so they must
// stay in place until the transfer ends.
void Prepare(CURL* c, const HttpRequest& req, HttpResponse& resp, Upload& up, curl_slist* headers,
             base::Context* ctx) {
  // Clears the options of the handle's previous request, such as NOBODY after a HEAD, but keeps
  // its open connections.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // Without this curl would never call OnProgress, and an ended context could not stop a running
  // transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, ctx);
  // A stalled server ends the request rather than the run's time.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.method == "HEAD") {
    // Tells curl that no body follows the headers; otherwise it would wait for the announced
    // length.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Upload mode sends PUT by default; for another method, such as POST or DELETE, only the
    // method word is replaced. The size given below spares a chunked body, and an empty body has
    // size 0.
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

bool Retryable(long status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

// An abort by OnProgress is reported as the context's own error, so callers see why the run ended
// rather than curl's text about a callback.
base::Error CurlError(CURLcode rc, const base::ContextPtr& ctx) {
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx->Done()) return ctx->Err();
  return base::Error(curl_easy_strerror(rc));
}

base::Error Refused(const HttpResponse& resp, const ErrorOf& error_of) {
  base::Error e = error_of(resp);
  return resp.status == 404 ? base::Error::WithCause(e.message(), ErrNotFound) : e;
}

}  // namespace

// Multi handles, each with its easy handle, kept between streamed GETs so that their
// connections are reused (a connection lives in its multi handle's cache). Shared with the
// readers, which may outlive the Http that opened them.
class StreamPool {
 public:
  struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
  };

  ~StreamPool() {
    for (Handles& h : idle_) Free(h);
  }

  // Takes the pair given back last. New handles are made outside the lock and either may be null,
  // which Start checks.
  Handles Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return {curl_multi_init(), curl_easy_init()};
  }

  // h's easy handle must not be in its multi handle.
  void Give(Handles h) {
    {
      // Keeps up to 16 idle pairs; one more is freed, after the lock is released, which closes its
      // connection.
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(h);
        return;
      }
    }
    Free(h);
  }

  static void Free(Handles h) {
    if (h.multi != nullptr) curl_multi_cleanup(h.multi);
    if (h.easy != nullptr) curl_easy_cleanup(h.easy);
  }

 private:
  static constexpr size_t kMaxIdle = 16;
  std::mutex mu_;
  std::vector<Handles> idle_;
};

namespace {

// A GET whose body is read on demand: the transfer runs inside Read, through a multi handle,
// until some bytes are buffered. A transfer read to its end hands its handles back to the pool
// with the connection open; one given up midway closes its connection.
class StreamReader final : public kavel::Reader {
 public:
  StreamReader(base::ContextPtr ctx, HttpRequest req, std::shared_ptr<StreamPool> pool)
      : ctx_(std::move(ctx)), req_(std::move(req)), pool_(std::move(pool)) {}
  // The easy handle must leave the multi handle before the pair is pooled or freed. A drained
  // refusal such as a 404 also counts as finished, since curl reports CURLE_OK for it.
  ~StreamReader() override {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    StreamPool::Handles h{multi_, easy_};
    if (done_ && rc_ == CURLE_OK && added_)
      pool_->Give(h);
    else
      StreamPool::Free(h);
    curl_slist_free_all(headers_);
  }

  // On failure the destructor cleans up whatever was taken so far. An answer without a body never
  // sets got_body_, so done_ has to end the loop as well.
  base::Status Start() {
    StreamPool::Handles h = pool_->Take();
    multi_ = h.multi;
    easy_ = h.easy;
    if (easy_ == nullptr || multi_ == nullptr) return base::Fail(base::Error("curl: out of memory"));
    headers_ = HeaderList(req_);
    Prepare(easy_, req_, resp_, up_, headers_, ctx_.get());
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
      return base::Fail(base::Error("curl: cannot start the request"));
    added_ = true;
    // Runs until the status line and headers are in (or the transfer ends).
    while (!done_ && !got_body_) {
      if (auto st = Step(); !st) return st;
    }
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &resp_.status);
    return base::Ok();
  }

  HttpResponse& response() { return resp_; }
  // Reads the rest of an error response's body.
  void Drain() {
    while (!done_) {
      if (!Step()) return;
    }
    resp_.body = std::move(buf_);
  }

  // Runs the transfer only when the buffer is used up. With 16384 bytes buffered and room for
  // 10000, two calls return 10000 and 6384, and the next runs curl again. A transfer error is
  // reported after the bytes that came before it.
  kavel::IOResult Read(std::span<uint8_t> out) override {
    while (at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
      if (done_) {
        if (rc_ != CURLE_OK) return {0, CurlError(rc_, ctx_)};
        return {0, kavel::ErrEOF};
      }
      if (auto st = Step(); !st) return {0, st.error()};
    }
    size_t n = std::min(out.size(), buf_.size() - at_);
    std::memcpy(out.data(), buf_.data() + at_, n);
    at_ += n;
    return {n, {}};
  }

 private:
  // Runs inside curl_multi_perform, on the thread that called Step, so buf_ needs no lock. The
  // first body bytes prove that the headers are complete.
  static size_t OnData(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<StreamReader*>(user);
    self->got_body_ = true;
    self->buf_.append(data, size * n);
    return size * n;
  }

  // One round of the transfer, which may bring no data, so callers loop. Its failures are those of
  // the context or the multi handle; the transfer's own result is kept in rc_.
  base::Status Step() {
    if (ctx_->Done()) return base::Fail(ctx_->Err());
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return base::Fail(base::Error(curl_multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        rc_ = msg->data.result;
      }
    }
    // Waits for the socket only when Read has nothing to hand out. The 200 ms limit brings the
    // loop back to the context check.
    if (!done_ && buf_.size() == at_) curl_multi_poll(multi_, nullptr, 0, 200, nullptr);
    return base::Ok();
  }

  base::ContextPtr ctx_;
  HttpRequest req_;
  HttpResponse resp_;
  // Points into this object, as do the addresses given to curl, so a reader must not move; Open
  // hands it on by unique_ptr.
  Upload up_{&req_.body};
  std::shared_ptr<StreamPool> pool_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  curl_slist* headers_ = nullptr;
  std::string buf_;
  size_t at_ = 0;
  bool done_ = false;
  bool got_body_ = false;
  CURLcode rc_ = CURLE_OK;
};

}  // namespace

Http::Http(base::ContextPtr ctx, Signer sign, ErrorOf error_of)
    : ctx_(std::move(ctx)),
      sign_(std::move(sign)),
      error_of_(std::move(error_of)),
      streams_(std::make_shared<StreamPool>()) {
  InitCurl();
}

Http::~Http() {
  for (CURL* c : idle_) curl_easy_cleanup(c);
}

// Makes one attempt with a request already signed. An answer of any status is a success here;
// Attempts judges it.
base::Result<HttpResponse> Http::Once(CURL* curl, HttpRequest& req) {
  if (ctx_->Done()) return base::Fail(ctx_->Err());
  HttpResponse resp;
  Upload up{&req.body};
  curl_slist* headers = HeaderList(req);
  Prepare(curl, req, resp, up, headers, ctx_.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &resp.body);
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return base::Fail(CurlError(rc, ctx_));
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

// The lock covers only the idle list, so requests run side by side, each with its own handle. The
// handle goes back after a failure too, and the list grows to the largest number of requests that
// ran at once.
base::Result<HttpResponse> Http::Do(HttpRequest req) {
  CURL* curl = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      curl = idle_.back();
      idle_.pop_back();
    }
  }
  if (curl == nullptr) curl = curl_easy_init();
  if (curl == nullptr) return base::Fail(base::Error("curl: out of memory"));
  auto resp = Attempts(curl, std::move(req));
  std::lock_guard lock(mu_);
  idle_.push_back(curl);
  return resp;
}

base::Result<HttpResponse> Http::Attempts(CURL* curl, HttpRequest req) {
  auto backoff = kFirstBackoff;
  for (int attempt = 1;; attempt++) {
    // Signs a copy, because headers that a signer adds with Set are appended and would pile up
    // over the retries.
    HttpRequest signed_req = req;
    if (sign_) sign_(signed_req);
    auto resp = Once(curl, signed_req);
    const bool last = attempt == kAttempts || ctx_->Done();
    if (resp && (resp->status < 300 || (resp->status == 308 && req.accept_308))) return resp;
    // A 403 fails at once, while a 503 is retried and fails only on the fourth try or when the
    // context has ended. A failure without an answer is retried whatever its cause.
    if (resp && (!Retryable(resp->status) || last)) return base::Fail(Refused(*resp, error_of_));
    if (!resp && last) return resp;
    if (ctx_->WaitFor(backoff)) return base::Fail(ctx_->Err());
    backoff *= 2;
  }
}

base::Result<std::unique_ptr<kavel::Reader>> Http::Open(HttpRequest req, HttpResponse* head) {
  if (sign_) sign_(req);
  auto reader = std::make_unique<StreamReader>(ctx_, std::move(req), streams_);
  if (auto st = reader->Start(); !st) return base::Fail(st.error());
  if (reader->response().status >= 300) {
    reader->Drain();
    return base::Fail(Refused(reader->response(), error_of_));
  }
  // The copy has the status and headers but an empty body, since the bytes of the stream go to the
  // reader's buffer.
  if (head != nullptr) *head = reader->response();
  return std::unique_ptr<kavel::Reader>(std::move(reader));
}

// The path stays encoded while names and values are decoded: "/b/k%20x?prefix=a%2Fb&acl" gives the
// path "/b/k%20x" and the pairs (prefix, a/b) and (acl, empty). Pairs are appended, so query
// should come in empty.
void SplitUrl(const std::string& url, std::string& host, std::string& path,
              std::vector<std::pair<std::string, std::string>>& query) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t slash = url.find('/', start);
  host.assign(url, start, slash == std::string::npos ? std::string::npos : slash - start);
  if (slash == std::string::npos) {
    path.assign(1, '/');
    return;
  }
  size_t q = url.find('?', slash);
  path.assign(url, slash, q == std::string::npos ? std::string::npos : q - slash);
  if (q == std::string::npos) return;
  const std::string text = url.substr(q + 1);
  size_t at = 0;
  while (at < text.size()) {
    size_t amp = text.find('&', at);
    if (amp == std::string::npos) amp = text.size();
    const std::string item = text.substr(at, amp - at);
    // Splits at the first '=', so a value may itself contain one.
    size_t eq = item.find('=');
    query.emplace_back(nakku::cloudsign::UriDecode(item.substr(0, eq)),
                       eq == std::string::npos ? "" : nakku::cloudsign::UriDecode(item.substr(eq + 1)));
    at = amp + 1;
  }
}

// A missing length gives size 0 and a missing or unreadable date the zero time.
ObjectInfo InfoFromHeaders(const std::string& name, const HttpResponse& resp) {
  return ObjectInfo{name, std::atoll(resp.Header("content-length").c_str()),
                    ParseHttpDate(resp.Header("last-modified"))};
}

base::Error XmlStoreError(const HttpResponse& resp) {
  pugi::xml_document doc;
  if (!resp.body.empty() && doc.load_buffer(resp.body.data(), resp.body.size())) {
    if (pugi::xml_node err = doc.child("Error")) {
      // Azure's messages go on with request ids and times on further lines.
      std::string message = Child(err, "Message");
      message = message.substr(0, message.find('\n'));
      return base::Errorf("{}: {} (HTTP {})", Child(err, "Code"), message, resp.status);
    }
  }
  // The answer to a HEAD has no body, so the code can come only from this header.
  if (std::string code = resp.Header("x-ms-error-code"); !code.empty()) {
    return base::Errorf("{} (HTTP {})", code, resp.status);
  }
  if (resp.status == 404) return base::Error("NotFound: no such object (HTTP 404)");
  if (resp.status == 403) return base::Error("Forbidden: access denied (HTTP 403)");
  return base::Errorf("HTTP {}", resp.status);
}

std::chrono::system_clock::time_point ParseHttpDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr) return {};
  // timegm reads the fields as UTC, where mktime would apply the local zone. The trailing zone
  // name is not examined.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

std::chrono::system_clock::time_point ParseIsoTime(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return {};
  auto t = std::chrono::system_clock::from_time_t(::timegm(&tm));
  if (*end == '.') {
    int64_t frac = 0, scale = 1000000000;
    // Each digit is worth a tenth of the one before: ".25" adds 200000000 and 50000000 ns. Digits
    // after the ninth are skipped.
    for (++end; *end >= '0' && *end <= '9'; ++end) {
      if (scale > 1) {
        scale /= 10;
        frac += (*end - '0') * scale;
      }
    }
    t += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(frac));
  }
  return t;
}

std::string HttpDateNow() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace skrivo::clients::objstore
