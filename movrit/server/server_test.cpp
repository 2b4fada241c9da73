/*
 * Tests the web server from the outside: each fixture test saves settings in a temporary
 * configuration folder, starts a real server on a free loopback port and checks its HTTP answers,
 * its log entries or its token file. Settings are read at start, so Configure has to come before
 * Start. The log goes to an in-memory writer as JSON lines, which the tests parse to see what was
 * reported. One test skips the network and hands a request straight to a router without handlers.
 */
#include "movrit/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/certs.h"
#include "base/testing/http_client.h"
#include "base/testing/processes.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"
#include "scribbet/test_util.h"

namespace movrit::server {
namespace {

namespace fs = std::filesystem;
using web::testing::Get;
using Json = nlohmann::ordered_json;

class ServerTest : public ::testing::Test {
 protected:
  // Saves the chosen port even when a test changes nothing else, so a later Configure or Start
  // finds it in the settings.
  void SetUp() override {
    port = web::testing::FreePort();
    Configure([](cfg::SrvConfig&) {});
  }
  // Runs after failed starts too, which HandleStop copes with. Tests that stop and reset the
  // server themselves leave srv null, and nothing is stopped twice.
  void TearDown() override {
    if (srv) (void)srv->HandleStop();
    srv.reset();
  }

  // Stores settings for the next start: the test's port plus whatever change asks for.
  void Configure(const std::function<void(cfg::SrvConfig&)>& change) {
    // This store is closed when the function returns, before Start lets the server open its own on
    // the same folder. A failed ASSERT in this helper leaves the helper but not the calling test.
    auto store = cfg::testing::OpenStore();
    ASSERT_TRUE(store);
    cfg::SrvConfig c = cfg::GetAtomicConfig(*store);
    c.Port = port;
    change(c);
    ASSERT_TRUE(cfg::SaveConfig(*store, c));
  }

  // Makes a new capture writer each time, so a test that starts several servers reads just the
  // entries of the latest one. Trace severity lets entries of all levels through.
  void Start() {
    capture = std::make_shared<scribbet::testutil::CaptureWriter>();
    auto log = scribbet::New(
        "test", {scribbet::OptDestination(scribbet::DstCustomWriterRaw),
                 scribbet::OptSeverity(scribbet::SeverityTrace), scribbet::OptIOWriter(capture)});
    ASSERT_TRUE(log);
    logger = *log;
    srv = std::make_unique<server>(logger);
    auto st = srv->Serve();
    ASSERT_TRUE(st) << st.error().message();
  }

  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
  }

  // The log entries written so far whose path is the given one.
  std::vector<Json> RequestEntries(std::string_view path) {
    // Entries may still be waiting in the logger; without the flush a request just answered could
    // be absent.
    logger->Flush();
    std::vector<Json> out;
    for (const auto& line : capture->Lines()) {
      if (line.empty()) continue;
      Json j = Json::parse(line);
      if (j.contains("path") && j["path"] == path) out.push_back(j);
    }
    return out;
  }

  // Declared before srv, so it is destroyed after the server that uses its folder.
  cfg::testing::TempProgramData data;
  uint16_t port = 0;
  std::shared_ptr<scribbet::testutil::CaptureWriter> capture;
  scribbet::LoggerPtr logger;
  std::unique_ptr<server> srv;
};

TEST_F(ServerTest, ConsoleStartPageAndSinglePageFallback) {
  Start();
  // The last two paths are no files of the console. They get the start page with status 200, so
  // the application in the browser can resolve its own routes after a reload.
  for (std::string path : {"/", "/some/client/route", "/jobs/123"}) {
    auto r = Get(Url(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.headers["content-type"], "text/html; charset=UTF-8") << path;
    EXPECT_NE(r.body.find("<title>Tarvoline Movrit Management</title>"), std::string::npos) << path;
    EXPECT_EQ(r.headers["cache-control"], "no-cache") << path;
  }
  auto icon = Get(Url("/movrit-icon.png"));
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.headers["content-type"], "image/png");
  // The start page names the hashed application script, which may be kept for good.
  auto start = Get(Url("/")).body;
  // The script's name contains a hash that changes with its content, so the test cuts the path out
  // of the page, from "/assets/index-" up to the closing quote. From src="/assets/index-abc.js" it
  // would take /assets/index-abc.js.
  size_t at = start.find("/assets/index-");
  ASSERT_NE(at, std::string::npos) << start;
  auto script = Get(Url(start.substr(at, start.find('"', at) - at)));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(script.headers["cache-control"], "public, max-age=31536000, immutable");
  auto index = Get(Url("/index.html"));
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.headers["location"], "/");
}

TEST_F(ServerTest, UIFolderOverridesTheEmbeddedConsoleFromTheNextRequest) {
  Start();
  std::string ui = cfg::GetConfigFolder() + "/ui";
  // The temporary stream closes at the end of the statement, so the content is on file before the
  // next request. The plain file must be removed afterwards, or the folder of the same name could
  // not be created.
  std::ofstream(ui) << "a plain file is ignored";
  EXPECT_NE(Get(Url("/")).body.find("Tarvoline Movrit"), std::string::npos);
  fs::remove(ui);
  fs::create_directories(ui + "/assets");
  std::ofstream(ui + "/index.html") << "<p>custom console</p>";
  std::ofstream(ui + "/assets/app.js") << "console.log(1)";
  // The server was not restarted: the folder is looked at while requests are served, not just at
  // start.
  EXPECT_EQ(Get(Url("/")).body, "<p>custom console</p>");
  EXPECT_EQ(Get(Url("/deep/link")).body, "<p>custom console</p>");
  auto js = Get(Url("/assets/app.js"));
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_FALSE(js.headers["last-modified"].empty());
  // The ui folder itself is still there, so the answer is a 404 and not a return to the built-in
  // console.
  fs::remove(ui + "/index.html");
  auto missing = Get(Url("/"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Vue app not found");
}

TEST_F(ServerTest, AdminRoutesNeedALoginToken) {
  Start();
  // A path with no route gets the same 401 as a real one, so a caller without a token cannot learn
  // which admin routes exist.
  for (std::string path : {"/v1/adm/me", "/v1/adm/nosuchroute", "/v1/adm"}) {
    auto r = Get(Url(path));
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.body, "{\"message\":\"missing or malformed jwt\"}\n") << path;
  }
  auto bad = Get(Url("/v1/adm/me"), {"Authorization: Bearer not.a.token"});
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\"message\":\"invalid or expired jwt\"}\n");
  // Two requests went to this path. The first entry belongs to the one without a token, hence the
  // "missing or malformed" text and not the "invalid or expired" one.
  auto entries = RequestEntries("/v1/adm/me");
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.front()["level"], "warn");
  EXPECT_EQ(entries.front()["comment"], "request refused with an error return");
  EXPECT_EQ(entries.front()["error"], "code=401, message=missing or malformed jwt");
}

// Gives the router an empty handler set, so a known route has nothing behind it. The answer must
// still be the JSON error envelope and name the operation, rather than a 404.
TEST(RouteTable, RoutesWithoutAHandlerAnswer501WithTheEnvelope) {
  RouterSettings rs;
  rs.logger = scribbet::NewDiscard();
  auto router = makeRouter(rs, {});
  ASSERT_TRUE(router);
  // No listener parses this request, so the test fills in the fields itself, including the target,
  // the path and the client address.
  web::Request req;
  req.method = "POST";
  req.target = req.path = "/v1/jobs";
  req.remote_addr = "127.0.0.1:40000";
  req.headers.Add("Host", "127.0.0.1:44399");
  web::Response res;
  (*router)->Serve(req, res);
  EXPECT_EQ(res.status, 501);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"type\":\"error\",\"message\":\"postJobByAPIKey is not available in this build\"}\n");
}

TEST_F(ServerTest, MetricsExpositionAndItsAllowList) {
  Start();
  Get(Url("/"));
  auto m = Get(Url("/metrics"));
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(m.body.find("# TYPE dorvik_requests_total counter"), std::string::npos) << m.body;
  EXPECT_NE(m.body.find("url=\"/*\""), std::string::npos);
  EXPECT_EQ(m.body.find("url=\"/metrics\""), std::string::npos);  // scrapes are not counted
  EXPECT_NE(m.body.find("dorvik_jobs"), std::string::npos);
  // Every console path counts under its route, never under the raw path.
  Get(Url("/a/b/c/d"));
  EXPECT_EQ(Get(Url("/metrics")).body.find("/a/b/c/d"), std::string::npos);
}

TEST_F(ServerTest, MetricsRefusedOutsideItsAllowList) {
  Configure([](cfg::SrvConfig& c) { c.MetricsAllowList = {"10.9.8.7"}; });
  Start();
  auto m = Get(Url("/metrics"));
  EXPECT_EQ(m.status, 403);
  EXPECT_EQ(m.body, "{\"type\":\"error\",\"message\":\"forbidden\"}\n");
  EXPECT_EQ(Get(Url("/")).status, 200);
}

TEST_F(ServerTest, GeneralAllowListGuardsConsoleAndAdminButNotMetrics) {
  Configure([](cfg::SrvConfig& c) { c.GeneralAllowList = {"192.168.1.0/24"}; });
  Start();
  auto console = Get(Url("/"));
  EXPECT_EQ(console.status, 403);
  EXPECT_EQ(console.body, "{\"type\":\"error\",\"message\":\"forbidden\"}\n");
  EXPECT_EQ(Get(Url("/v1/adm/me")).status, 403);
  EXPECT_EQ(Get(Url("/metrics")).status, 200);
}

// A single address in an allow-list admits every way of writing that address: entries are
// compared as addresses, not as texts.
TEST_F(ServerTest, AllowListEntriesMatchAddressesNotTexts) {
  Configure([](cfg::SrvConfig& c) {
    c.TrustedProxies = {"127.0.0.1"};
    c.GeneralAllowList = {"2001:DB8::1", "::FFFF:7F00:1"};
  });
  Start();
  EXPECT_EQ(Get(Url("/"), {"X-Real-IP: 2001:db8::1"}).status, 200);
  EXPECT_EQ(Get(Url("/"), {"X-Real-IP: 2001:db8:0:0:0:0:0:1"}).status, 200);
  EXPECT_EQ(Get(Url("/"), {"X-Real-IP: 2001:db8::2"}).status, 403);
  EXPECT_EQ(Get(Url("/")).status, 200);  // the proxy itself, 127.0.0.1, as ::ffff:7f00:1
}

// A list read at start that holds entries which are no address or block (the settings file was
// edited by hand; saving refuses them) keeps its good entries, and a list left with none admits
// no one: a mistyped list never opens what it was meant to close.
TEST_F(ServerTest, AllowListsReadAtStartLeaveOutBadEntriesButNeverOpen) {
  struct Case {
    std::vector<std::string> metrics, general;
    // GET / from 127.0.0.1, from 192.168.1.5 and from 10.9.9.9, and GET /metrics.
    std::array<long, 4> status;
    std::vector<std::string> left_out;
    const char* closed;  // the list logged as admitting no one, if any
  } cases[] = {
      {{"::1"},
       {"127.0.0.l", "192.168.1.0/24", "10.1.2.*"},
       {403, 200, 403, 403},
       {"127.0.0.l", "10.1.2.*"},
       ""},
      {{"127.0.0.1"}, {"10.1.2.3/33"}, {403, 403, 403, 200}, {"10.1.2.3/33"}, "generalAllowList"},
      {{"127.0.0.l"}, {}, {200, 200, 200, 403}, {"127.0.0.l"}, "metricsAllowList"},
      {{"127.0.0.1/33", "10.1.2.*"},
       {},
       {200, 200, 200, 403},
       {"127.0.0.1/33", "10.1.2.*"},
       "metricsAllowList"},
  };
  for (const Case& c : cases) {
    Configure([&](cfg::SrvConfig& conf) {
      conf.TrustedProxies = {"127.0.0.1"};
      conf.MetricsAllowList = c.metrics;
      conf.GeneralAllowList = c.general;
    });
    Start();
    // Names the two lists of the case in failure messages, since all cases run in one loop.
    const std::string what = Json(c.metrics).dump() + " " + Json(c.general).dump();
    const std::array<long, 4> status = {
        Get(Url("/")).status, Get(Url("/"), {"X-Real-IP: 192.168.1.5"}).status,
        Get(Url("/"), {"X-Real-IP: 10.9.9.9"}).status, Get(Url("/metrics")).status};
    EXPECT_EQ(status, c.status) << what;
    logger->Flush();
    std::vector<std::string> left_out;
    std::string closed;
    for (const auto& line : capture->Lines()) {
      if (line.empty()) continue;
      Json j = Json::parse(line);
      // Both lists log under this one function name. An entry left out carries "entry"; the
      // error-level line about a closed list carries the list's name and no entry. No case closes
      // both lists, so a single string is enough for the result.
      if (j.value("fn", "") != "applyAllowLists") continue;
      if (j.contains("entry")) left_out.push_back(j["entry"]);
      if (j.value("level", "") == "error") closed = j.value("list", "");
    }
    EXPECT_EQ(left_out, c.left_out) << what;
    EXPECT_EQ(closed, c.closed) << what;
    // The next case starts a server on the same port and folder, so this one has to be completely
    // gone first.
    ASSERT_TRUE(srv->HandleStop());
    srv.reset();
  }
}

TEST_F(ServerTest, OldBrowsersAreRefusedAndBotsPass) {
  Start();
  // Trident is the engine token in Internet Explorer 11's user agent, which no longer contains
  // "MSIE".
  auto ie = Get(Url("/"), {"User-Agent: Mozilla/5.0 (Windows NT 10.0; Trident/7.0; rv:11.0) like Gecko"});
  EXPECT_EQ(ie.status, 403);
  EXPECT_EQ(ie.body, "Internet Explorer is not supported, please use a different browser.");
  auto bot =
      Get(Url("/"), {"User-Agent: Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)"});
  EXPECT_EQ(bot.status, 200);
  // Entries come in the order of the requests: the refused browser first, then the bot.
  auto entries = RequestEntries("/");
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0]["comment"], "Forbidden because Internet Explorer is not supported");
  EXPECT_EQ(entries[0]["statusCode"], 403);
  EXPECT_EQ(entries[0]["subsystem"], "movrit-web-rest");
  EXPECT_EQ(entries[1]["level"], "info");
}

TEST_F(ServerTest, TokenFileLivesFromServeToHandleStop) {
  Start();
  std::string token_file = cfg::GetConfigFolder() + "/local-run.token";
  ASSERT_TRUE(fs::exists(token_file));
  // The document read from disk must agree with the running server, since another process uses it
  // to find the port, the scheme and the token.
  auto doc = cfg::ReadLocalRunTokenDoc(cfg::GetConfigFolder());
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Port, port);
  EXPECT_FALSE(doc->TLS);
  EXPECT_EQ(doc->Token, srv->localRunToken());
  // Nothing was configured here, so this is the default pool size.
  EXPECT_EQ(srv->pool()->Capacity(), 32);
  EXPECT_TRUE(srv->HandleStop());
  srv.reset();
  EXPECT_FALSE(fs::exists(token_file));
  // A refused connection shows as a client error, not as an HTTP status.
  EXPECT_FALSE(Get(Url("/")).error.empty());  // nothing listens any more
}

TEST_F(ServerTest, ABusyPortIsAFailedStart) {
  // Takes the port before the server can, so that Serve fails at binding, after the token file and
  // the job machinery are already in place.
  int fd = web::testing::ListenLoopback(port);
  ASSERT_GE(fd, 0);
  srv = std::make_unique<server>(scribbet::NewDiscard());
  auto st = srv->Serve();
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("listen tcp 127.0.0.1:" + std::to_string(port)), std::string::npos);
  // The token was written before the failed bind, so its absence shows that the abandoned start
  // removed it.
  EXPECT_FALSE(fs::exists(cfg::GetConfigFolder() + "/local-run.token"));
  srv.reset();
}

TEST_F(ServerTest, IPv6BindAddressIsBracketed) {
  Configure([](cfg::SrvConfig& c) { c.BindTo = "::1"; });
  Start();
  // The address needs brackets in a URL and in the logged "addr", because its own colons would run
  // into the one before the port.
  auto r = Get("http://[::1]:" + std::to_string(port) + "/");
  EXPECT_EQ(r.status, 200) << r.error;
  logger->Flush();
  bool found = false;
  for (const auto& line : capture->Lines()) {
    found = found || line.find("\"addr\":\"[::1]:" + std::to_string(port) + "\"") != std::string::npos;
  }
  EXPECT_TRUE(found);
}

TEST_F(ServerTest, CertificateAndKeyTurnOnTLS12OrLater) {
  std::string dir = cfg::GetConfigFolder();
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  ASSERT_TRUE(base::testing::MakeSelfSignedCert(cert, key));
  // Both names have to be set for TLS; one alone means plain HTTP, as a later test shows.
  Configure([&](cfg::SrvConfig& c) {
    c.CertFile = cert;
    c.KeyFile = key;
  });
  Start();
  // The token document has to say TLS too, or a local run would speak plain HTTP to a TLS port.
  auto doc = cfg::ReadLocalRunTokenDoc(cfg::GetConfigFolder());
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->TLS);
  std::string https = "https://127.0.0.1:" + std::to_string(port) + "/";
  auto r = web::testing::Do({"GET", https, {}, {}, true});
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_NE(r.body.find("Tarvoline Movrit"), std::string::npos);
  EXPECT_NE(Get(Url("/")).status, 200);  // no plain HTTP
  // s_client exits with a non-zero status when the handshake fails. Its input comes from
  // /dev/null, so a connection that did succeed would end at once instead of waiting for typing.
  std::string old_tls =
      "openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " -tls1_1 </dev/null >/dev/null 2>&1";
  EXPECT_NE(std::system(old_tls.c_str()), 0);  // TLS 1.1 is refused
}

// Settings that name both TLS files never get plain HTTP: a file lost or left empty by a power
// cut ends the start with a message naming it.
TEST_F(ServerTest, NamedTLSFilesThatAreMissingOrEmptyEndTheStart) {
  std::string dir = cfg::GetConfigFolder();
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  ASSERT_TRUE(base::testing::MakeSelfSignedCert(cert, key));
  // Keeps both contents in memory, because the cases below delete or empty the files and each has
  // to begin with a good pair.
  const std::string kept_cert = base::testing::ReadWholeFile(cert), kept_key = base::testing::ReadWholeFile(key);
  Configure([&](cfg::SrvConfig& c) {
    c.CertFile = cert;
    c.KeyFile = key;
  });
  struct Case {
    const char* what;
    std::function<void()> lose;
    std::string named;
  };
  // The last member is the file the message must name. With both gone it is the certificate,
  // because Serve checks that one first.
  const Case cases[] = {
      {"both gone", [&] { fs::remove(cert), fs::remove(key); }, cert},
      {"certificate empty", [&] { std::ofstream(cert, std::ios::trunc); }, cert},
      {"key gone", [&] { fs::remove(key); }, key},
      {"key empty", [&] { std::ofstream(key, std::ios::trunc); }, key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Undoes the loss of the previous case, so that only the file named in this case is damaged.
    std::ofstream(cert, std::ios::trunc) << kept_cert;
    std::ofstream(key, std::ios::trunc) << kept_key;
    c.lose();
    srv = std::make_unique<server>(scribbet::NewDiscard());
    auto st = srv->Serve();
    srv.reset();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the settings name the TLS files " + cert + " and " + key + ", but " +
                                        c.named +
                                        " is missing or empty: not starting without TLS (put both files "
                                        "back, or clear certFile and keyFile)");
    EXPECT_NE(Get(Url("/")).status, 200);
    // The file check comes before the token is written, so there is no token to remove after this
    // failure.
    EXPECT_FALSE(fs::exists(dir + "/local-run.token"));
  }
}

TEST_F(ServerTest, AMissingKeyFileMeansPlainHTTP) {
  std::string cert = cfg::GetConfigFolder() + "/cert.pem";
  // The content is no certificate, yet the start succeeds: without a key name, TLS is off and the
  // file check is skipped.
  std::ofstream(cert) << "not used";
  Configure([&](cfg::SrvConfig& c) { c.CertFile = cert; });
  Start();
  EXPECT_EQ(Get(Url("/")).status, 200);
  auto doc = cfg::ReadLocalRunTokenDoc(cfg::GetConfigFolder());
  ASSERT_TRUE(doc);
  EXPECT_FALSE(doc->TLS);
}

TEST_F(ServerTest, CORSFromSettings) {
  Configure([](cfg::SrvConfig& c) {
    c.CORSConfig.Enable = true;
    // The blank after the comma is deliberate: the second origin has to match without it.
    c.CORSConfig.Origins = "https://a.example, https://b.example";
  });
  Start();
  for (std::string origin : {"https://a.example", "https://b.example"}) {
    auto r = Get(Url("/"), {"Origin: " + origin});
    EXPECT_EQ(r.headers["access-control-allow-origin"], origin);
    EXPECT_EQ(r.headers["access-control-allow-credentials"], "true");
  }
  // An origin outside the list still gets its page, but without the header a browser needs to let
  // the other site's script read it.
  EXPECT_EQ(Get(Url("/"), {"Origin: https://c.example"}).headers.count("access-control-allow-origin"), 0u);
}

// Credentials go along with allowed origins, so a wildcard would let any site make requests as the
// logged-in user. The server drops the CORS settings as a whole and logs that, but it still starts
// and serves pages.
TEST_F(ServerTest, AWildcardCORSOriginIsNeverAnsweredWithCredentials) {
  Configure([](cfg::SrvConfig& c) {
    c.CORSConfig.Enable = true;
    c.CORSConfig.Origins = "*";
  });
  Start();
  auto r = Get(Url("/"), {"Origin: https://evil.example"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
  EXPECT_EQ(r.headers.count("access-control-allow-credentials"), 0u);
  logger->Flush();
  EXPECT_NE(capture->Text().find("CORS settings refused; serving without CORS"), std::string::npos);
}

TEST_F(ServerTest, DisabledCORSSendsNoCORSHeaders) {
  Start();
  auto r = Get(Url("/"), {"Origin: https://a.example"});
  EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
  // No Vary header either: with CORS off the answer does not depend on the Origin, so caches need
  // not keep copies per origin.
  EXPECT_EQ(r.headers.count("vary"), 0u);
}

// Uses 1, which differs from the default of 32 checked above, so the capacity can only have come
// from the settings.
TEST_F(ServerTest, PoolSizeFollowsSettings) {
  Configure([](cfg::SrvConfig& c) { c.MaxConcurrentJobs = 1; });
  Start();
  EXPECT_EQ(srv->pool()->Capacity(), 1);
}

}  // namespace
}  // namespace movrit::server
