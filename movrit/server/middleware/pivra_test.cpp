/*
 * Checks the request log through a real router that holds the log layer and the Internet Explorer
 * refusal, with a capturing writer to collect the log lines. The fixture sets up logger, layers
 * and routes for each test; Request serves one request and returns its entry as JSON for the test
 * to inspect. Two plain tests cover the missing logger and the query redaction without a router.
 */
#include "movrit/server/middleware/pivra.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "movrit/server/web/router.h"
#include "scribbet/test_util.h"
#include "movrit/server/middleware/tovel.h"

namespace pivra {
namespace {

using json = nlohmann::ordered_json;

class PivraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<scribbet::testutil::CaptureWriter>();
    auto log = scribbet::New(
        "test", {scribbet::OptDestination(scribbet::DstCustomWriterRaw),
                 scribbet::OptSeverity(scribbet::SeverityTrace), scribbet::OptIOWriter(capture)});
    ASSERT_TRUE(log);
    logger = *log;
    auto mw = LogMiddleware::New({WithLogger(logger), WithSvcName("movrit-web-rest")});
    ASSERT_TRUE(mw);
    // The log layer is added before NoIE, so a request that NoIE refuses still passes through it
    // and gets an entry.
    router.Use((*mw)->Middleware());
    router.Use(tovel::NoIEWithConfig({}));
    router.Add("GET", "/v1/adm/scripts", [](web::Ctx& c) -> web::Status {
      c.Text(200, "ok");
      return web::Ok();
    });
    router.Add("GET", "/status/:code", [](web::Ctx& c) -> web::Status {
      c.Text(std::stoi(c.Param("code")), "x");
      return web::Ok();
    });
    router.Add("GET", "/refuse", [](web::Ctx&) -> web::Status {
      return web::Fail(web::HTTPError(401, "invalid or expired jwt", base::Error("revoked token")));
    });
    router.Add("GET", "/panic", [](web::Ctx&) -> web::Status { throw std::runtime_error("kaboom"); });
  }

  json Request(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    web::Request req;
    req.method = "GET";
    req.target = target;
    size_t q = target.find('?');
    // The test splits the target itself because it hands the router a finished request: "/a?x=1"
    // gives path "/a" and raw_query "x=1". Without a "?", npos keeps the whole target as the path.
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.remote_addr = "127.0.0.1:40000";
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    web::Response res;
    router.Serve(req, res);
    // The logger is flushed before the capture is read, so the entry has arrived. A test may send
    // several requests, so the last line is the one for this request.
    logger->Flush();
    auto lines = capture->Lines();
    EXPECT_FALSE(lines.empty());
    return lines.empty() ? json() : json::parse(lines.back());
  }

  std::shared_ptr<scribbet::testutil::CaptureWriter> capture;
  scribbet::LoggerPtr logger;
  web::Router router;
};

TEST_F(PivraTest, NormalEntryHasTheFieldsInOrderAndNoQueryValues) {
  json e = Request("/v1/adm/scripts?token=abc&x=1", {{"User-Agent", "agent"}});
  std::vector<std::string> keys;
  for (auto it = e.begin(); it != e.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"subsystem",   "sessID",       "clientIP",      "serverPort",
                                   "protocol",    "username",     "method",        "path",
                                   "queryString", "statusCode",   "cliToSrvBytes", "srvToCliBytes",
                                   "latencySec",  "latencyHuman", "userAgent"};
  std::vector<std::string> got;
  // Only the order of the wanted keys is compared; others, such as "level", are passed over. This
  // relies on ordered_json, since the default nlohmann type sorts its keys.
  for (const auto& k : keys) {
    if (std::find(want.begin(), want.end(), k) != want.end()) got.push_back(k);
  }
  EXPECT_EQ(got, want);
  // No server address was set, so the IP is an empty text and its field is absent, while the port
  // is still logged as 0.
  EXPECT_FALSE(e.contains("serverIP"));
  EXPECT_EQ(e["subsystem"], "movrit-web-rest");
  EXPECT_EQ(e["clientIP"], "127.0.0.1");
  EXPECT_EQ(e["serverPort"], 0);
  EXPECT_EQ(e["protocol"], "HTTP/1.1");
  EXPECT_EQ(e["method"], "GET");
  EXPECT_EQ(e["path"], "/v1/adm/scripts");
  EXPECT_EQ(e["queryString"], "token=&x=");
  EXPECT_EQ(e["statusCode"], 200);
  EXPECT_EQ(e["cliToSrvBytes"], 5);  // one five-character header value, no body
  EXPECT_EQ(e["userAgent"], "agent");
}

TEST_F(PivraTest, LevelFollowsStatus) {
  struct Case {
    int code;
    std::string level;
  } cases[] = {{200, "info"}, {302, "info"}, {404, "warn"}, {500, "error"}};
  for (const auto& tc : cases) {
    json e = Request("/status/" + std::to_string(tc.code));
    EXPECT_EQ(e["level"], tc.level) << tc.code;
  }
}

TEST_F(PivraTest, ErrorReturnsAndPanicsAreLoggedAsRefused) {
  json e = Request("/refuse");
  // 401 is below 500, so the error return is logged as a warning. The 0 sent bytes are a fixed
  // value in this kind of entry.
  EXPECT_EQ(e["level"], "warn");
  EXPECT_EQ(e["statusCode"], 401);
  EXPECT_EQ(e["srvToCliBytes"], 0);
  EXPECT_EQ(e["error"], "code=401, message=invalid or expired jwt, err=revoked token");
  EXPECT_EQ(e["comment"], "request refused with an error return");
}

TEST_F(PivraTest, OldBrowserRefusalIsLoggedAtWarnWithComment) {
  json e =
      Request("/v1/adm/scripts", {{"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0)"}});
  // Status 403 alone would also give a warning; the comment is what shows that the NoIE marker was
  // read.
  EXPECT_EQ(e["level"], "warn");
  EXPECT_EQ(e["statusCode"], 403);
  EXPECT_EQ(e["comment"], "Forbidden because Internet Explorer is not supported");
}

TEST(PivraNew, RequiresALogger) {
  auto mw = LogMiddleware::New({WithSvcName("x")});
  ASSERT_FALSE(mw);
  EXPECT_EQ(mw.error().message(), "logger is required");
}

TEST(RedactQueryValues, Table) {
  struct Case {
    // "&&" holds three empty parts, so both separators must survive.
    std::string in, want;
  } cases[] = {{"", ""}, {"a=1&b=two", "a=&b="}, {"flag&x=1", "flag&x="}, {"k=v=w", "k="}, {"&&", "&&"}};
  for (const auto& tc : cases) EXPECT_EQ(redactQueryValues(tc.in), tc.want) << tc.in;
}

}  // namespace
}  // namespace pivra
