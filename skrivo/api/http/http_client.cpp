// The HttpCli constructor: objects that collect a request's settings through chainable
// setters and send one request per verb call, each answered by a result object whose body
// stays on the wire until one of its body accessors reads it.
#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.h"
#include "kavel/localfs/os_util.h"
#include "nakku/durable_file.h"
#include "nakku/utf8.h"
#include "skrivo/api/http/http.h"
#include "skrivo/api/http/http_cookie.h"
#include "skrivo/api/http/http_exchange.h"
#include "skrivo/api/http/http_status.h"
#include "skrivo/engine/script_run.h"

namespace skrivo::api::http {
namespace {

constexpr std::string_view kBadMeta = "HTTP call metadata is not of type *httpCallMeta";
constexpr std::string_view kFormAndBody =
    "both form fields and a request body were set; the form fields win and the request body is ignored";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";

bool IsTokenChar(char c) {
  // The cast matters: isalnum is undefined for negative values other than EOF, which bytes above
  // 0x7F become where char is signed.
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return c != '\0' && std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  // The empty string needs its own test, because all_of is true for an empty range.
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// A header value may not hold control characters other than tab (no CR or LF to start
// another header line).
bool IsValidHeaderValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    // Compared as unsigned: where char is signed, the bytes of non-ASCII UTF-8 text would be
    // negative, fall below 0x20 and be refused.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t') || b == 0x7f;
  });
}

// "content-type" -> "Content-Type"; a name that is not a token stays as it is.
std::string CanonicalHeaderName(std::string_view name) {
  // Lower-casing the rest of each word matters as much as the capitals: "X-API-KEY" and
  // "x-api-key" both become "X-Api-Key", so equal names compare equal as plain strings.
  if (!IsToken(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// application/x-www-form-urlencoded: unreserved bytes as they are, space as +, others %XX.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // '&' is 0x26, so the high four bits pick '2' and the low four '6', giving %26. A multi-byte
      // UTF-8 character becomes one such triple for each byte.
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
}

// The settings of one HttpCli object; opaque to the script.
class httpCallMeta final : public HostObject {
 public:
  void Describe(ObjectSpec&) override {}

  std::string url;
  std::string accept;
  std::string apiKey;
  std::string basicUser;
  std::string basicPass;
  std::string bearer;
  std::map<std::string, std::string> formData;  // sent in ascending key order
  // Keyed by the name as the script spelled it, so "accept" and "Accept" are two entries here
  // until RequestHeaders folds them by canonical name.
  std::map<std::string, std::string> headers;
  bool insecureSkip = false;
  std::string reqBody;
  // In seconds. Zero or less means that the object has no time-out of its own and RequestTimeout
  // goes by the run's deadline.
  int64_t timeout = 0;
  std::string userAgent;

  // Compares without regard to case because the map keeps the script's spelling. An empty result
  // tells RequestHeaders to choose a type from the body.
  std::string explicitContentType() const {
    for (const auto& [name, value] : headers) {
      if (nakku::EqualFold(name, "Content-Type")) return value;
    }
    return "";
  }
};

// Headers by canonical name; a later setting replaces an earlier one in its place.
class HeaderSet {
 public:
  void Set(std::string_view name, std::string value) {
    // Keys are stored in canonical form, so the comparison below can be exact and the list holds
    // at most one entry for a name.
    std::string key = CanonicalHeaderName(name);
    for (auto& [k, v] : list_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    list_.emplace_back(std::move(key), std::move(value));
  }
  // Moves the list out, so this has to be the last use of the set.
  HeaderList Take() { return std::move(list_); }
  const HeaderList& list() const { return list_; }

 private:
  HeaderList list_;
};

// What the request asks for but the client sets itself from the request.
bool IsClientManagedHeader(std::string_view canonical) {
  // Matches exact spelling, so the caller passes a name that has been through CanonicalHeaderName.
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

// Fields {b: "2 3", a: "x&y"} give "a=x%26y&b=2+3". Keys and values are escaped separately, so an
// '&' or '=' inside one cannot be taken for a separator.
std::string FormBody(const httpCallMeta& meta) {
  std::string out;
  for (const auto& [key, value] : meta.formData) {
    if (!out.empty()) out.push_back('&');
    AppendQueryEscaped(out, key);
    out.push_back('=');
    AppendQueryEscaped(out, value);
  }
  return out;
}

// The order of the Set calls is the order of precedence, since a later one replaces an earlier
// one. The script's own headers come first, so the dedicated setters override them; among
// credentials, BasicAuth beats Bearer and Bearer beats ApiKey. An invalid name or value fails the
// whole request before anything is sent.
base::Result<HeaderList> RequestHeaders(const httpCallMeta& meta, bool form, const std::string& body) {
  HeaderSet h;
  for (const auto& [name, value] : meta.headers) {
    if (!IsToken(name)) return base::Fail(base::Error(fmt::format("invalid header field name \"{}\"", name)));
    if (!IsValidHeaderValue(value))
      return base::Fail(base::Error(fmt::format("invalid header field value for \"{}\"", name)));
    // These are dropped without an error, but only after the checks above, so a malformed value
    // for Host still fails the request.
    if (!IsClientManagedHeader(CanonicalHeaderName(name))) h.Set(name, value);
  }
  if (!meta.userAgent.empty()) h.Set("User-Agent", meta.userAgent);
  if (form) h.Set("Content-Type", std::string(kFormType));
  if (!meta.accept.empty()) h.Set("Accept", meta.accept);
  // The key goes out exactly as the script gave it, without Base64 encoding, unlike the user and
  // password below: ApiKey('k:1') sends "Basic k:1".
  if (!meta.apiKey.empty()) h.Set("Authorization", "Basic " + meta.apiKey);
  if (!meta.bearer.empty()) h.Set("Authorization", "Bearer " + meta.bearer);
  // Both parts must be non-empty; BasicAuth('u', '') leaves a bearer token or key set above in
  // force. "u" and "p" are joined to "u:p" and sent as "dTpw".
  if (!meta.basicUser.empty() && !meta.basicPass.empty())
    h.Set("Authorization", "Basic " + base::Base64StdEncode(meta.basicUser + ":" + meta.basicPass));
  if (!form && !body.empty()) {
    // A type the script set through Header wins. Otherwise any text that parses as JSON counts as
    // JSON, so a body of 42 is declared application/json while "plain words" becomes text/plain.
    // With no body this block is skipped and no type is added.
    std::string type = meta.explicitContentType();
    if (type.empty())
      type = nlohmann::json::accept(body) ? "application/json; charset=utf-8" : "text/plain; charset=utf-8";
    h.Set("Content-Type", std::move(type));
  }
  // The first loop saw only the headers map. This one also covers the values that came through the
  // other setters, such as the user agent or a bearer token, where a line break would be just as
  // harmful.
  for (const auto& [name, value] : h.list()) {
    if (!IsValidHeaderValue(value))
      return base::Fail(base::Error(fmt::format("invalid header field value for \"{}\"", name)));
  }
  return h.Take();
}

// The failure of a result as a script value: its text through Error() and toString().
class ErrorValue final : public HostObject {
 public:
  explicit ErrorValue(std::string text) : text_(std::move(text)) {}
  void Describe(ObjectSpec& spec) override {
    spec.Field("message", text_);
    spec.Method("Error", [this](Args&) { return HostValue(text_); });
    spec.Method("toString", [this](Args&) { return HostValue(text_); });
  }

 private:
  std::string text_;
};

// Turns a parsed cookie into a plain script record. A cookie without a parsed expiry gets null in
// Expires, which a script can test, and SameSite is handed over as its number.
HostValue CookieRecord(const SetCookie& c) {
  HostList unparsed(c.Unparsed.begin(), c.Unparsed.end());
  return HostRecord{{"Name", c.Name},
                    {"Value", c.Value},
                    {"Quoted", c.Quoted},
                    {"Path", c.Path},
                    {"Domain", c.Domain},
                    {"Expires", c.Expires ? HostValue(*c.Expires) : HostValue(HostValue::Null{})},
                    {"RawExpires", c.RawExpires},
                    {"MaxAge", c.MaxAge},
                    {"Secure", c.Secure},
                    {"HttpOnly", c.HttpOnly},
                    {"SameSite", static_cast<int>(c.SameSite)},
                    {"Partitioned", c.Partitioned},
                    {"Raw", c.Raw},
                    {"Unparsed", HostValue(std::move(unparsed))}};
}

// httpCallRes: one request's outcome.
class HttpResult final : public HostObject {
 public:
  // Request supplies either an error with a null exchange or an empty error with an exchange; the
  // methods below rely on ex_ being null to mean that no response arrived.
  HttpResult(base::Error err, std::unique_ptr<HttpExchange> ex) : err_(std::move(err)), ex_(std::move(ex)) {}

  void Describe(ObjectSpec& spec) override {
    // Asks only whether a response arrived: a 404 is valid here although Ok reports false.
    spec.Method("IsValid", [this](Args&) { return HostValue(ex_ != nullptr); });
    spec.Method("Ok", [this](Args&) { return HostValue(Failure().ok()); });
    spec.Method("Error", [this](Args&) {
      base::Error f = Failure();
      if (f.ok()) return HostValue(HostValue::Null{});
      return HostValue(std::shared_ptr<HostObject>(std::make_shared<ErrorValue>(f.message())));
    });
    spec.Method("ErrorMsg", [this](Args&) { return HostValue(Failure().message()); });
    spec.Method("StatusCode", [this](Args&) { return HostValue(ex_ ? ex_->status() : 0); });
    // The text accessor repairs the body into valid UTF-8 for a script string; BodyAsBytes hands
    // over the bytes without that step. Both take the body, so whichever is called second gets an
    // empty one.
    spec.Method("BodyAsString", [this](Args&) { return HostValue(nakku::ToValidUTF8(TakeBody())); });
    spec.Method("BodyAsBytes", [this](Args&) {
      std::string body = TakeBody();
      return HostValue(Bytes(body.begin(), body.end()));
    });
    spec.Method("BodySaveToFile", [this](Args& a) { return HostValue(SaveBody(a.Text(0))); });
    spec.Method("ContentType", [this](Args&) { return HostValue(FirstHeader("Content-Type")); });
    spec.Method("ContentLength", [this](Args&) { return HostValue(ContentLength()); });
    spec.Method("Headers", [this](Args&) { return HostValue(HeaderRecord()); });
    spec.Method("Encoding", [this](Args&) { return HostValue(TransferCodings()); });
    spec.Method("Cookies", [this](Args&) { return HostValue(CookieList()); });
  }

 private:
  // Checked in this order: a request error, a missing response, then a status outside 200 to 299.
  // A 404 gives "HTTP 404 Not Found", while 799, which has no phrase, gives "HTTP 799". Ok, Error
  // and ErrorMsg all go through here, so they cannot disagree.
  base::Error Failure() const {
    if (!err_.ok()) return err_;
    if (!ex_) return base::Error("no response was received");
    const int code = ex_->status();
    if (code >= 200 && code <= 299) return base::Error();
    std::string_view phrase = StatusText(code);
    return base::Error(phrase.empty() ? fmt::format("HTTP {}", code)
                                      : fmt::format("HTTP {} {}", code, phrase));
  }

  // The rest of the body, once; "" when it cannot be read.
  std::string TakeBody() {
    if (!ex_ || consumed_) return "";
    // Set before the read, so a body that failed part-way is not read again. A failed read yields
    // "" rather than the part that did arrive.
    consumed_ = true;
    auto body = ex_->ReadAll();
    return body ? std::move(*body) : std::string();
  }

  // False means that there was no response or that opening, copying or committing failed. A body
  // already taken by another accessor is not an error: the file is still committed, so it replaces
  // an existing one with an empty file.
  bool SaveBody(const std::string& path) {
    if (!ex_) return false;
    // Written beside the path and renamed into place once synced, so a failed copy or a power
    // cut leaves the old file or the whole download; the disk starts writing the data out while
    // it comes, so the sync at the end has only the tail to wait for.
    kavel::localfs::ReplaceFile file;
    if (!file.Open(path)) return false;
    if (!consumed_) {
      consumed_ = true;
      kavel::localfs::FdWriter out(file.fd(), path, /*start_writeback=*/true);
      auto copied = ex_->CopyTo([&](std::string_view data) -> base::Status {
        auto r = out.Write(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        if (!r.ok()) return base::Fail(r.err);
        return base::Ok();
      });
      if (!copied) return false;
    }
    return static_cast<bool>(file.Commit());
  }

  // Compares canonical names, so "content-type" from the server is found under "Content-Type".
  // Repeated headers are all returned, in the order of the exchange's list, which CookieList
  // needs.
  std::vector<std::string_view> Values(std::string_view canonical) const {
    std::vector<std::string_view> out;
    if (!ex_) return out;
    for (const auto& [name, value] : ex_->headers()) {
      if (CanonicalHeaderName(name) == canonical) out.push_back(value);
    }
    return out;
  }

  std::string FirstHeader(std::string_view canonical) const {
    auto values = Values(canonical);
    return values.empty() ? "" : std::string(values.front());
  }

  HostList TransferCodings() const {
    HostList out;
    for (std::string_view value : Values("Transfer-Encoding")) {
      while (!value.empty()) {
        // For "gzip, Chunked" the first round takes "gzip" and leaves " Chunked"; the second finds
        // no comma, so substr takes the rest and value becomes empty, ending the loop. The result
        // is ["gzip", "chunked"], and empty items as in "a,,b" are skipped.
        const size_t comma = value.find(',');
        std::string_view item = value.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (!item.empty()) {
          std::string lower(item);
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          out.push_back(HostValue(std::move(lower)));
        }
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      }
    }
    return out;
  }

  int64_t ContentLength() const {
    if (!ex_) return 0;
    // -1 stands for an unknown length. With a transfer coding the size is not known ahead, so a
    // Content-Length header is not even looked at.
    if (!TransferCodings().empty()) return -1;
    const std::string text = FirstHeader("Content-Length");
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return -1;
    return std::stoll(text);
  }

  HostRecord HeaderRecord() const {
    HostRecord out;
    if (!ex_) return out;
    for (const auto& [name, value] : ex_->headers()) {
      std::string key = CanonicalHeaderName(name);
      if (key == "Transfer-Encoding") continue;  // shown by Encoding
      // Only the first value of a repeated header is shown. Scripts that need every Set-Cookie
      // line use Cookies, which reads the exchange's headers directly.
      bool seen = std::any_of(out.begin(), out.end(), [&](const HostField& f) { return f.key == key; });
      if (!seen) out.push_back({std::move(key), HostValue(value)});
    }
    return out;
  }

  HostList CookieList() const {
    HostList out;
    for (std::string_view line : Values("Set-Cookie")) {
      // A line that does not parse as a cookie is left out and the remaining ones are still
      // returned.
      if (auto cookie = ParseSetCookie(line)) out.push_back(CookieRecord(*cookie));
    }
    return out;
  }

  base::Error err_;
  std::unique_ptr<HttpExchange> ex_;
  bool consumed_ = false;
};

// bodyArg: none for undefined and null; an object's JSON text when it has one; else the text.
std::optional<std::string> BodyArg(Args& a, size_t i) {
  // No value and an empty string mean different things to Send: the first falls back to the stored
  // body, the second is an explicit empty body.
  if (a.IsNullish(i)) return std::nullopt;
  HostValue v = a.Export(i);
  const bool object = v.AsList() != nullptr || v.AsRecord() != nullptr || v.AsObject() != nullptr ||
                      v.AsBytes() != nullptr || v.IsTime();
  // Plain values skip the JSON step and go out as their text, so 'abc' is sent without quotes. An
  // object without JSON text also falls through to its text form.
  if (object) {
    if (auto json = a.JsonText(i)) return json;
  }
  return a.Text(i);
}

}  // namespace

// One HttpCli object: its settings and the run services its requests use.
class HttpCliObject final : public HostObject {
 public:
  HttpCliObject(const engine::ScriptRun* engine, Runtime* rt, std::shared_ptr<HttpTransport> transport)
      : engine_(engine), rt_(rt), transport_(std::move(transport)), meta_(std::make_shared<httpCallMeta>()) {
    // The callback is optional. Without it the agent starts empty, and RequestHeaders then adds no
    // User-Agent of its own.
    meta_->userAgent = engine_->cfg().GetUserAgent ? engine_->cfg().GetUserAgent() : "";
  }

  void Describe(ObjectSpec& spec) override {
    // The script sees the very object the setters write to, so that CheckMeta can compare
    // identities.
    spec.Field("_meta", HostValue(std::shared_ptr<HostObject>(meta_)));
    Setter(spec, "Url", [](httpCallMeta& m, Args& a) { m.url = a.Text(0); });
    Setter(spec, "Accept", [](httpCallMeta& m, Args& a) { m.accept = a.Text(0); });
    Setter(spec, "ApiKey", [](httpCallMeta& m, Args& a) { m.apiKey = a.Text(0); });
    Setter(spec, "BasicAuth", [](httpCallMeta& m, Args& a) {
      m.basicUser = a.Text(0);
      m.basicPass = a.Text(1);
    });
    Setter(spec, "Bearer", [](httpCallMeta& m, Args& a) { m.bearer = a.Text(0); });
    Setter(spec, "FormField", [](httpCallMeta& m, Args& a) {
      // A missing or empty name is ignored without an error and the chain goes on. Setting the
      // same name again replaces its value.
      if (auto name = NameArg(a)) m.formData[*name] = a.Text(1);
    });
    Setter(spec, "Header", [](httpCallMeta& m, Args& a) {
      if (auto name = NameArg(a)) m.headers[*name] = a.Text(1);
    });
    // The warning belongs to the setter, so it appears once for each call of it, however many
    // requests follow.
    Setter(spec, "InsecureSkipVerify", [this](httpCallMeta& m, Args&) {
      m.insecureSkip = true;
      engine_->logWarning(
          "InsecureSkipVerify",
          "TLS certificate verification is turned off for the requests of this HttpCli object");
    });
    // Passing null or undefined clears the stored body.
    Setter(spec, "ReqBody", [](httpCallMeta& m, Args& a) { m.reqBody = BodyArg(a, 0).value_or(""); });
    Setter(spec, "Timeout", [](httpCallMeta& m, Args& a) { m.timeout = a.Int(0); });
    Setter(spec, "UserAgent", [](httpCallMeta& m, Args& a) { m.userAgent = a.Text(0); });
    // Verbs without a body index ignore their arguments, but they still send a body stored with
    // ReqBody, GET and HEAD included.
    Verb(spec, "Get", "GET", std::nullopt);
    Verb(spec, "Post", "POST", 0);
    Verb(spec, "Patch", "PATCH", 0);
    Verb(spec, "Put", "PUT", 0);
    Verb(spec, "Head", "HEAD", std::nullopt);
    Verb(spec, "Delete", "DELETE", std::nullopt);
    spec.Method("Do", [this](Args& a) {
      CheckMeta(a);
      // The method is sent as the script wrote it, without a change of case. The body argument is
      // read only when it was passed.
      return Send(a.Text(0), a.Count() > 1 ? BodyArg(a, 1) : std::nullopt);
    });
  }

 private:
  static std::optional<std::string> NameArg(Args& a) {
    if (a.IsNullish(0)) return std::nullopt;
    std::string name = a.Text(0);
    if (name.empty()) return std::nullopt;
    return name;
  }

  // Every method first checks that the object still holds its settings.
  void CheckMeta(Args& a) const {
    // Looks at the property the script can reach, not at meta_ alone. If the script has put
    // anything else there, HostAbort is thrown before a setting changes or a request starts.
    HostValue held = a.HolderProperty("_meta");
    if (held.AsObject() != meta_) throw HostAbort(std::string(kBadMeta));
  }

  void Setter(ObjectSpec& spec, std::string name, std::function<void(httpCallMeta&, Args&)> set) {
    spec.Method(std::move(name), [this, set = std::move(set)](Args& a) {
      CheckMeta(a);
      set(*meta_, a);
      // Returning the holder is what lets calls be chained.
      return HostValue(a.Holder());
    });
  }

  // A verb with the index of its body argument (none: the stored body only).
  void Verb(ObjectSpec& spec, std::string name, std::string method, std::optional<size_t> body_at) {
    spec.Method(std::move(name), [this, method = std::move(method), body_at](Args& a) {
      CheckMeta(a);
      return Send(method, body_at ? BodyArg(a, *body_at) : std::nullopt);
    });
  }

  HostValue Send(const std::string& method, const std::optional<std::string>& call_body) {
    // Decided by presence, not by content: Post('') sends no body even when one is stored, while
    // Post() sends the stored one. Both strings outlive the request call, so a reference is
    // enough.
    const std::string& body = call_body ? *call_body : meta_->reqBody;
    auto [err, ex] = Request(method, body);
    return HostValue(
        std::shared_ptr<HostObject>(std::make_shared<HttpResult>(std::move(err), std::move(ex))));
  }

  // Failures are returned, not thrown, so that the script gets a result object to inspect. One
  // half of the pair is always empty.
  std::pair<base::Error, std::unique_ptr<HttpExchange>> Request(const std::string& method,
                                                                const std::string& body) {
    const httpCallMeta& m = *meta_;
    // Do passes any text a script likes. "BAD METHOD" contains a space and is refused here, before
    // it could disturb the request line.
    if (!IsToken(method)) return {base::Error(fmt::format("invalid method \"{}\"", method)), nullptr};
    const bool form = !m.formData.empty();
    if (form && !body.empty()) engine_->logWarning("ReqBody", kFormAndBody);
    auto headers = RequestHeaders(m, form, body);
    if (!headers) return {headers.error(), nullptr};
    HttpRequestSpec spec;
    spec.method = method;
    spec.url = m.url;
    spec.headers = std::move(*headers);
    // The same flag chose the content type in RequestHeaders, so header and body agree. An empty
    // body leaves spec.body unset.
    if (form) {
      spec.body = FormBody(m);
    } else if (!body.empty()) {
      spec.body = body;
    }
    spec.timeout = RequestTimeout();
    spec.insecure_skip_verify = m.insecureSkip;
    Runtime* rt = rt_;
    // Captures the runtime pointer and not this object, because the exchange lives on in the
    // HttpResult and may be read after the HttpCli object is gone.
    spec.cancelled = [rt] { return rt->Interrupted(); };
    auto ex = HttpExchange::Start(transport_, spec);
    if (!ex) return {ex.error(), nullptr};
    return {base::Error(), std::move(*ex)};
  }

  // The object's time-out. Without one, the end of the run stops the request (the exchange
  // watches the interpreter's interruption); the deadline, a little later, is the backstop.
  std::chrono::milliseconds RequestTimeout() const {
    using namespace std::chrono;
    // The cap keeps the conversion in range: 100,000,000 seconds are 10^11 milliseconds, whereas
    // the largest int64_t count of seconds would overflow when multiplied by 1000.
    if (meta_->timeout > 0)
      return duration_cast<milliseconds>(seconds(std::min<int64_t>(meta_->timeout, 100'000'000)));
    // With 5 seconds left in the run this gives about 6000 ms. Once the deadline is more than a
    // second past it turns negative, so the result is raised to at least 1 ms.
    const auto left = duration_cast<milliseconds>(engine_->deadline() + seconds(1) - system_clock::now());
    return std::max(left, milliseconds(1));
  }

  // Neither this nor the runtime pointer is owned; both must outlive the object.
  const engine::ScriptRun* engine_;
  Runtime* rt_;
  std::shared_ptr<HttpTransport> transport_;
  std::shared_ptr<httpCallMeta> meta_;
};

void InstallHTTPCli(Runtime& rt, engine::ScriptRun& run) {
  // Made with the run's first HttpCli object: most runs never make one.
  auto transport = std::make_shared<std::shared_ptr<HttpTransport>>();
  Runtime* raw = &rt;
  rt.SetGlobal(
      "HttpCli", HostValue::Constructor([&run, raw, transport](Args&) {
        // The outer pointer is a slot shared by all copies of this closure, so a transport made by
        // one call is found by the next and all HttpCli objects of the run use the same one.
        if (!*transport) *transport = std::make_shared<HttpTransport>();
        return HostValue(std::shared_ptr<HostObject>(std::make_shared<HttpCliObject>(&run, raw, *transport)));
      }));
}

}  // namespace skrivo::api::http
