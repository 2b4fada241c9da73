/*
 * Exercises the layers through a real router, and checks the JSON envelope, body binding and the
 * blocking-route table by direct calls. The router tests register a small handler behind the layer
 * in question, send requests in memory and inspect the response, the error seen on the way out or
 * the metrics text. Tests build their own router and metrics object, so counts do not carry over
 * from one to another.
 */
#include "movrit/server/routes/layers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "movrit/server/routes/envelope.h"
#include "movrit/server/routes/routes.h"
#include "movrit/server/web/router.h"
#include "movrit/server/middleware/pivra.h"
#include "scribbet/test_util.h"

namespace movrit::server {
namespace {

// Path and target get the same text, so requests made here carry no separate query. Headers are
// added one by one in the order given.
web::Response Serve(const web::Router& r, std::string method, std::string path,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  web::Request req;
  req.method = std::move(method);
  req.path = path;
  req.target = path;
  req.remote_addr = "127.0.0.1:1";
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  web::Response res;
  r.Serve(req, res);
  return res;
}

web::Handler Ok200() {
  return [](web::Ctx& c) -> web::Status {
    c.Text(200, "ok");
    return web::Ok();
  };
}

// The third case puts "*" behind a valid origin, which shows that the whole list is checked and
// not just its first entry. "not an origin" fails for want of "://".
TEST(CORS, RefusesWildcardEmptyAndMalformedOrigins) {
  EXPECT_FALSE(CORS({.origins = {}}));
  EXPECT_FALSE(CORS({.origins = {"*"}}));
  EXPECT_FALSE(CORS({.origins = {"https://a.example", "*"}}));
  EXPECT_FALSE(CORS({.origins = {"not an origin"}}));
  EXPECT_TRUE(CORS({.origins = {"https://a.example"}}));
}

TEST(CORS, ListedOriginsGetCredentialsOthersNothing) {
  // Methods are left empty on purpose of the default: the preflight below expects the six built-in
  // ones.
  auto cors = CORS({.origins = {"https://a.example", "https://b.example"},
                    .request_headers = {"Authorization"},
                    .exposed_headers = {"Content-Length"},
                    .max_age_seconds = 86400});
  ASSERT_TRUE(cors);
  web::Router r;
  r.Use(*cors);
  r.Add("GET", "/x", Ok200());
  // Both origins are tried because the reply must name the caller's own origin, not the first in
  // the list.
  for (std::string origin : {"https://a.example", "https://b.example"}) {
    auto res = Serve(r, "GET", "/x", {{"Origin", origin}});
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), origin);
    EXPECT_EQ(res.headers.Get("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(res.headers.Get("Access-Control-Expose-Headers"), "Content-Length");
  }
  // The handler still answers 200; what an unlisted origin lacks is the permission header.
  auto other = Serve(r, "GET", "/x", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(other.status, 200);
  EXPECT_FALSE(other.headers.Has("Access-Control-Allow-Origin"));

  // The route is registered for GET alone, so the 204 comes from the CORS layer and not from a
  // handler.
  auto pre =
      Serve(r, "OPTIONS", "/x", {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "PUT"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "Authorization");
  EXPECT_EQ(pre.headers.Get("Access-Control-Max-Age"), "86400");
}

// A crash in a handler is answered 500 and logged once by the request log, as an error return
// whose text is the recovery's own.
TEST(Recover, ExceptionBecomesAPanicErrorReturn) {
  auto capture = std::make_shared<scribbet::testutil::CaptureWriter>();
  auto log =
      scribbet::New("test", {scribbet::OptDestination(scribbet::DstCustomWriterRaw),
                             scribbet::OptSeverity(scribbet::SeverityTrace), scribbet::OptIOWriter(capture)});
  ASSERT_TRUE(log);
  auto request_log =
      pivra::LogMiddleware::New({pivra::WithLogger(*log), pivra::WithSvcName("movrit-web-rest")});
  ASSERT_TRUE(request_log);
  web::Router r;
  // Layers wrap in the order they are added: the request log is outermost, the probe sits inside
  // it, and Recover is closest to the handler. The probe has to be added before Recover, or the
  // exception would pass through it instead of arriving as an error return.
  r.Use((*request_log)->Middleware());
  web::HTTPError seen;
  r.Use([&](web::Handler next) -> web::Handler {
    return [&, next](web::Ctx& c) -> web::Status {
      auto st = next(c);
      if (!st) seen = st.error();
      return st;
    };
  });
  r.Use(Recover());
  r.Add("GET", "/boom", [](web::Ctx&) -> web::Status { throw std::runtime_error("kaboom"); });
  auto res = Serve(r, "GET", "/boom");
  EXPECT_EQ(res.status, 500);
  // The client gets the generic text, while "kaboom" and the stack stay in the error's cause and
  // the log.
  EXPECT_EQ(res.body, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_EQ(seen.code, 500);
  // The trailing space is the separator before the stack, whose content varies by build, so just
  // the prefix is compared.
  EXPECT_TRUE(seen.cause.message().starts_with("[PANIC RECOVER] kaboom ")) << seen.cause.message();

  (*log)->Flush();
  auto lines = capture->Lines();
  ASSERT_EQ(lines.size(), 1u);
  auto entry = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(entry["level"], "error");
  EXPECT_EQ(entry["statusCode"], 500);
  EXPECT_TRUE(entry["error"].get<std::string>().starts_with("[PANIC RECOVER] kaboom ")) << entry["error"];
  EXPECT_EQ(entry["comment"], "request refused with an error return");
}

// Two different ids must fall into one series with a count of 2, because the label is the pattern
// "/jobs/:id" and not the path requested.
TEST(RequestMetrics, LabelsByRoutePatternAndSkipsMetrics) {
  RequestMetrics m;
  web::Router r;
  r.Use(m.Middleware());
  r.Add("GET", "/jobs/:id", Ok200());
  r.Add("GET", "/metrics", Ok200());
  Serve(r, "GET", "/jobs/1", {{"Host", "h"}});
  Serve(r, "GET", "/jobs/2", {{"Host", "h"}});
  Serve(r, "GET", "/metrics");
  std::string text = m.Exposition();
  EXPECT_NE(text.find("dorvik_requests_total{code=\"200\",host=\"h\",method=\"GET\",url=\"/jobs/:id\"} 2\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("/jobs/1"), std::string::npos);
  EXPECT_EQ(text.find("/metrics"), std::string::npos);
  EXPECT_NE(text.find("# TYPE dorvik_request_duration_seconds histogram"), std::string::npos);
  EXPECT_NE(
      text.find(
          "dorvik_response_size_bytes_count{code=\"200\",host=\"h\",method=\"GET\",url=\"/jobs/:id\"} 2"),
      std::string::npos);
}

// Of 2050 distinct hosts, the first 2000 get their own series and the last 50 share "other". Code,
// method and url are the same throughout, so the total is 2000 + 1.
TEST(RequestMetrics, ArbitraryHostsCannotGrowTheSeriesWithoutBound) {
  RequestMetrics m;
  web::Router r;
  r.Use(m.Middleware());
  r.Add("GET", "/", Ok200());
  for (size_t i = 0; i < RequestMetrics::kMaxSeries + 50; ++i)
    Serve(r, "GET", "/", {{"Host", "h" + std::to_string(i)}});
  std::string text = m.Exposition();
  size_t lines = 0;
  // The "{" in the search text skips the HELP and TYPE lines, which have a space after the name.
  // Stepping p by one moves past the match just counted.
  for (size_t p = 0; (p = text.find("dorvik_requests_total{", p)) != std::string::npos; ++p) ++lines;
  EXPECT_EQ(lines, RequestMetrics::kMaxSeries + 1);
  EXPECT_NE(text.find("host=\"other\""), std::string::npos);
}

// A null payload is written as "data":null, whereas an error message has no data member at all. An
// empty message is still written.
TEST(Envelope, DataPresentOrAbsent) {
  EXPECT_EQ(EncodeEnvelope(ErrorMsg("not found")), "{\"type\":\"error\",\"message\":\"not found\"}\n");
  EXPECT_EQ(EncodeEnvelope(SuccessData(nakku::Json::array())),
            "{\"type\":\"success\",\"message\":\"\",\"data\":[]}\n");
  EXPECT_EQ(EncodeEnvelope(SuccessData(nullptr)), "{\"type\":\"success\",\"message\":\"\",\"data\":null}\n");
}

struct Sample {
  std::string name;
  int count = 0;
};
// One case below omits "count" and must still bind, so a missing member is not an error, while a
// string in its place is.
void from_json(const nakku::Json& j, Sample& s) {
  nakku::ReadMember(j, "name", s.name);
  nakku::ReadMember(j, "count", s.count);
}

// An empty body binds, and a charset parameter does not spoil the content type. Messages are
// compared as prefixes, so detail may follow them. In "{not json", column 3 is the "o", counting
// from 1.
TEST(Bind, JSONBodiesAndTheirErrors) {
  struct Case {
    std::string content_type, body;
    int code;  // 0: bound
    std::string message;
  } cases[] = {
      {"application/json", R"({"name":"a","count":2})", 0, ""},
      {"application/json; charset=UTF-8", R"({"name":"a"})", 0, ""},
      {"application/json", "", 0, ""},
      {"application/json", "{not json", 400, "body must be valid JSON: parse error at line 1, column 3"},
      {"application/json", "[]", 400, "body must be a JSON object"},
      {"application/json", R"({"count":"2"})", 400, R"(member "count" must be a whole number)"},
      {"text/plain", "x", 415, "body must be JSON, sent with Content-Type application/json"},
  };
  for (const auto& tc : cases) {
    web::Request req;
    req.headers.Add("Content-Type", tc.content_type);
    req.body = tc.body;
    web::Response res;
    // The context is built by hand, so Bind runs without a router or layers around it.
    web::Ctx c(req, res);
    Sample s;
    auto st = Bind(c, s);
    if (tc.code == 0) {
      EXPECT_TRUE(st) << tc.body;
      continue;
    }
    // Has to stop the test on an unexpected success, since the next lines read the error.
    ASSERT_FALSE(st) << tc.body;
    EXPECT_EQ(st.error().code, tc.code);
    EXPECT_TRUE(st.error().Message().starts_with(tc.message)) << st.error().Message();
  }
}

}  // namespace
}  // namespace movrit::server

namespace movrit::server {
namespace {

// The answer depends on method and path together: for "/v1/adm/jobs/abc" DELETE blocks and GET
// does not, yet GET on its "/log" does. Just those two fields are set, so the decision must not
// need headers or a body.
TEST(MayBlock, OnlyRoutesThatWaitLeaveTheEventLoop) {
  struct Case {
    std::string method, path;
    bool blocks;
  } cases[] = {
      {"POST", "/v1/jobs", false},     {"POST", "/v1/localrun", true},
      {"POST", "/v1/adm/jobs", false}, {"PUT", "/v1/adm/me/password", true},
      {"POST", "/v1/adm/scripts", true}, {"DELETE", "/v1/adm/jobs/abc", true},
      {"GET", "/login", true},        {"GET", "/v1/adm/jobs/abc/log", true},
      {"GET", "/v1/adm/jobs", false}, {"GET", "/", false},
      {"GET", "/metrics", false},     {"GET", "/v1/adm/jobs/abc", false},
  };
  for (const auto& tc : cases) {
    web::Request req;
    req.method = tc.method;
    req.path = tc.path;
    EXPECT_EQ(MayBlock(req), tc.blocks) << tc.method << " " << tc.path;
  }
}

}  // namespace
}  // namespace movrit::server
