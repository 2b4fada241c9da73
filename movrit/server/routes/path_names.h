// The one check of an id or name that a route carries in its path ("/apikeys/:key",
// "/administrators/:username", "/secrets/:name", ...), made wherever a record gets one: at
// creation and at a rename. The router reaches any stored value however it is spelt; this keeps
// new values to those a URL path carries plainly, so that clients and proxies that clean up
// paths cannot lose them.
#pragma once

#include <string>
#include <string_view>

#include "movrit/server/web/http.h"

namespace movrit::server {

// Why value cannot name a record in a path, naming what ("API key", "user name") and the
// character: it holds "/", "\" or a control character (U+0000 to U+001F, U+007F to U+009F;
// "U+001F", or "a NUL character" as the stores say), or it is "." or ".." (around white space,
// which names are trimmed of). Empty when it can.
std::string PathNameFault(std::string_view what, std::string_view value);

// PathNameFault answered 400 with the error envelope; false when value was refused.
bool PathNameOr400(web::Ctx& c, std::string_view what, std::string_view value);

}  // namespace movrit::server
