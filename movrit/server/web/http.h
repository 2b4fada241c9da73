// The HTTP request, response and per-request context that the router, its middleware and the
// handlers share. Nothing here names the network library: the listener converts its messages
// into these and back.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace movrit::server::web {

// Header fields in arrival order; names compared without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first value of that name, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  // The summed length of all values (names and separators not counted).
  int64_t ValueBytes() const;

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

class BodySource;
struct Response;

// Finishes a reply after its handler has returned (Response::Defer): move-only and one-shot,
// completed from any thread. Dropped without Complete, the reply is abandoned: the listener
// closes the connection without one.
class [[nodiscard]] ReplyCompletion {
 public:
  // Where the completion goes: the listener's side of one deferred reply.
  class Port {
   public:
    virtual ~Port() = default;
    // fill writes the response, or is null for an abandoned reply. Called once.
    virtual void Finish(std::function<void(Response&)> fill) = 0;
  };

  ReplyCompletion() = default;
  explicit ReplyCompletion(std::shared_ptr<Port> port) : port_(std::move(port)) {}
  ReplyCompletion(ReplyCompletion&&) noexcept = default;
  ReplyCompletion& operator=(ReplyCompletion&& other) noexcept;
  ~ReplyCompletion();

  // Runs fill on the connection's event loop, where it writes the request's response, and then
  // sends that response. When the connection has closed or the listener has stopped
  // meanwhile, fill is dropped without running. fill may defer the reply again.
  void Complete(std::function<void(Response&)> fill) &&;

 private:
  std::shared_ptr<Port> port_;
};

// What the listener gives a request so that its reply can be deferred.
class ReplyDeferrer {
 public:
  virtual ~ReplyDeferrer() = default;
  // Makes the request's context one that ends when the client goes away or the listener
  // stops (if it is not already), and returns the completion.
  [[nodiscard]] virtual ReplyCompletion Defer() = 0;
};

struct Request {
  std::string method;
  std::string target;     // as it arrived: path and query
  std::string path;       // decoded path
  std::string raw_query;  // the text after "?", undecoded
  int version = 11;       // 10 or 11
  Headers headers;
  std::string body;
  int64_t content_length = 0;  // declared length; -1 for a chunked body of unknown length
  std::string remote_addr;     // "host:port", "[v6]:port" for IPv6
  bool tls = false;
  // Where the body is still to be read from; null once it is in body (or when there is none).
  BodySource* body_source = nullptr;
  // For a handler that may wait long (see ListenOptions::blocking) and for a deferred reply
  // from its Defer on: ends when the client's connection closes or the listener's context
  // ends. Never ends for the others.
  base::ContextPtr ctx = base::Background();

  std::string_view Proto() const { return version == 10 ? "HTTP/1.0" : "HTTP/1.1"; }
  // The decoded values of a query parameter, in order.
  std::vector<std::string> QueryValues(std::string_view name) const;
};

// A reply body sent while the handler runs (server-sent events), given by the listener.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Sends the status line and headers now; the body follows in chunks. False when the
  // client is gone.
  virtual bool Begin(int status, const Headers& headers) = 0;
  // Sends one piece of the body at once; false when the client is gone.
  virtual bool Write(std::string_view data) = 0;
};

// Where a borrowed body's bytes also lie: a file that holds them from offset on (a sealed
// copy in memory), for a plain connection to send them without copying them through this
// process. The file lives as long as the bytes do.
struct BodyFile {
  int fd = -1;  // none
  int64_t offset = 0;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body sent from where it lies instead of body, when set (the console's files): owner keeps
  // it until the reply has gone, or is null for bytes that outlive the server.
  std::string_view borrowed_body;
  std::shared_ptr<const void> borrowed_owner;
  BodyFile borrowed_file;        // where borrowed_body also lies, if anywhere
  bool committed = false;        // a reply has been written for the request
  BodyStream* stream = nullptr;  // where a streamed body goes; null outside a listener
  bool streamed = false;         // the body went out through stream
  int64_t streamed_bytes = 0;
  ReplyDeferrer* deferrer = nullptr;  // given by the listener; null outside one
  bool deferred = false;              // the reply waits for a completion

  // Leaves the reply to the completion returned; the handler then returns without writing
  // one. A deferred reply is not streamed. Outside a listener, the completion runs its fill on
  // the completing thread.
  [[nodiscard]] ReplyCompletion Defer();

  // The body as it is sent, whether held or borrowed.
  std::string_view Body() const { return borrowed_body.data() != nullptr ? borrowed_body : std::string_view(body); }
  int64_t BodyBytes() const { return streamed ? streamed_bytes : static_cast<int64_t>(Body().size()); }
};

// The standard reason text of a status code ("Not Found"); empty for an unknown code.
std::string_view StatusText(int code);

// An error a handler or check returns instead of writing a reply. The router answers it with
// {"message": ...} and the status code.
struct HTTPError {
  int code = 500;
  std::string message;  // empty: the standard text of the code
  base::Error cause;
  bool plain = false;  // an error with no status of its own (From)

  HTTPError() = default;
  HTTPError(int c, std::string msg = {}, base::Error why = {})
      : code(c), message(std::move(msg)), cause(std::move(why)) {}
  // A plain error with no status of its own: answered 500, its text kept as the cause.
  static HTTPError From(const base::Error& err) {
    HTTPError e(500, {}, err);
    e.plain = true;
    return e;
  }

  std::string_view Message() const { return message.empty() ? StatusText(code) : std::string_view(message); }
  // "code=%d, message=%v" or "code=%d, message=%v, err=%v"; a plain error's own text.
  std::string Text() const;
};

// A handler's or layer's result: success once it has answered (or passed the request on), or
// the error the router answers. Must-use, like every result.
using Status = base::Result<void, HTTPError>;
inline Status Ok() {
  return {};
}
inline std::unexpected<HTTPError> Fail(HTTPError e) {
  return std::unexpected<HTTPError>(std::move(e));
}

// A body the listener reads only when the route's checks have let the request through, so
// that a refused client never has its body held in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into out; 413 beyond limit bytes (or when the listener holds too
  // many bodies at once), 408 when the client is too slow, 400 when the connection breaks.
  [[nodiscard]] virtual Status Read(std::string& out, int64_t limit) = 0;
  // Whether the body is still to come and may be read with ReadLater instead of Read.
  virtual bool ReadsLater() const { return false; }
  // Reads the body into out after the handler has returned, holding no thread meanwhile, and
  // then calls done with what Read would have returned, on the connection's event loop. The
  // handler defers its reply before it returns. After a failed read, the reply completed from
  // done is made on the loop as well, even for a handler that may wait long: it must only
  // answer the failure.
  virtual void ReadLater(std::string& out, int64_t limit, std::function<void(Status)> done) {
    done(Read(out, limit));
  }
};

// Reads the request's body when it is still to be read; then (and for a body given whole)
// 413 when it exceeds limit bytes.
[[nodiscard]] Status ReadBody(Request& req, int64_t limit);

class Ctx;
using Handler = std::function<Status(Ctx&)>;

// ReadBody, then next. A body still to come from the network is read after the handler has
// returned, with the reply deferred meanwhile (for a Ctx the router made), so that no thread
// waits for a slow client's body; next then runs on the connection's event loop or, for a
// request whose handler may wait long, on a thread of its own.
[[nodiscard]] Status ReadBodyThen(Ctx& c, int64_t limit, const Handler& next);

// A reply the router finishes after the handler has returned (Ctx::Defer): move-only and
// one-shot, completed from any thread. Dropped without Complete, the request is answered 500.
class [[nodiscard]] DeferredReply {
 public:
  DeferredReply(DeferredReply&&) noexcept = default;
  DeferredReply& operator=(DeferredReply&&) = delete;
  ~DeferredReply();

  // Runs answer on the connection's event loop as the rest of the handler: its result, the
  // layers' steps after the handler and the router's error form follow as they do for a
  // handler that answers at once. answer may defer again.
  void Complete(Handler answer) &&;

 private:
  friend class Ctx;
  DeferredReply(std::shared_ptr<Ctx> ctx, ReplyCompletion completion)
      : ctx_(std::move(ctx)), completion_(std::move(completion)) {}
  std::shared_ptr<Ctx> ctx_;
  ReplyCompletion completion_;
};

// One request on its way through the router: the request, the reply being built, the route
// that matched, path parameters and values that layers hand to each other.
class Ctx : public std::enable_shared_from_this<Ctx> {
 public:
  Ctx(Request& req, Response& res) : req_(req), res_(res) {}

  // Leaves the reply to the returned object; the handler then returns Ok without answering.
  // Only for a Ctx the router made (it lives on until the reply is complete). The request's
  // context ends from here on when the client goes away.
  [[nodiscard]] DeferredReply Defer();
  // Whether the reply waits for a DeferredReply.
  [[nodiscard]] bool Deferred() const { return deferred_; }
  // For a layer's steps after its inner handler: runs step(ctx, status) with the request's
  // final status now, or, when the reply was deferred, once it is complete (the steps of
  // inner layers first, as for a reply given at once). Returns st.
  template <class Step>
  [[nodiscard]] Status AfterReply(Status st, Step&& step) {
    if (!deferred_) {
      step(*this, st);
      return st;
    }
    after_.emplace_back(std::forward<Step>(step));
    return st;
  }

  Request& req() { return req_; }
  const Request& req() const { return req_; }
  Response& res() { return res_; }

  // The client address as the router's extractor found it.
  const std::string& RealIP() const { return real_ip_; }
  void SetRealIP(std::string ip) { real_ip_ = std::move(ip); }
  // The matched route pattern including any group prefix ("/v1/adm/jobs/:id"); empty when
  // no route matched.
  const std::string& RoutePath() const { return route_path_; }
  void SetRoutePath(std::string p) { route_path_ = std::move(p); }
  std::string Param(std::string_view name) const;
  void SetParam(std::string name, std::string value) {
    params_.emplace_back(std::move(name), std::move(value));
  }

  void Set(const std::string& key, std::any value) { values_[key] = std::move(value); }
  const std::any* Get(const std::string& key) const;
  // The value under key when it holds a text; empty otherwise.
  std::string GetString(const std::string& key) const;

  // Writing the reply. Each marks the response committed.
  void Blob(int code, std::string_view content_type, std::string body);
  // The same without a copy: body stays where it is, kept by owner until the reply has gone
  // (null for bytes that outlive the server); file, when given, holds the same bytes.
  void BorrowedBlob(int code, std::string_view content_type, std::string_view body,
                    std::shared_ptr<const void> owner, BodyFile file = {});
  void JSON(int code, std::string body) { Blob(code, "application/json", std::move(body)); }
  void Text(int code, std::string body) { Blob(code, "text/plain; charset=UTF-8", std::move(body)); }
  void NoContent(int code);
  void Redirect(int code, std::string location);
  // Starts a streamed reply with the response headers set so far; false when streaming is
  // not possible here or the client is gone.
  bool StartStream(int code, std::string_view content_type);
  // Sends a piece of a streamed reply; false when the client is gone.
  bool WriteStream(std::string_view data);

 private:
  Request& req_;
  Response& res_;
  std::string real_ip_;
  std::string route_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::unordered_map<std::string, std::any> values_;
  bool deferred_ = false;
  std::vector<std::function<void(Ctx&, const Status&)>> after_;

  friend class DeferredReply;
  // Runs a deferred reply's answer and, unless it defers again, the steps after it.
  void Resume(const Handler& answer);
};
using Middleware = std::function<Handler(Handler next)>;

// Decodes %XX escapes (and nothing else); false when an escape is malformed.
bool PercentDecode(std::string_view in, std::string& out, bool plus_as_space);

}  // namespace movrit::server::web
