/*
 * Runs one HTTP request on libcurl and returns as soon as the final response's headers are in,
 * leaving the body for later. Start calls StartOne, and again for each redirect it follows itself.
 * StartOne sets up the handles and lets Drive pump the transfer, during which curl calls OnHeader
 * and OnBody to fill status_, headers_ and pending_. ReadAll or CopyTo then resumes Drive until
 * the transfer ends. Once finished_ is set Drive does nothing more, and a failure that came after
 * the headers waits in failure_ for the reader.
 */
#include "skrivo/api/http/http_exchange.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <climits>
#include <optional>
#include <utility>

#include "nakku/utf8.h"

namespace skrivo::api::http {
namespace {

constexpr long kMaxRedirects = 10;
constexpr int kPollMs = 100;

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void EnsureCurl() {
  // A function-local static is built once, on the first call, so repeated calls cost nothing and
  // curl's global setup precedes any handle.
  static CurlGlobal once;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "GET" -> "Get", as request errors name the method.
std::string MethodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); ++i) {
    out.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                           : std::tolower(static_cast<unsigned char>(method[i]))));
  }
  return out;
}

std::string_view TrimLine(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

}  // namespace

HttpTransport::HttpTransport() {
  EnsureCurl();
  // No lock callbacks are set on the share, so the handles attached to it must not run on several
  // threads at once.
  CURLSH* sh = curl_share_init();
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  share_ = sh;
}

HttpTransport::~HttpTransport() {
  // The share goes last, because curl refuses to clean up a share that an easy handle still uses.
  if (spare_easy_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(spare_easy_));
  if (spare_multi_ != nullptr) curl_multi_cleanup(static_cast<CURLM*>(spare_multi_));
  curl_share_cleanup(static_cast<CURLSH*>(share_));
}

void* HttpTransport::TakeEasy() {
  if (spare_easy_ == nullptr) return curl_easy_init();
  // Emptying the slot while handing the handle out keeps two live exchanges from getting the same
  // one.
  return std::exchange(spare_easy_, nullptr);
}

void* HttpTransport::TakeMulti() {
  if (spare_multi_ == nullptr) return curl_multi_init();
  return std::exchange(spare_multi_, nullptr);
}

void HttpTransport::ReturnEasy(void* easy) {
  if (easy == nullptr) return;
  // The slot is already full when two exchanges were open together and the other one ended first.
  if (spare_easy_ != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(easy));
    return;
  }
  // The reset drops the options of the finished exchange, among them its callbacks and the
  // pointers to its error buffer and to the exchange itself, which are about to dangle.
  curl_easy_reset(static_cast<CURL*>(easy));
  spare_easy_ = easy;
}

void HttpTransport::ReturnMulti(void* multi) {
  if (multi == nullptr) return;
  if (spare_multi_ != nullptr) {
    curl_multi_cleanup(static_cast<CURLM*>(multi));
    return;
  }
  spare_multi_ = multi;
}

// The handles of one exchange; they go back to the transport for the next request.
struct HttpExchange::Curl {
  explicit Curl(HttpTransport& t) : transport(t) {}
  HttpTransport& transport;
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Curl() {
    // The order matters: the easy handle leaves the multi before either is kept or closed, and the
    // header list is freed only after the easy handle has stopped referring to it. Null handles
    // are fine here, as StartOne may give up before it has both.
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    transport.ReturnEasy(easy);
    transport.ReturnMulti(multi);
    curl_slist_free_all(headers);
  }
};

HttpExchange::~HttpExchange() {
  curl_.reset();
}

size_t HttpExchange::OnHeader(char* data, size_t size, size_t n, void* self) {
  static_cast<HttpExchange*>(self)->HeaderLine(std::string_view(data, size * n));
  return size * n;
}

size_t HttpExchange::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* ex = static_cast<HttpExchange*>(self);
  ex->headers_done_ = true;
  // Bytes go straight to the sink only when nothing older waits in pending_, which keeps the body
  // in order. Without a sink, as while Start waits for the headers, they collect in pending_.
  if (ex->sink_ != nullptr && ex->pending_.empty()) {
    auto written = (*ex->sink_)(std::string_view(data, size * n));
    if (!written) {
      ex->sink_failure_ = written.error();
      return 0;  // ends the transfer
    }
    return size * n;
  }
  ex->pending_.append(data, size * n);
  return size * n;
}

void HttpExchange::HeaderLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {  // a new response (interim, redirect or final)
    // Dropping the earlier block leaves only the latest response's headers. For "HTTP/1.1 404 Not
    // Found" the space is at 8, so the three characters from 9 give 404; a line without a space
    // gives 0.
    headers_.clear();
    block_location_.clear();
    const size_t sp = line.find(' ');
    status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return;
  }
  const std::string_view trimmed = TrimLine(line);
  if (trimmed.empty()) {  // the end of a header block
    const bool interim = status_ >= 100 && status_ < 200;
    // With follow_ set, curl itself moves on from a redirect that has a Location, so another
    // header block is coming. Without a Location the redirect is the final response.
    const bool followed = follow_ && IsRedirect(status_) && !block_location_.empty();
    if (!interim && !followed) headers_done_ = true;
    return;
  }
  // The test looks at the raw line, because trimming has already removed the leading blank that
  // marks a continuation.
  if ((line[0] == ' ' || line[0] == '\t') && !headers_.empty()) {  // a folded continuation
    headers_.back().second += " ";
    headers_.back().second += trimmed;
    return;
  }
  const size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) return;
  std::string name(TrimLine(trimmed.substr(0, colon)));
  std::string value(TrimLine(trimmed.substr(colon + 1)));
  if (nakku::EqualFold(name, "Location")) block_location_ = value;
  headers_.emplace_back(std::move(name), std::move(value));
}

void HttpExchange::CollectFinished() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(curl_->multi, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    finished_ = true;
    const CURLcode code = msg->data.result;
    if (code == CURLE_OK) continue;
    // The error text is copied here because errbuf belongs to curl_, which Drive releases right
    // after this call. When curl left the buffer empty, its general text for the code is used.
    std::string text = code == CURLE_TOO_MANY_REDIRECTS ? std::string("stopped after 10 redirects")
                       : curl_->errbuf[0] != '\0'       ? std::string(curl_->errbuf)
                                                        : std::string(curl_easy_strerror(code));
    failure_ = base::Error(fmt::format("{} \"{}\": {}", MethodWord(method_), url_, text));
  }
}

void HttpExchange::Drive(const std::function<bool()>& done) {
  // The finished_ test comes first because curl_ may already be gone; it makes a later ReadAll or
  // CopyTo harmless after the transfer has ended.
  while (!finished_ && !done()) {
    int running = 0;
    curl_multi_perform(curl_->multi, &running);
    CollectFinished();
    // A finished transfer needs its handles no more: the next request reuses them at once,
    // while this result may live on until the script drops it.
    if (finished_) curl_.reset();
    if (finished_ || done()) return;
    if (cancelled_ && cancelled_()) {
      finished_ = true;
      failure_ = base::Error(fmt::format("{} \"{}\": request cancelled", MethodWord(method_), url_));
      return;
    }
    int fds = 0;
    // The wait ends early on network activity, and the limit of 100 ms makes the loop come round
    // to cancelled_ even when the server is silent.
    curl_multi_poll(curl_->multi, nullptr, 0, kPollMs, &fds);
  }
}

namespace {

// Where a URL points: scheme, host and port (the scheme's default when none is given).
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// ref resolved against base, with its origin; nullopt when either cannot be read.
std::optional<std::pair<std::string, Origin>> ResolveUrl(const std::string& base, const std::string& ref) {
  CURLU* u = curl_url();
  auto part = [u](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, which, &text, flags) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  std::optional<std::pair<std::string, Origin>> out;
  // Setting a second URL on the same handle resolves it against the first: base path /x/y with ref
  // "z" gives /x/z. An empty ref leaves the base as it is, which is how Start gets the origin of
  // the first URL.
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      (ref.empty() || curl_url_set(u, CURLUPART_URL, ref.c_str(), 0) == CURLUE_OK)) {
    // With the default port filled in, an https URL without a port and one with 443 compare as the
    // same origin.
    out.emplace(part(CURLUPART_URL, 0), Origin{part(CURLUPART_SCHEME, 0), part(CURLUPART_HOST, 0),
                                               part(CURLUPART_PORT, CURLU_DEFAULT_PORT)});
  }
  curl_url_cleanup(u);
  return out;
}

// Headers that carry credentials; they never go to another origin.
bool IsCredentialHeader(std::string_view name) {
  return nakku::EqualFold(name, "Authorization") || nakku::EqualFold(name, "Cookie") ||
         nakku::EqualFold(name, "Cookie2") || nakku::EqualFold(name, "Www-Authenticate");
}

// curl keeps a method it was told to send on every redirect; it follows only the methods whose
// redirects it changes the usual way (POST becomes GET after 301, 302 and 303).
bool CurlFollows(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "POST";
}

}  // namespace

base::Result<std::unique_ptr<HttpExchange>> HttpExchange::Start(std::shared_ptr<HttpTransport> transport,
                                                                const HttpRequestSpec& spec) {
  auto first = ResolveUrl(spec.url, "");
  HttpRequestSpec current = spec;
  for (long hops = 0;; ++hops) {
    const bool follow = CurlFollows(current.method);
    // The redirects already followed here count against curl's limit: a PUT answered by one 303
    // goes on as a GET that may follow 9 more.
    ASSIGN_OR_RETURN(auto ex, StartOne(transport, current, kMaxRedirects - hops, follow));
    if (follow || !IsRedirect(ex->status_) || ex->block_location_.empty()) return ex;
    // Another method's redirect, followed here: 301, 302 and 303 go on as a GET without the
    // body, 307 and 308 repeat the method and body.
    if (hops >= kMaxRedirects)
      return base::Fail(base::Error(
          fmt::format("{} \"{}\": stopped after 10 redirects", MethodWord(spec.method), spec.url)));
    auto next = ResolveUrl(current.url, ex->block_location_);
    // A Location that cannot be resolved is no error; the caller gets the redirect response
    // itself.
    if (!next) return ex;
    if (ex->status_ != 307 && ex->status_ != 308) {
      current.method = "GET";
      current.body.reset();
    }
    current.url = next->first;
    // The comparison is with the first origin, not the previous hop. Headers erased from current
    // stay gone, even if a later hop leads back to the first origin. An unreadable first URL
    // counts as a different origin.
    if (!first || next->second != first->second) {
      std::erase_if(current.headers, [](const auto& h) { return IsCredentialHeader(h.first); });
    }
  }
}

base::Result<std::unique_ptr<HttpExchange>> HttpExchange::StartOne(std::shared_ptr<HttpTransport> transport,
                                                                   const HttpRequestSpec& spec,
                                                                   long max_redirects, bool follow) {
  EnsureCurl();
  std::unique_ptr<HttpExchange> ex(new HttpExchange());
  ex->follow_ = follow;
  ex->transport_ = std::move(transport);
  ex->cancelled_ = spec.cancelled;
  ex->method_ = spec.method;
  ex->url_ = spec.url;
  ex->curl_ = std::make_unique<Curl>(*ex->transport_);
  Curl& c = *ex->curl_;
  c.easy = static_cast<CURL*>(ex->transport_->TakeEasy());
  c.multi = static_cast<CURLM*>(ex->transport_->TakeMulti());
  if (c.easy == nullptr || c.multi == nullptr) return base::Fail(base::Error("cannot start an HTTP request"));

  CURL* e = c.easy;
  // curl keeps these raw pointers. They stay valid because the Curl and the exchange live on the
  // heap and do not move when ex is returned.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, c.errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, spec.url.c_str());
  // The limit covers redirects too, so a Location with another scheme such as file fails instead
  // of being followed.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, max_redirects);
  // Credentials and the Authorization header go to the first host only.
  curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
  // Otherwise a proxy's own reply to CONNECT would reach HeaderLine, and its 200 and blank line
  // would pass for the final response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpExchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpExchange::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, ex.get());
  if (spec.timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(spec.timeout.count()));
  if (spec.insecure_skip_verify) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_SHARE, ex->transport_->share());
  }

  if (spec.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (spec.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (spec.method != "GET" || spec.body) {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  }
  if (spec.body) {
    // The size has to be set before the copy: COPYPOSTFIELDS copies that many bytes, and without a
    // size it would stop at the first zero byte.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(spec.body->size()));
    curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, spec.body->c_str());
    // Setting the post fields turned the request into a POST, so HEAD has to be chosen again.
    if (spec.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (spec.method == "POST") {
    // Without explicit empty fields curl would ask its read callback for the body, which by
    // default reads standard input.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
  }

  bool has_accept = false, has_type = false;
  for (const auto& [name, value] : spec.headers) {
    if (nakku::EqualFold(name, "Accept")) has_accept = true;
    if (nakku::EqualFold(name, "Content-Type")) has_type = true;
    // "Name;" is how curl sends a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    c.headers = curl_slist_append(c.headers, line.c_str());
  }
  // No header of curl's own that the request did not ask for.
  if (!has_accept) c.headers = curl_slist_append(c.headers, "Accept:");
  // curl declares every POST a form, even one without a body.
  if (!has_type) c.headers = curl_slist_append(c.headers, "Content-Type:");
  // This keeps curl from announcing a body with "Expect: 100-continue" and holding it back for the
  // server's answer.
  c.headers = curl_slist_append(c.headers, "Expect:");
  // curl does not copy the list, so c.headers must outlive the transfer; the Curl destructor frees
  // it.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, c.headers);

  curl_multi_add_handle(c.multi, e);
  HttpExchange* raw = ex.get();
  // Body bytes that arrive in the same step as the headers are already in pending_ when this
  // returns.
  ex->Drive([raw] { return raw->headers_done_; });
  // Only a failure before the final headers is returned here. A later one, such as a connection
  // lost early in the body, still yields the exchange with its status, and reading the body
  // reports the failure.
  if (!ex->headers_done_ && !ex->failure_.ok()) return base::Fail(ex->failure_);
  if (!ex->headers_done_ && ex->status_ == 0)
    return base::Fail(base::Error(fmt::format("{} \"{}\": no response", MethodWord(spec.method), spec.url)));
  return ex;
}

base::Result<std::string> HttpExchange::ReadAll() {
  Drive([] { return false; });
  if (!failure_.ok()) return base::Fail(failure_);
  // The body is moved out, so a second call returns an empty string. After a failure the partial
  // body is not handed out.
  return std::exchange(pending_, std::string());
}

base::Status HttpExchange::CopyTo(const std::function<base::Status(std::string_view)>& out) {
  // What arrived with the headers first, then the rest straight from the transfer.
  if (!pending_.empty()) {
    // If out fails here, pending_ is left as it was and the transfer is not resumed.
    RETURN_IF_ERROR(out(pending_));
    pending_.clear();
  }
  sink_ = &out;
  Drive([] { return false; });
  // sink_ points at the caller's function, which is only sure to exist during this call.
  sink_ = nullptr;
  // A failing sink also makes curl end with a write error, which lands in failure_; checking
  // sink_failure_ first returns the real cause.
  if (!sink_failure_.ok()) return base::Fail(sink_failure_);
  if (!failure_.ok()) return base::Fail(failure_);
  return base::Ok();
}

}  // namespace skrivo::api::http
