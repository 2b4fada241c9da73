// The reply headers that keep browsers from sniffing, caching, framing or loading what the
// service did not mean them to.
#pragma once

#include <string_view>

#include "movrit/server/web/http.h"

namespace movrit::server::web {

// The console's policy: its own scripts, styles, fonts and API only; inline styles because its
// component library sets them at run time; data: and blob: images for QR codes and previews;
// never framed.
inline constexpr std::string_view kConsolePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; "
    "frame-ancestors 'none'";

// Adds "X-Content-Type-Options: nosniff" to every reply and "Strict-Transport-Security" to
// those over TLS; the policy above and "X-Frame-Options: DENY" to HTML pages;
// "Cache-Control: no-store" to replies whose handler set no caching of its own.
Middleware SecurityHeaders();

}  // namespace movrit::server::web
