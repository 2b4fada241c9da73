/*
 * Runs requests through a router in memory and compares status, body and headers to check
 * matching, path decoding, group checks and error replies. The fixture's handlers echo their name,
 * parameters and matched pattern, so a response body shows which route answered. The error tests
 * build routers of their own, and the last tests call the error text, query and host helpers
 * directly.
 */
#include "movrit/server/web/router.h"

#include <gtest/gtest.h>

namespace movrit::server::web {
namespace {

// A parameter is echoed only when non-empty, so a catch-all that matched "/" prints no "rest="
// part.
Handler Named(std::string name) {
  return [name](Ctx& c) -> Status {
    std::string body = name;
    if (auto id = c.Param("id"); !id.empty()) body += " id=" + id;
    if (auto rest = c.Param("*"); !rest.empty()) body += " rest=" + rest;
    c.Text(200, body + " route=" + c.RoutePath());
    return Ok();
  };
}

Response Serve(const Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = path;
  // The router matches on target when it is set; path counts only in requests that leave target
  // empty.
  req.target = path;
  req.remote_addr = "127.0.0.1:5000";
  Response res;
  r.Serve(req, res);
  return res;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered first, as is ":id" ahead of "latest" below, so the tests show that precedence
    // doesn't follow registration order.
    r.Add("GET", "/*", Named("catchall"));
    r.Add("GET", "/login", Named("login"));
    r.Add("POST", "/v1/jobs", Named("start"));
    auto deny = [](Handler next) -> Handler {
      return [next](Ctx& c) -> Status {
        if (c.req().headers.Get("X-Pass") != "yes") return Fail(HTTPError(401, "missing or malformed jwt"));
        return next(c);
      };
    };
    auto g = r.NewGroup("/v1/adm", {deny});
    g.Add("GET", "/jobs/:id/log", Named("log"));
    g.Add("GET", "/jobs/:id", Named("job"));
    g.Add("GET", "/jobs/latest", Named("latest"));
    g.Add("GET", "/jobs", Named("jobs"));
  }
  Router r;
};

TEST_F(RouterTest, StaticBeatsParamBeatsCatchAll) {
  // "/" splits into one empty segment, which no literal or parameter here accepts, so the
  // catch-all takes it with an empty rest.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/login", "login route=/login"},
      {"/", "catchall route=/*"},
      {"/some/client/route", "catchall rest=some/client/route route=/*"},
  };
  for (const auto& tc : cases) EXPECT_EQ(Serve(r, "GET", tc.path).body, tc.want) << tc.path;
}

TEST_F(RouterTest, GroupChecksGuardEveryPathBelowThePrefix) {
  // The last path gets as far as ":id" with "1", finds nothing for "x", and backs up to the
  // group's catch-all.
  for (std::string path : {"/v1/adm/jobs", "/v1/adm/nosuchroute", "/v1/adm", "/v1/adm/jobs/1/x/y"}) {
    Response res = Serve(r, "GET", path);
    EXPECT_EQ(res.status, 401) << path;
    EXPECT_EQ(res.body, "{\"message\":\"missing or malformed jwt\"}\n") << path;
  }
  // No target is set, so the router falls back to path. With the header present, the check passes
  // and the group's 404 shows through.
  Request req;
  req.method = "GET";
  req.path = "/v1/adm/nosuchroute";
  req.headers.Add("X-Pass", "yes");
  Response res;
  r.Serve(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"message\":\"Not Found\"}\n");

  Request ok = req;
  ok.path = "/v1/adm/jobs/latest";
  Response res2;
  r.Serve(ok, res2);
  EXPECT_EQ(res2.body, "latest route=/v1/adm/jobs/latest");
  ok.path = "/v1/adm/jobs/abc/log";
  Response res3;
  r.Serve(ok, res3);
  EXPECT_EQ(res3.body, "log id=abc route=/v1/adm/jobs/:id/log");
}

// The path is split at the slashes it arrived with, then each segment is decoded: an escaped
// "/" stays in its parameter, and a malformed escape is a bad request, whatever the checks.
TEST_F(RouterTest, SegmentsAreDecodedAfterTheSplit) {
  // "%6Catest" is decoded to "latest" before matching, so it reaches the literal route rather than
  // ":id"; "%2E%2E" is simply the id "..", with no dot-segment handling.
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/v1/adm/jobs/a%2Fb", 200, "job id=a/b route=/v1/adm/jobs/:id"},
      {"/v1/adm/jobs/a%2Fb%2Flog/log", 200, "log id=a/b/log route=/v1/adm/jobs/:id/log"},
      {"/v1/adm/jobs/%2E%2E", 200, "job id=.. route=/v1/adm/jobs/:id"},
      {"/v1/adm/jobs/%6Catest", 200, "latest route=/v1/adm/jobs/latest"},
      {"/some%2Fclient/route?x=%2F", 200, "catchall rest=some/client/route route=/*"},
      {"/v1/adm/jobs/%zz", 400, "{\"message\":\"invalid percent-encoding in the request path\"}\n"},
      {"/v1/adm/jobs/a%2/log", 400, "{\"message\":\"invalid percent-encoding in the request path\"}\n"},
      {"/login%", 400, "{\"message\":\"invalid percent-encoding in the request path\"}\n"},
  };
  for (const auto& tc : cases) {
    Request req;
    req.method = "GET";
    req.target = tc.target;
    req.path = tc.target.substr(0, tc.target.find('?'));
    req.headers.Add("X-Pass", "yes");
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.status, tc.status) << tc.target;
    EXPECT_EQ(res.body, tc.body) << tc.target;
  }
}

TEST_F(RouterTest, WrongMethodIs405AndHeadHasNoBody) {
  Response res = Serve(r, "POST", "/login");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, "{\"message\":\"Method Not Allowed\"}\n");
  // A GET route doesn't answer HEAD, so this is a 405 too, sent as the status alone.
  Response head = Serve(r, "HEAD", "/login");
  EXPECT_EQ(head.status, 405);
  EXPECT_EQ(head.body, "");
}

// One rule for a path that exists without the request's method: 405 with the methods it has,
// before any check of its group and whatever catch-all (the console's GET, the group's any
// method) lies above it. Paths that are no route keep their catch-all.
TEST_F(RouterTest, PathWithoutTheMethodIs405WithAllow) {
  // No X-Pass is sent, so a 405 below "/v1/adm" shows that the group's check didn't run. "/v1/adm"
  // itself holds an any-method route, which is why PUT there reaches the check and gets 401.
  struct Case {
    std::string method, path;
    int status;
    std::string allow;
  } cases[] = {
      {"POST", "/login", 405, "GET"},
      {"GET", "/v1/jobs", 405, "POST"},
      {"DELETE", "/v1/adm/jobs", 405, "GET"},
      {"PUT", "/v1/adm/jobs/7", 405, "GET"},
      {"PATCH", "/v1/adm/jobs/7/log", 405, "GET"},
      {"PUT", "/v1/adm/nosuchroute", 401, ""},
      {"PUT", "/v1/adm", 401, ""},
      {"GET", "/v1/other", 200, ""},
  };
  for (const auto& tc : cases) {
    Response res = Serve(r, tc.method, tc.path);
    EXPECT_EQ(res.status, tc.status) << tc.method << " " << tc.path << ": " << res.body;
    EXPECT_EQ(res.headers.Get("Allow"), tc.allow) << tc.method << " " << tc.path;
  }
}

TEST(RouterErrors, ExceptionBecomes500AndCommittedReplyIsKept) {
  Router r;
  r.Add("GET", "/boom", [](Ctx&) -> Status { throw std::runtime_error("boom"); });
  r.Add("GET", "/late", [](Ctx& c) -> Status {
    // The reply is committed here, so the error writer leaves it alone when the 500 is returned
    // next.
    c.Text(202, "written");
    return Fail(HTTPError(500));
  });
  Response boom = Serve(r, "GET", "/boom");
  EXPECT_EQ(boom.status, 500);
  // The exception's own text, "boom", stays out of the reply.
  EXPECT_EQ(boom.body, "{\"message\":\"Internal Server Error\"}\n");
  Response late = Serve(r, "GET", "/late");
  EXPECT_EQ(late.status, 202);
  EXPECT_EQ(late.body, "written");
}

// Error bodies are written by the system's JSON writer: <, > and & escaped, and a message that
// is not valid UTF-8 (a file name, say) written with U+FFFD instead of failing the reply.
TEST(RouterErrors, BodyOfAnyMessageIsJSON) {
  Router r;
  // The "." after \xff ends the hex escape, so the message holds the single byte 0xFF, which can't
  // occur in UTF-8; the reply has EF BF BD, the encoding of U+FFFD, in its place.
  r.Add("GET", "/bad", [](Ctx&) -> Status { return Fail(HTTPError(400, "no file <a&b>\xff.txt")); });
  Response bad = Serve(r, "GET", "/bad");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"message\":\"no file \\u003ca\\u0026b\\u003e\xEF\xBF\xBD.txt\"}\n");
}

TEST(HTTPErrorText, WithAndWithoutCause) {
  EXPECT_EQ(HTTPError(401, "missing or malformed jwt").Text(), "code=401, message=missing or malformed jwt");
  // A cause adds ", err=" and its text. Without a message, the code's standard phrase is used, as
  // for 404 below.
  EXPECT_EQ(HTTPError(400, "Bad Request", base::Error("unexpected end")).Text(),
            "code=400, message=Bad Request, err=unexpected end");
  EXPECT_EQ(HTTPError(404).Text(), "code=404, message=Not Found");
}

TEST(RequestQuery, DecodesValuesOfOneName) {
  Request req;
  req.raw_query = "token=a%2Bb&x=1&token=c+d&token";
  // Values keep their order in the query: "%2B" becomes "+", a bare "+" becomes a space, and a
  // name without "=" gives an empty value.
  EXPECT_EQ(req.QueryValues("token"), (std::vector<std::string>{"a+b", "c d", ""}));
}

TEST(HostOf, SplitsV4AndBracketedV6) {
  EXPECT_EQ(Router::HostOf("127.0.0.1:80"), "127.0.0.1");
  // "]" is at index 4, so the three characters from index 1 are returned, without brackets or
  // port.
  EXPECT_EQ(Router::HostOf("[::1]:80"), "::1");
}

}  // namespace
}  // namespace movrit::server::web
