#include "movrit/server/web/security_headers.h"

#include <string>

namespace movrit::server::web {

Middleware SecurityHeaders() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Ctx& c) -> Status {
      Headers& h = c.res().headers;
      // Set first, so that streamed replies, whose header goes out from the handler, have them.
      h.Set("X-Content-Type-Options", "nosniff");
      if (c.req().tls) h.Set("Strict-Transport-Security", "max-age=31536000");
      return c.AfterReply(next(c), [](Ctx& c, const Status&) {
        Headers& h = c.res().headers;
        if (h.Get("Content-Type").starts_with("text/html")) {
          h.Set("Content-Security-Policy", std::string(kConsolePolicy));
          h.Set("X-Frame-Options", "DENY");
        }
        if (!h.Has("Cache-Control")) h.Set("Cache-Control", "no-store");
      });
    };
  };
}

}  // namespace movrit::server::web
