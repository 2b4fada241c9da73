/*
 * Runs blocking HTTP requests through libcurl's easy interface and turns each outcome into a
 * Result. HttpDo repeats DoOnce, which borrows a pooled handle, sets its options afresh and waits
 * in curl_easy_perform. During that call libcurl enters OnHeader, OnBody, OnRead and OnProgress,
 * which share one Exchange on DoOnce's stack. They fill in the response there and park sink and
 * body errors, since a callback can only tell libcurl to stop. DoOnce then picks the error to
 * return and decides whether the attempt may be repeated.
 */
#include "kavel/objstore/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "nakku/utf8.h"

namespace kavel::objstore {
namespace {

// Easy handles keep their connections between requests; a small pool shares them.
class HandlePool {
 public:
  // Global set-up must precede the first easy handle; the function-local static in Pool() makes it
  // run once, even with several threads starting together.
  HandlePool() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~HandlePool() {
    for (CURL* h : free_) curl_easy_cleanup(h);
  }
  // Hands out the handle returned last, and creates one outside the lock when none is idle. The
  // result may be null.
  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        CURL* h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void Give(CURL* h) {
    // The reset drops the pointers to the finished request's Exchange and header list but keeps
    // open connections, which is what pooling is for.
    curl_easy_reset(h);
    std::lock_guard lock(mu_);
    // This caps idle handles at 64, not the number in use; a surplus handle is destroyed with its
    // connections.
    if (free_.size() < 64) {
      free_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> free_;
};

HandlePool& Pool() {
  static HandlePool* pool = new HandlePool();  // lives to the end of the process
  return *pool;
}

// State of one attempt. The pointers are borrowed and must stay valid until curl_easy_perform
// returns.
struct Exchange {
  const base::ContextPtr* ctx;
  const HttpRequest* req;
  Writer* sink;
  HttpResponse resp;
  base::Error sink_err;
  base::Error body_err;
  bool status_seen = false;
  bool streamed = false;  // bytes went to the sink
  // Offset of the next unsent byte of req->body; not used with a body_reader.
  int64_t body_pos = 0;
};

// Called with one whole header line at a time. Returning anything but size * n would abort the
// transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue or a redirect): start over.
    ex->resp.headers.clear();
    const size_t sp = line.find(' ');
    // For "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. A line
    // without a space gives status 0, which is not ok().
    ex->resp.status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  const size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is passed over here.
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
    value.remove_suffix(1);
  // "ETag: abc\r\n" is stored as "etag" and "abc"; lower-case names let Header() compare exactly.
  ex->resp.headers.emplace_back(nakku::AsciiLower(line.substr(0, colon)), std::string(value));
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t len = size * n;
  // The status is known by now, as headers precede the body. An error answer's text therefore goes
  // to the response and never into the sink.
  if (ex->sink && ex->resp.ok()) {
    // Set before the write, so that a write failing halfway also rules out another attempt.
    ex->streamed = true;
    IOResult r = ex->sink->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), len));
    if (!r.ok()) {
      ex->sink_err = r.err;
      return 0;
    }
    return len;
  }
  ex->resp.body.append(data, len);
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t want = size * n;
  if (ex->req->body_reader) {
    IOResult r = ex->req->body_reader->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), want));
    // Bytes are passed on even if the same result carries an error or the end; only a read of
    // nothing is asked for its reason.
    if (r.n > 0) return r.n;
    if (r.eof()) return 0;
    // Returning 0 would tell libcurl the body is complete, so an empty read without a reason
    // becomes an error.
    ex->body_err = r.err.ok() ? base::Error("empty read") : r.err;
    return CURL_READFUNC_ABORT;
  }
  const std::string& body = ex->req->body;
  const size_t left = body.size() - size_t(ex->body_pos);
  const size_t take = std::min(left, want);
  std::copy_n(body.data() + ex->body_pos, take, buf);
  ex->body_pos += int64_t(take);
  return take;
}

// libcurl calls this repeatedly, also while no data moves; a nonzero result aborts the transfer,
// which is how the context ends a request.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(user);
  return (*ex->ctx)->Done() ? 1 : 0;
}

// Makes one attempt. An error status is still a successful Result, and retryable can be true for
// either outcome.
base::Result<HttpResponse> DoOnce(const base::ContextPtr& ctx, const HttpRequest& req, Writer* sink,
                                  bool& retryable) {
  retryable = false;
  CURL* h = Pool().Take();
  if (!h) return base::Fail(base::Error("http: cannot create a request handle"));
  std::unique_ptr<CURL, void (*)(CURL*)> guard(h, [](CURL* c) { Pool().Give(c); });
  Exchange ex{&ctx, &req, sink, {}, {}, {}, false, false, 0};

  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // A header name with no value removes libcurl's own "Expect: 100-continue", which can delay an
  // upload while it waits for an interim answer.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list_guard(list, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // Keeps libcurl from using signals for timeouts, which do not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Only connecting is limited, to 10 seconds; the transfer itself lasts until it finishes, fails
  // or the context ends.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  // Without this libcurl would not call OnProgress.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  if (req.insecure) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // PUT and POST count as having a body even when it is empty, so that a length of 0 is announced.
  const bool has_body =
      req.body_reader != nullptr || !req.body.empty() || req.method == "PUT" || req.method == "POST";
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    const int64_t len = req.body_reader ? req.body_length : int64_t(req.body.size());
    // With a negative length the size stays unset and libcurl sends the body chunked over
    // HTTP/1.1.
    if (len >= 0) curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(len));
    // CURLOPT_UPLOAD alone would send PUT; this replaces the method word and leaves the upload
    // handling as it is.
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // libcurl reports a stop by a callback with a general code, so the recorded causes are looked
    // at first.
    if (ctx->Done()) return base::Fail(ctx->Err());
    if (!ex.sink_err.ok()) return base::Fail(ex.sink_err);
    if (!ex.body_err.ok()) return base::Fail(ex.body_err);
    // A repeat needs a body that can be sent from its start and a sink that has received nothing.
    retryable = !ex.streamed && req.body_reader == nullptr;
    // The URL is left out: it may carry a shared access signature.
    return base::Fail(base::Errorf("http: {} request failed: {}", req.method, curl_easy_strerror(rc)));
  }
  const int st = ex.resp.status;
  retryable =
      (st == 500 || st == 502 || st == 503 || st == 504) && !ex.streamed && req.body_reader == nullptr;
  return std::move(ex.resp);
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return "";
}

base::Result<HttpResponse> HttpDo(const base::ContextPtr& ctx, const HttpRequest& req, Writer* sink) {
  if (ctx->Done()) return base::Fail(ctx->Err());
  for (int attempt = 1;; ++attempt) {
    bool retryable = false;
    auto r = DoOnce(ctx, req, sink, retryable);
    // The third attempt's result is returned as it stands, be it an error or a 5xx response.
    if (!retryable || attempt == 3) return r;
    // Waits 100 ms after the first attempt and 200 ms after the second, unless the context ends
    // first.
    if (ctx->WaitFor(std::chrono::milliseconds(100 * attempt))) return base::Fail(ctx->Err());
  }
}

}  // namespace kavel::objstore
