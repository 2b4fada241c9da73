/*
 * Makes the API's reply texts and the refusals of bad request bodies. The message makers fill a
 * msgForUI, EncodeEnvelope turns it into text and Reply writes that to the context. ReplyError and
 * ReplySaveError go through Reply and then return success, because the answer is already written.
 * BodyObject and MemberRefusal write nothing: they hand an HTTPError back for the caller to answer
 * or pass on.
 */
#include "movrit/server/routes/envelope.h"

#include "movrit/cfg/store.h"

#include <fmt/format.h>

#include "nakku/utf8.h"

namespace movrit::server {

msgForUI ErrorMsg(std::string message) {
  return msgForUI{"error", std::move(message), std::nullopt};
}
msgForUI SuccessMsg(std::string message) {
  return msgForUI{"success", std::move(message), std::nullopt};
}
msgForUI SuccessData(nakku::Json data) {
  return msgForUI{"success", "", std::move(data)};
}

std::string EncodeEnvelope(const msgForUI& m) {
  nakku::Json j = nakku::Json::object();
  j["type"] = m.type;
  j["message"] = m.message;
  if (m.data) j["data"] = *m.data;
  auto text = nakku::EncodeJSON(j);
  // Only a value with NaN or an infinity fails to encode; say so instead of a broken body.
  std::string out = text ? *text : R"({"type":"error","message":"reply could not be encoded"})";
  out.push_back('\n');
  return out;
}

void Reply(web::Ctx& c, int code, const msgForUI& m) {
  c.JSON(code, EncodeEnvelope(m));
}

web::Status ReplyError(web::Ctx& c, int code, std::string message) {
  Reply(c, code, ErrorMsg(std::move(message)));
  return web::Ok();
}

bool IsJSONContentType(std::string_view content_type) {
  // Without a ';' find gives npos and the whole text is taken. "application/json ; charset=utf-8"
  // leaves a blank at the end, which the loop drops before the comparison.
  std::string_view media = content_type.substr(0, content_type.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  return nakku::AsciiEqualFold(media, "application/json");
}

base::Result<nakku::Json, web::HTTPError> BodyObject(const web::Request& req) {
  if (!IsJSONContentType(req.headers.Get("Content-Type")))
    return web::Fail(web::HTTPError(415, "body must be JSON, sent with Content-Type application/json"));
  auto j = nakku::DecodeJSON(req.body);
  if (!j) return web::Fail(web::HTTPError(400, "body must be valid JSON: " + j.error().message()));
  if (!j->is_object()) return web::Fail(web::HTTPError(400, "body must be a JSON object"));
  return std::move(*j);
}

web::HTTPError MemberRefusal(std::exception_ptr e) {
  return web::HTTPError(400, nakku::internal::JSONError(std::move(e), false).message());
}

web::Handler NotAvailable(std::string_view name) {
  // Formatted once, here, into a string the handler owns: name is only a view and may not live as
  // long as the route.
  std::string message = fmt::format("{} is not available in this build", name);
  return [message](web::Ctx& c) -> web::Status {
    Reply(c, 501, ErrorMsg(message));
    return web::Ok();
  };
}

web::Status ReplySaveError(web::Ctx& c, const base::Error& err) {
  return ReplyError(c, cfg::IsInvalidRecord(err) ? 400 : 500, err.message());
}

}  // namespace movrit::server
