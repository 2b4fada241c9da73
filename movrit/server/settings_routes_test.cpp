// Server settings and information over a real server: corrections, refusals, protected values
// and the note on settings that wait for a restart.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "movrit/cfg/cfg.h"
#include "movrit/server/live_server.h"
#include "movrit/server/route_rows_test_util.h"

namespace movrit::server {
namespace {

using testing::BodyJSON;
using testing::LiveServer;
using testing::Message;

class SettingsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(live_.Started());
    token_ = live_.AdminToken();
  }
  testing::Reply Put(const nakku::Json& body) { return PutText(body.dump()); }
  testing::Reply PutText(const std::string& body) {
    return live_.Send("PUT", "/v1/adm/config", {LiveServer::Bearer(token_)}, body);
  }
  nakku::Json Current() {
    return BodyJSON(live_.Get("/v1/adm/config", {LiveServer::Bearer(token_)}))["data"];
  }

  LiveServer live_;
  std::string token_;
};

TEST_F(SettingsRoutes, InfoHasTheFixedTexts) {
  auto r = live_.Get("/v1/adm/info", {LiveServer::Bearer(token_)});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(BodyJSON(r)["data"], (nakku::Json{{"version", "4.1.2"}, {"buildDate", "development"}}));
}

TEST_F(SettingsRoutes, CorrectionsOnSave) {
  struct Case {
    const char* what;
    nakku::Json change;
    const char* key;
    nakku::Json stored;
  } cases[] = {
      {"port 0", {{"port", 0}}, "port", 44399},
      {"token life 0", {{"jwtLifeMinutes", 0}}, "jwtLifeMinutes", 60},
      {"jobs 0", {{"maxConcurrentJobs", 0}}, "maxConcurrentJobs", 32},
      {"metrics empty",
       {{"metricsAllowList", nakku::Json::array()}},
       "metricsAllowList",
       {"127.0.0.1", "::1"}},
      {"blank address", {{"bindTo", "   "}}, "bindTo", "127.0.0.1"},
      {"other id", {{"_id", "someone-else"}}, "_id", Current()["_id"]},
  };
  for (const auto& c : cases) {
    nakku::Json body = Current();
    body.update(c.change);
    auto r = Put(body);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(BodyJSON(r)["data"][c.key], c.stored) << c.what;
    EXPECT_EQ(Current()[c.key], c.stored) << c.what;
  }
}

// Values beyond what the settings can mean are refused, naming the field, and nothing is saved.
TEST_F(SettingsRoutes, OutOfRangeValuesAreRefused) {
  struct Case {
    nakku::Json change;
    const char* message;
  } cases[] = {
      {{{"port", 70000}}, "port must be between 1 and 65535"},
      {{{"port", -1}}, "port must be between 1 and 65535"},
      {{{"jwtLifeMinutes", -5}}, "jwtLifeMinutes must be between 1 and 1440"},
      {{{"jwtLifeMinutes", 1e15}}, "jwtLifeMinutes must be between 1 and 1440"},
      {{{"jwtLifeMinutes", 1441}}, "jwtLifeMinutes must be between 1 and 1440"},
      {{{"maxConcurrentJobs", 257}}, "maxConcurrentJobs must be between 1 and 256"},
      {{{"smtpConfig", {{"port", 65536}}}}, "smtpConfig.port must be between 1 and 65535"},
      {{{"corsConfig", {{"enable", true}, {"origins", "https://a.example,*"}}}},
       "corsConfig.origins: \"*\" cannot be used, since credentials are always allowed; name each origin"},
  };
  const nakku::Json before = Current();
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Host names the service is to answer to: a port, a pattern or anything else that no Host
  // header could match is a mistake the administrator hears of.
  std::vector<std::string> host_texts;
  host_texts.reserve(16);  // the cases point into it
  for (const char* name : {"movrit.example.com:44399", "*", "*.example.com", "a..b", "", " ops", "[::1]",
                           "https://movrit.example.com", "caf\xc3\xa9.example"}) {
    host_texts.push_back("allowedHostNames: " + nakku::Json(name).dump() +
                         " is not a host name (letters, digits, \"-\" and \"_\" in labels joined by dots, no port; "
                         "IP addresses and localhost are always answered)");
    all.push_back({{{"allowedHostNames", {"movrit.example.com", name}}}, host_texts.back().c_str()});
  }
  for (const auto& c : all) {
    nakku::Json body = before;
    body.update(c.change, true);
    auto r = Put(body);
    EXPECT_EQ(r.status, 400) << c.change.dump() << ": " << r.body;
    EXPECT_EQ(Message(r), c.message);
    EXPECT_EQ(Current(), before) << c.change.dump();
  }
  // A body that is no settings record at all.
  for (const char* body : {"[]", "null", "123", "\"x\""}) {
    auto r = PutText(body);
    EXPECT_EQ(r.status, 400) << body << ": " << r.body;
    EXPECT_EQ(Current(), before) << body;
  }
}

// An allow-list entry that is neither an address nor a block would be left out at the next
// start, so the list would guard less than it says: it is refused by name and nothing is saved.
TEST_F(SettingsRoutes, AllowListEntriesThatAreNoAddressAreRefused) {
  struct Case {
    const char* key;
    nakku::Json list;
    const char* message;
  } cases[] = {
      {"metricsAllowList", {"127.0.0.l"}, "metricsAllowList: \"127.0.0.l\""},
      {"metricsAllowList", {"::1", "127.0.0.1/33"}, "metricsAllowList: \"127.0.0.1/33\""},
      {"metricsAllowList", {"10.1.2.*"}, "metricsAllowList: \"10.1.2.*\""},
      {"generalAllowList", {"10.1.2.3/33"}, "generalAllowList: \"10.1.2.3/33\""},
      {"generalAllowList", {"192.168.1.0/24", " 10.0.0.1"}, "generalAllowList: \" 10.0.0.1\""},
      {"generalAllowList", {"localhost"}, "generalAllowList: \"localhost\""},
      {"generalAllowList", {""}, "generalAllowList: \"\""},
      {"trustedProxies", {"10.0.0.1", "proxy.example"}, "trustedProxies: \"proxy.example\""},
  };
  const nakku::Json before = Current();
  for (const auto& c : cases) {
    nakku::Json body = before;
    body[c.key] = c.list;
    auto r = Put(body);
    EXPECT_EQ(r.status, 400) << c.list.dump() << ": " << r.body;
    EXPECT_EQ(Message(r), std::string(c.message) +
                              " is neither an IP address nor a CIDR block (such as 192.0.2.7 or 10.0.0.0/8)");
    EXPECT_EQ(Current(), before) << c.list.dump();
    const nakku::Json stored = cfg::testing::RawDoc(live_.Store(), "Config", before["_id"]);
    EXPECT_EQ(stored["metricsAllowList"], before["metricsAllowList"]) << c.list.dump();
    EXPECT_EQ(stored["generalAllowList"], before["generalAllowList"]) << c.list.dump();
    EXPECT_EQ(stored["trustedProxies"], before["trustedProxies"]) << c.list.dump();
  }
  // Addresses of both families and blocks are saved as written.
  nakku::Json body = before;
  body["metricsAllowList"] = {"127.0.0.1", "::1", "10.0.0.0/8"};
  body["generalAllowList"] = {"2001:db8::/32", "192.0.2.7"};
  auto r = Put(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Current()["metricsAllowList"], body["metricsAllowList"]);
  EXPECT_EQ(Current()["generalAllowList"], body["generalAllowList"]);
}

TEST_F(SettingsRoutes, EmptyBodyLeavesTheCorrectedDefaults) {
  std::string id = Current()["_id"];
  auto r = Put(nakku::Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  nakku::Json d = BodyJSON(r)["data"];
  EXPECT_EQ(d["_id"], id);
  EXPECT_EQ(d["port"], 44399);
  EXPECT_EQ(d["bindTo"], "127.0.0.1");
  EXPECT_EQ(d["jwtLifeMinutes"], 60);
  EXPECT_EQ(d["maxConcurrentJobs"], 32);
  EXPECT_EQ(d["smtpConfig"]["tlsMode"], "starttls");
  EXPECT_EQ(d["corsConfig"]["enable"], false);
  EXPECT_EQ(d["allowCLIRun"], false);
  // Lists the body did not have stay absent; absent and empty ([] before) are no change.
  EXPECT_TRUE(d["generalAllowList"].is_null()) << d.dump();
  EXPECT_TRUE(d["trustedProxies"].is_null()) << d.dump();
  // The listener keeps its port until the restart, and the reply says so.
  EXPECT_EQ(Message(r), "settings saved; port, corsConfig take effect when the service restarts");
}

// A whole-number setting sent as a fraction is refused as a text in its place is, rather than
// cut to a whole number and saved.
TEST_F(SettingsRoutes, FractionsOfWholeNumberSettingsAreRefused) {
  const nakku::Json before = Current();
  for (const nakku::Json& change :
       {nakku::Json{{"jwtLifeMinutes", 1.5}}, nakku::Json{{"maxConcurrentJobs", 2.9}},
        nakku::Json{{"port", 44399.9}}, nakku::Json{{"smtpConfig", {{"port", 25.5}}}}}) {
    nakku::Json body = before;
    body.update(change, true);
    auto r = Put(body);
    EXPECT_EQ(r.status, 400) << change.dump() << ": " << r.body;
    EXPECT_NE(Message(r).find("whole number"), std::string::npos) << change.dump() << ": " << r.body;
    EXPECT_EQ(Current(), before) << change.dump();
  }
  // A whole number written with a fraction of nothing is that number.
  nakku::Json body = before;
  body["jwtLifeMinutes"] = 30.0;
  auto r = Put(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Current()["jwtLifeMinutes"], 30);
}

// One setting that waits for the restart takes effect then, several take effect then.
TEST_F(SettingsRoutes, TheRestartNoteAgreesWithTheNumberOfSettings) {
  nakku::Json body = Current();
  body["bindTo"] = "*";
  auto r = Put(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "settings saved; bindTo takes effect when the service restarts");
  EXPECT_EQ(Current()["bindTo"], "*");
}

TEST_F(SettingsRoutes, RefusalsChangeNothing) {
  nakku::Json before = Current();
  for (const auto& change :
       {nakku::Json{{"bindTo", "localhost"}}, nakku::Json{{"jwtLifeMinutes", 5}, {"bindTo", "1.2.3"}}}) {
    nakku::Json body = before;
    body.update(change);
    auto r = Put(body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(Message(r), "bindTo must be a valid IP address");
  }
  nakku::Json unknown = before;
  unknown["smtpConfig"]["password"] = {{"status", 5}, {"payload", "x"}};
  auto r = Put(unknown);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Message(r), "unknown secret status");
  EXPECT_EQ(live_.Send("PUT", "/v1/adm/config", {LiveServer::Bearer(token_)}, "{\"port\":").status, 400);
  EXPECT_EQ(Current(), before);
}

// A misspelt member would be dropped and the setting it meant reset to its default: a body
// with a member the settings do not have, at any depth, is refused by name and nothing is
// stored.
TEST_F(SettingsRoutes, UnknownMembersAreRefusedByName) {
  nakku::Json set = Current();
  set["smtpConfig"]["host"] = "mail.example.test";
  set["apiFileJobFolders"] = {"/srv/jobs"};
  ASSERT_EQ(Put(set).status, 200);
  nakku::Json before = Current();
  struct Case {
    std::string path;  // where the member goes, "/"-separated
    std::string want;
  } cases[] = {
      {"smtpHost", "smtpHost"},
      {"apiFileJobFolder", "apiFileJobFolder"},
      {"smtpConfig/hots", "smtpConfig.hots"},
      {"corsConfig/origin", "corsConfig.origin"},
      {"smtpConfig/password/paylod", "smtpConfig.password.paylod"},
      {"slackConfig/webhookUrl/Status", "slackConfig.webhookUrl.Status"},
      {"Port", "Port"},
  };
  for (const Case& c : cases) {
    nakku::Json body = before;
    body[nakku::Json::json_pointer("/" + c.path)] = "x";
    auto r = Put(body);
    EXPECT_EQ(r.status, 400) << c.path << ": " << r.body;
    EXPECT_EQ(Message(r), "unknown settings member: " + c.want) << c.path;
  }
  // Only what the settings have: a body as GET gives it is taken whole.
  nakku::Json same = before;
  same["jwtLifeMinutes"] = 90;
  auto r = Put(same);
  ASSERT_EQ(r.status, 200) << r.body;
  same["jwtLifeMinutes"] = before["jwtLifeMinutes"];
  ASSERT_EQ(Put(same).status, 200);
  EXPECT_EQ(Current(), before);
  EXPECT_EQ(Current()["smtpConfig"]["host"], "mail.example.test");
  EXPECT_EQ(Current()["apiFileJobFolders"], (nakku::Json{"/srv/jobs"}));
}

TEST_F(SettingsRoutes, ProtectedValuesAreStoredEncryptedAndKeptWhenSentBack) {
  nakku::Json body = Current();
  body["smtpConfig"]["password"] = {{"status", 1}, {"payload", "mail-pass"}};
  body["slackConfig"]["webhookUrl"] = {{"status", 1}, {"payload", "https://hooks.example/x"}};
  auto r = Put(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body.find("mail-pass"), std::string::npos);
  EXPECT_EQ(r.body.find("hooks.example"), std::string::npos);
  nakku::Json stored = BodyJSON(r)["data"];
  EXPECT_EQ(stored["smtpConfig"]["password"]["status"], 2);
  EXPECT_EQ(Message(r), "");  // mail settings take effect at once

  auto again = Put(stored);
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(BodyJSON(again)["data"]["smtpConfig"]["password"], stored["smtpConfig"]["password"]);
  EXPECT_EQ(cfg::GetAtomicConfig(live_.Store()).SMTPConfig.Password.Get(live_.Store()).value_or("?"),
            "mail-pass");
}

TEST_F(SettingsRoutes, TokenLifetimeGovernsTheNextLogin) {
  nakku::Json body = Current();
  body["jwtLifeMinutes"] = 5;
  auto r = Put(body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Message(r), "");
  std::string token = live_.SignIn("admin", "admin-pass-1");
  size_t a = token.find('.');
  size_t b = token.find('.', a + 1);
  ASSERT_NE(b, std::string::npos) << token;
  auto claims = nakku::Json::parse(base::Base64URLDecode(token.substr(a + 1, b - a - 1)).value_or("{}"));
  EXPECT_EQ(claims.value("exp", int64_t{0}) - claims.value("iat", int64_t{0}), 300) << claims.dump();
}

}  // namespace
}  // namespace movrit::server
