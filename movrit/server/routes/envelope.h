// The reply envelope of the REST API: {"type", "message", "data"}, written as one JSON document
// with a trailing newline.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "movrit/server/web/http.h"
#include "nakku/json.h"

namespace movrit::server {

struct msgForUI {
  std::string type;  // "success" or "error"
  std::string message;
  std::optional<nakku::Json> data;  // left out when absent; a present null is written
};

// Fixed replies and error texts.
msgForUI ErrorMsg(std::string message);
msgForUI SuccessMsg(std::string message);
msgForUI SuccessData(nakku::Json data);

// The envelope's text with its trailing newline.
std::string EncodeEnvelope(const msgForUI& m);
// Writes the envelope with the status code as "application/json".
void Reply(web::Ctx& c, int code, const msgForUI& m);

// True for "application/json" with or without parameters.
bool IsJSONContentType(std::string_view content_type);

// Decodes a JSON request body into target (left as it was when the body is empty). A body
// that cannot be decoded fails with 400 "Bad Request" and the decoder's text as the cause; a
// body of another content type with 415. Handlers answer the failure with
// ErrorMsg(err.Text()) or return it to the router.
template <class T>
web::Status Bind(web::Ctx& c, T& target) {
  const web::Request& req = c.req();
  if (req.body.empty()) return web::Ok();
  if (!IsJSONContentType(req.headers.Get("Content-Type"))) return web::Fail(web::HTTPError(415));
  if (auto st = nakku::DecodeJSON(req.body, target); !st)
    return web::Fail(web::HTTPError(400, "Bad Request", st.error()));
  return web::Ok();
}

// Answers code with the error envelope of message, for a handler that ends there with
// `return ReplyError(...)`: the result is the handler's success, since the reply is written
// (a helper that only writes the reply uses Reply with ErrorMsg).
web::Status ReplyError(web::Ctx& c, int code, std::string message);

// Answers a failed save of a record: 400 when the record was refused by its own checks (the
// caller's input is wrong), 500 when the store failed.
web::Status ReplySaveError(web::Ctx& c, const base::Error& err);

// Bind for handlers that answer a bad body themselves: 400 with the binding error's text
// ("code=400, message=Bad Request, err=..."); false when the body was refused.
template <class T>
bool BindOr400(web::Ctx& c, T& target) {
  if (auto st = Bind(c, target); !st) {
    Reply(c, 400, ErrorMsg(st.error().Text()));
    return false;
  }
  return true;
}

// The reply of a route whose handler is not part of this build.
web::Handler NotAvailable(std::string_view name);

}  // namespace movrit::server
