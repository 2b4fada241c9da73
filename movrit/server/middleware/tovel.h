// Tovel: two router layers that look at a request's User-Agent before any check or handler.
// NoIE refuses Internet Explorer with a readable 403; NoBots can answer crawlers and
// unrecognised clients with an empty 404. Each leaves a marker in the request context that the
// request log reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "movrit/server/web/http.h"

namespace tovel {

namespace web = movrit::server::web;

using SkipperFunc = std::function<bool(web::Ctx&)>;

struct NoIEConfig {
  SkipperFunc Skipper;
};

struct NoBotsConfig {
  SkipperFunc Skipper;
  bool PreventBots = false;     // refuse agents classified as bots
  bool PreventUnknown = false;  // refuse agents that are neither mobile, tablet, desktop nor bot
};

// The bot refusal asks its provider on every request.
using Provider = std::function<NoBotsConfig()>;

// Request-context keys of the two markers.
inline const std::string NoIEMarker = "NoIEMarker";      // "blocked"
inline const std::string NoBotsMarker = "NoBotsMarker";  // "<agent name> (bot)" or "(unknown)"

inline constexpr std::string_view kNoIEText =
    "Internet Explorer is not supported, please use a different browser.";

web::Middleware NoIEWithConfig(NoIEConfig config);
web::Middleware NoBotsWithProvider(Provider provider);
Provider constProvider(NoBotsConfig config);

// What the user-agent parser makes of an agent text.
struct UserAgent {
  std::string name;
  bool bot = false;
  bool mobile = false;
  bool tablet = false;
  bool desktop = false;
};
UserAgent ParseUserAgent(std::string_view text);

}  // namespace tovel
