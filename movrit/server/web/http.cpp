/*
 * Gives the web layer's request, response and context types their behaviour: header lookup, query
 * decoding, body reading, reply writing and late replies. Reply writers only fill the Response and
 * mark it committed, except the stream calls, which send through its BodyStream at once. A late
 * reply starts in Ctx::Defer, which flags both context and response and pairs the context with a
 * completion. Completing it wraps the answer in a fill that calls Ctx::Resume, which runs the
 * answer and then the steps the layers left in after_. Each completion hands over its port or
 * context once, so dropping one unused still ends the reply.
 */
#include "movrit/server/web/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <utility>

#include "base/hex.h"
#include "nakku/recover.h"
#include "nakku/utf8.h"

namespace movrit::server::web {

// The field moves to the end of the list. name must not view a field stored here, since Del frees
// that text before it is copied.
void Headers::Set(std::string_view name, std::string value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return nakku::AsciiEqualFold(f.first, name); });
}

// The view points into fields_, so it lasts only until the headers change. A field with an empty
// value looks like a missing one here; Has tells them apart.
std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (nakku::AsciiEqualFold(k, name)) return v;
  }
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return nakku::AsciiEqualFold(f.first, name); });
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_) {
    if (nakku::AsciiEqualFold(k, name)) out.push_back(v);
  }
  return out;
}

int64_t Headers::ValueBytes() const {
  int64_t n = 0;
  for (const auto& f : fields_) n += static_cast<int64_t>(f.second.size());
  return n;
}

// out is cleared first, so in must not view it, and after a false return it holds the part decoded
// so far.
bool PercentDecode(std::string_view in, std::string& out, bool plus_as_space) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must exist: "%4" has size 2 and fails at i = 0 (2 >= 2), while "%41" has size
      // 3 and passes.
      if (i + 2 >= in.size()) return false;
      int hi = base::HexDigit(in[i + 1]);
      int lo = base::HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

ReplyCompletion& ReplyCompletion::operator=(ReplyCompletion&& other) noexcept {
  if (this != &other) {
    // The reply held until now is abandoned explicitly; otherwise its port would never hear of an
    // end.
    if (port_) port_->Finish(nullptr);
    port_ = std::move(other.port_);
  }
  return *this;
}

ReplyCompletion::~ReplyCompletion() {
  if (port_) port_->Finish(nullptr);
}

void ReplyCompletion::Complete(std::function<void(Response&)> fill) && {
  // Moving the port out first leaves port_ null, so the destructor does not finish the reply a
  // second time.
  if (auto port = std::move(port_)) port->Finish(std::move(fill));
}

namespace {

// A deferred reply outside a listener: filled on the completing thread.
class InlinePort : public ReplyCompletion::Port {
 public:
  // Only a reference is kept, so the Response must outlive the completion.
  explicit InlinePort(Response& res) : res_(res) {}
  void Finish(std::function<void(Response&)> fill) override {
    if (!fill) return;
    // Cleared before fill runs, because fill may defer again and set it anew.
    res_.deferred = false;
    fill(res_);
  }

 private:
  Response& res_;
};

}  // namespace

ReplyCompletion Response::Defer() {
  deferred = true;
  if (deferrer != nullptr) return deferrer->Defer();
  return ReplyCompletion(std::make_shared<InlinePort>(*this));
}

DeferredReply::~DeferredReply() {
  // ctx_ is null after a move or after Complete, so only an unanswered holder produces the 500.
  if (!ctx_) return;
  std::move(*this).Complete([](Ctx&) -> Status { return Fail(HTTPError(500, "the reply was abandoned")); });
}

void DeferredReply::Complete(Handler answer) && {
  auto ctx = std::move(ctx_);
  if (!ctx) return;
  // The captured ctx keeps the context alive until the fill has run or been dropped.
  std::move(completion_).Complete([ctx, answer = std::move(answer)](Response&) { ctx->Resume(answer); });
}

DeferredReply Ctx::Defer() {
  // Empty unless a shared_ptr owns this Ctx. The check comes before any flag is set, so the throw
  // leaves the reply undeferred.
  auto self = weak_from_this().lock();
  if (!self) throw std::logic_error("only the reply of a request the router serves can be deferred");
  deferred_ = true;
  return DeferredReply(std::move(self), res_.Defer());
}

void Ctx::Resume(const Handler& answer) {
  // Reset first, so that a true value after the answer can only mean that the answer deferred
  // again.
  deferred_ = false;
  Status st;
  try {
    st = answer(*this);
  } catch (...) {
    // An exception becomes an error status, so the layers' steps still run and see it.
    st = Fail(HTTPError::From(nakku::ConvertRecoverToError(std::current_exception())));
  }
  if (deferred_) return;  // its new completion carries on
  auto steps = std::exchange(after_, {});
  for (auto& step : steps) step(*this, st);
}

Status ReadBody(Request& req, int64_t limit) {
  if (req.body_source != nullptr) {
    // Cleared before reading, so the source is read at most once; a later call only checks the
    // size of req.body.
    BodySource* source = std::exchange(req.body_source, nullptr);
    return source->Read(req.body, limit);
  }
  if (static_cast<int64_t>(req.body.size()) > limit) return Fail(HTTPError(413, "request body too large"));
  return Ok();
}

Status ReadBodyThen(Ctx& c, int64_t limit, const Handler& next) {
  BodySource* source = c.req().body_source;
  if (source == nullptr || !source->ReadsLater()) {
    if (auto st = ReadBody(c.req(), limit); !st) return st;
    return next(c);
  }
  // With the source cleared, a ReadBody inside next takes the bytes already in the request's body.
  c.req().body_source = nullptr;
  // Shared because std::function needs a copyable callable and DeferredReply can only be moved.
  auto reply = std::make_shared<DeferredReply>(c.Defer());
  source->ReadLater(c.req().body, limit, [reply, next](Status read) mutable {
    std::move(*reply).Complete([read = std::move(read), next = std::move(next)](Ctx& c) -> Status {
      // A failed read becomes the handler's own result, and next never runs.
      if (!read) return read;
      return next(c);
    });
  });
  return Ok();
}

// For "a=1&b=2&a=3+4" and the name a, this gives "1" and "3 4". A bare "a" gives an empty value,
// and a part with a malformed escape is skipped.
std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    std::string key, value;
    // The key is decoded before it is compared, so "%61=1" also matches a. Without "=", eq is npos
    // and the whole part is the key.
    if (!PercentDecode(part.substr(0, eq), key, true)) continue;
    if (key != name) continue;
    if (eq != std::string_view::npos && !PercentDecode(part.substr(eq + 1), value, true)) continue;
    out.push_back(std::move(value));
  }
  return out;
}

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

// HTTPError(404) gives "code=404, message=Not Found", the message coming from StatusText.
std::string HTTPError::Text() const {
  if (plain) return cause.message();
  if (!cause.ok()) return fmt::format("code={}, message={}, err={}", code, Message(), cause.message());
  return fmt::format("code={}, message={}", code, Message());
}

std::string Ctx::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return {};
}

// The pointer stays valid while other keys are added, since unordered_map does not move its
// elements, but a Set of the same key changes what it points to.
const std::any* Ctx::Get(const std::string& key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Ctx::GetString(const std::string& key) const {
  const std::any* v = Get(key);
  if (v == nullptr) return {};
  // The pointer form of any_cast yields null for another type instead of throwing; a stored const
  // char* therefore reads as empty.
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

namespace {

// Response::Body prefers a borrowed body over a held one, so a leftover view would hide the body
// of a later Blob.
void DropBody(Response& res) {
  res.body.clear();
  res.borrowed_body = {};
  res.borrowed_owner.reset();
  res.borrowed_file = {};
}

}  // namespace

void Ctx::Blob(int code, std::string_view content_type, std::string body) {
  DropBody(res_);
  res_.status = code;
  res_.headers.Set("Content-Type", std::string(content_type));
  res_.body = std::move(body);
  res_.committed = true;
}

void Ctx::BorrowedBlob(int code, std::string_view content_type, std::string_view body,
                       std::shared_ptr<const void> owner, BodyFile file) {
  DropBody(res_);
  res_.status = code;
  res_.headers.Set("Content-Type", std::string(content_type));
  // An empty view still marks the body as borrowed.
  res_.borrowed_body = body.data() != nullptr ? body : std::string_view("", 0);
  res_.borrowed_owner = std::move(owner);
  res_.borrowed_file = file;
  res_.committed = true;
}

void Ctx::NoContent(int code) {
  res_.status = code;
  DropBody(res_);
  res_.committed = true;
}

bool Ctx::StartStream(int code, std::string_view content_type) {
  if (res_.stream == nullptr || res_.committed) return false;
  res_.status = code;
  res_.headers.Set("Content-Type", std::string(content_type));
  // Both flags are set before Begin and stay set if it fails, so no second reply can be started as
  // a stream.
  res_.committed = true;
  res_.streamed = true;
  return res_.stream->Begin(code, res_.headers);
}

bool Ctx::WriteStream(std::string_view data) {
  // streamed is set only after StartStream has found a stream, which is why the pointer is not
  // checked again.
  if (!res_.streamed) return false;
  if (!res_.stream->Write(data)) return false;
  // Only pieces the stream accepted count towards BodyBytes.
  res_.streamed_bytes += static_cast<int64_t>(data.size());
  return true;
}

void Ctx::Redirect(int code, std::string location) {
  res_.status = code;
  res_.headers.Set("Location", std::move(location));
  DropBody(res_);
  res_.committed = true;
}

}  // namespace movrit::server::web
