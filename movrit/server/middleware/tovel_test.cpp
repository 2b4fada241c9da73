/*
 * Runs each layer alone, without a router, on sample agent texts. Pass builds the request and
 * context, wraps a handler that answers 200 "served", and returns status, body and marker, so a
 * refusal shows as another status with a non-empty marker. The parser is also tested directly on
 * its flags.
 */
#include "movrit/server/middleware/tovel.h"

#include <gtest/gtest.h>

#include "movrit/server/web/router.h"

namespace tovel {
namespace {

struct Outcome {
  int status;
  std::string body;
  std::string marker;
};

Outcome Pass(web::Middleware mw, std::string_view agent, bool with_agent = true) {
  web::Request req;
  req.method = "GET";
  req.path = "/";
  // With with_agent false the request has no User-Agent header at all, which is a different case
  // from an empty one.
  if (with_agent) req.headers.Add("User-Agent", std::string(agent));
  web::Response res;
  web::Ctx c(req, res);
  web::Handler h = mw([](web::Ctx& c) -> web::Status {
    c.Text(200, "served");
    return web::Ok();
  });
  // A refusal returns Ok as well, so this must hold whether or not the inner handler ran.
  EXPECT_TRUE(h(c));
  // One layer runs per call, so at most one marker is set and joining the two yields just that
  // one.
  std::string marker = c.GetString(NoIEMarker) + c.GetString(NoBotsMarker);
  return {res.status, res.body, marker};
}

constexpr std::string_view kIE11 = "Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko";
constexpr std::string_view kGooglebot =
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)";
constexpr std::string_view kChrome =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

TEST(NoIE, RefusesInternetExplorerOnly) {
  // The lower-case "msie" agent is served because the layer's search is case-sensitive.
  struct Case {
    std::string_view agent;
    bool with;
    int status;
  } cases[] = {
      {kIE11, true, 403},
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)", true, 403},
      {"mozilla (compatible; msie 8.0)", true, 200},
      {kChrome, true, 200},
      {"", false, 200},
  };
  for (const auto& tc : cases) {
    Outcome o = Pass(NoIEWithConfig({}), tc.agent, tc.with);
    EXPECT_EQ(o.status, tc.status) << tc.agent;
    if (tc.status == 403) {
      EXPECT_EQ(o.body, "Internet Explorer is not supported, please use a different browser.");
      EXPECT_EQ(o.marker, "blocked");
    }
  }
}

TEST(NoIE, SkipperLetsThrough) {
  Outcome o = Pass(NoIEWithConfig({[](web::Ctx&) { return true; }}), kIE11);
  EXPECT_EQ(o.status, 200);
}

TEST(NoBots, ServerConfigurationPassesCrawlers) {
  // An empty configuration leaves both flags off, so the layer calls next without parsing the
  // agent.
  EXPECT_EQ(Pass(NoBotsWithProvider(constProvider({})), kGooglebot).status, 200);
}

TEST(NoBots, RefusalsAnswer404WithEmptyBody) {
  NoBotsConfig bots;
  bots.PreventBots = true;
  Outcome o = Pass(NoBotsWithProvider(constProvider(bots)), kGooglebot);
  EXPECT_EQ(o.status, 404);
  EXPECT_EQ(o.body, "");
  EXPECT_EQ(o.marker, "Googlebot (bot)");
  EXPECT_EQ(Pass(NoBotsWithProvider(constProvider(bots)), kChrome).status, 200);

  NoBotsConfig unknown;
  unknown.PreventUnknown = true;
  // "curl/8.0.1" holds no bot or device word, so it counts as unknown, and its name ends at the
  // slash.
  Outcome u = Pass(NoBotsWithProvider(constProvider(unknown)), "curl/8.0.1");
  EXPECT_EQ(u.status, 404);
  EXPECT_EQ(u.marker, "curl (unknown)");
  EXPECT_EQ(Pass(NoBotsWithProvider(constProvider(unknown)), kChrome).status, 200);
}

TEST(ParseUserAgent, Classes) {
  EXPECT_TRUE(ParseUserAgent(kGooglebot).bot);
  EXPECT_TRUE(ParseUserAgent(kChrome).desktop);
  EXPECT_TRUE(ParseUserAgent("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Mobile/15E148").mobile);
  EXPECT_TRUE(ParseUserAgent("Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)").tablet);
  UserAgent curl = ParseUserAgent("curl/8.0.1");
  EXPECT_FALSE(curl.bot || curl.mobile || curl.tablet || curl.desktop);
}

}  // namespace
}  // namespace tovel
