/*
 * Classifies a request's User-Agent and builds the two layers that can refuse on it.
 * ParseUserAgent looks for bot words first and device words after; NoBots decides by its result,
 * while NoIE searches the raw text itself. A refusing layer sets its marker, writes the reply and
 * returns Ok without calling next, so the request log treats it as a normal reply and reads the
 * marker.
 */
#include "movrit/server/middleware/tovel.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "nakku/utf8.h"

namespace tovel {

namespace {

bool Contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The product token ("Name/1.2") that contains word, without its version; empty when none.
std::string ProductWith(std::string_view text, std::string_view word) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(" ;()", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view token = text.substr(start, end - start);
    // In "(compatible; Googlebot/2.1;" the word "bot" picks the token "Googlebot/2.1", which is
    // cut at the slash to "Googlebot".
    if (!token.empty() && nakku::AsciiContainsFold(token, word)) {
      std::string_view name = token.substr(0, token.find('/'));
      if (!name.empty() && name != "+http:" && name.substr(0, 5) != "http:" && name.substr(0, 6) != "https:")
        return std::string(name);
    }
    start = end + 1;
  }
  return {};
}

std::string BrowserName(std::string_view ua) {
  // The first match wins, so the order matters: Edge and Opera agents also carry "Chrome/" and
  // "Safari/", and Chrome's own carry "Safari/".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kBrowsers = {{
      {"Edg/", "Edge"},
      {"OPR/", "Opera"},
      {"Firefox/", "Firefox"},
      {"SamsungBrowser/", "Samsung Browser"},
      {"Chrome/", "Chrome"},
      {"CriOS/", "Chrome"},
      {"Safari/", "Safari"},
      {"Trident/", "Internet Explorer"},
  }};
  for (const auto& [marker, name] : kBrowsers) {
    if (Contains(ua, marker)) return std::string(name);
  }
  std::string_view first = ua.substr(0, ua.find_first_of(" /;("));
  return std::string(first);
}

}  // namespace

UserAgent ParseUserAgent(std::string_view ua) {
  UserAgent out;
  static constexpr std::array<std::string_view, 9> kBotWords = {
      "bot",           "crawl", "spider",    "slurp", "archiver", "facebookexternalhit",
      "mediapartners", "+http", "lighthouse"};
  for (std::string_view w : kBotWords) {
    if (nakku::AsciiContainsFold(ua, w)) {
      out.bot = true;
      // "+http" belongs to a link, not to a product name, so the first token with a slash supplies
      // the name instead.
      out.name = ProductWith(ua, w == "+http" ? std::string_view("/") : w);
      if (out.name.empty()) out.name = BrowserName(ua);
      return out;
    }
  }
  out.name = BrowserName(ua);
  bool android = Contains(ua, "Android");
  // Tablets are tested first because an iPad agent can also hold "Mobile". Android agents usually
  // hold "Linux", so the desktop test has to come last.
  if (Contains(ua, "iPad") || Contains(ua, "Tablet") || (android && !Contains(ua, "Mobile"))) {
    out.tablet = true;
  } else if (Contains(ua, "iPhone") || Contains(ua, "iPod") || Contains(ua, "Mobile") || android) {
    out.mobile = true;
  } else if (Contains(ua, "Windows NT") || Contains(ua, "Macintosh") || Contains(ua, "X11") ||
             Contains(ua, "CrOS") || Contains(ua, "Linux")) {
    out.desktop = true;
  }
  return out;
}

web::Middleware NoIEWithConfig(NoIEConfig config) {
  return [config](web::Handler next) -> web::Handler {
    return [config, next = std::move(next)](web::Ctx& c) -> web::Status {
      if (config.Skipper && config.Skipper(c)) return next(c);
      std::string_view ua = c.req().headers.Get("User-Agent");
      if (Contains(ua, "MSIE") || Contains(ua, "Trident/")) {
        c.Set(NoIEMarker, std::string("blocked"));
        c.Text(403, std::string(kNoIEText));
        return web::Ok();
      }
      return next(c);
    };
  };
}

web::Middleware NoBotsWithProvider(Provider provider) {
  return [provider](web::Handler next) -> web::Handler {
    return [provider, next = std::move(next)](web::Ctx& c) -> web::Status {
      NoBotsConfig config = provider();
      if (config.Skipper && config.Skipper(c)) return next(c);
      if (!config.PreventBots && !config.PreventUnknown) return next(c);
      UserAgent ua = ParseUserAgent(c.req().headers.Get("User-Agent"));
      std::string marker;
      // With only PreventUnknown on, a bot still passes, since the second case excludes it.
      if (config.PreventBots && ua.bot) {
        marker = ua.name + " (bot)";
      } else if (config.PreventUnknown && !ua.bot && !ua.mobile && !ua.tablet && !ua.desktop) {
        marker = ua.name + " (unknown)";
      }
      // Empty means not refused. A refusal cannot be mistaken for that, as the suffix is added
      // even to an empty name: an empty User-Agent gives " (unknown)".
      if (marker.empty()) return next(c);
      c.Set(NoBotsMarker, std::move(marker));
      c.NoContent(404);
      return web::Ok();
    };
  };
}

Provider constProvider(NoBotsConfig config) {
  return [config] { return config; };
}

}  // namespace tovel
