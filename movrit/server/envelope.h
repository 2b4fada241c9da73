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

// The reply of a route whose handler is not part of this build.
web::Handler NotAvailable(std::string_view name);

}  // namespace movrit::server
