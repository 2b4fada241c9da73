// The reply envelope of the REST API: {"type", "message", "data"}, written as one JSON document
// with a trailing newline.
#pragma once

#include <exception>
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

// The JSON object of a request body, or the refusal that names what the body must be: 415
// "body must be JSON, sent with Content-Type application/json" for another content type, 400
// "body must be valid JSON: ..." for a text that is no JSON, 400 "body must be a JSON object"
// for any other value.
base::Result<nakku::Json, web::HTTPError> BodyObject(const web::Request& req);

// The refusal of a body whose member does not have the form target wants, from the error
// decoding threw: 400 with `member "value" must be an object`.
web::HTTPError MemberRefusal(std::exception_ptr e);

// Decodes a JSON request body into target (left as it was when the body is empty). A body
// that cannot be decoded fails with BodyObject's refusal or with MemberRefusal's; its message
// says what the body or which member must be. Handlers answer the failure with
// ErrorMsg(err.Message()) or return it to the router.
template <class T>
web::Status Bind(web::Ctx& c, T& target) {
  const web::Request& req = c.req();
  if (req.body.empty()) return web::Ok();
  auto j = BodyObject(req);
  if (!j) return web::Fail(std::move(j.error()));
  try {
    T value = j->template get<T>();
    target = std::move(value);
  } catch (...) {
    return web::Fail(MemberRefusal(std::current_exception()));
  }
  return web::Ok();
}

// Answers code with the error envelope of message, for a handler that ends there with
// `return ReplyError(...)`: the result is the handler's success, since the reply is written
// (a helper that only writes the reply uses Reply with ErrorMsg).
web::Status ReplyError(web::Ctx& c, int code, std::string message);

// Answers a failed save of a record: 400 when the record was refused by its own checks (the
// caller's input is wrong), 500 when the store failed.
web::Status ReplySaveError(web::Ctx& c, const base::Error& err);

// Bind for handlers that answer a bad body themselves: the refusal's status (400, or 415 for
// another content type) with its message in the envelope; false when the body was refused.
template <class T>
bool BindOr400(web::Ctx& c, T& target) {
  if (auto st = Bind(c, target); !st) {
    Reply(c, st.error().code, ErrorMsg(std::string(st.error().Message())));
    return false;
  }
  return true;
}

// The reply of a route whose handler is not part of this build.
web::Handler NotAvailable(std::string_view name);

}  // namespace movrit::server
