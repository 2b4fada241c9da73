// The host names a real server answers to: a foreign name is refused on every kind of route,
// before any of them runs; addresses, localhost, the machine's name and the names of the
// setting allowedHostNames are answered, the setting's from the moment it is saved.
#include <gtest/gtest.h>

#include "movrit/cfg/cfg.h"
#include "movrit/server/live_server.h"
#include "movrit/server/route_rows_test_util.h"
#include "movrit/server/routes/host_check.h"

namespace movrit::server {
namespace {

using testing::BodyJSON;
using testing::LiveServer;
using testing::Message;

std::string HostHeader(const std::string& name, uint16_t port) {
  return "Host: " + name + ":" + std::to_string(port);
}

// What every kind of route answers under the Host header: sign-in, the API with a login
// token, the API with a key, the metrics and the console's files.
std::vector<std::pair<std::string, long>> Statuses(LiveServer& live, const std::string& host,
                                                   const std::string& token, const std::string& key) {
  return {
      {"GET /init", live.Get("/init", {host}).status},
      {"GET /login", live.Login("admin", "admin-pass-1", {host}).status},
      {"GET /v1/adm/me", live.Get("/v1/adm/me", {host, LiveServer::Bearer(token)}).status},
      {"POST /v1/jobs",
       live.Send("POST", "/v1/jobs", {host, "X-API-Key: " + key}, R"({"scriptName":"none"})").status},
      {"GET /metrics", live.Get("/metrics", {host}).status},
      {"GET /", live.Get("/", {host}).status},
      {"GET /assets/none.js", live.Get("/assets/none.js", {host}).status},
  };
}

TEST(HostNamesServed, AForeignNameCannotInitialiseAFreshInstallation) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  const std::string evil = HostHeader("evil.example", live.Port());
  auto init = live.Send("POST", "/init", {evil}, R"({"username":"mallory","password":"Correct-Horse-42"})");
  EXPECT_EQ(init.status, 421) << init.body;
  EXPECT_EQ(Message(init),
            "this service does not answer to the host name \"evil.example\": open it by its IP address, "
            "localhost or its machine name, or add the name to "
            "allowedHostNames in the settings");
  EXPECT_FALSE(cfg::GetAdmin(live.Store(), "mallory"));
  auto state = live.Get("/init");
  EXPECT_EQ(BodyJSON(state)["data"]["initialized"], false) << state.body;
}

// A browser opened by a name the service does not answer to is shown a page that says which
// name to allow, under the console's page policy; a script is answered in JSON.
TEST(HostNamesServed, ABrowserIsShownAPageThatNamesTheNameToAllow) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  const std::string evil = HostHeader("Files.Example", live.Port());
  auto page = live.Get("/", {evil, "Accept: text/html,application/xhtml+xml,*/*;q=0.8"});
  EXPECT_EQ(page.status, 421);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=UTF-8");
  EXPECT_TRUE(page.headers["content-security-policy"].starts_with("default-src 'self'"))
      << page.headers["content-security-policy"];
  EXPECT_NE(page.body.find("<code>files.example</code>"), std::string::npos) << page.body;
  auto api = live.Get("/v1/adm/me", {evil, "Accept: application/json"});
  EXPECT_EQ(api.status, 421);
  EXPECT_EQ(api.headers["content-type"], "application/json");
  EXPECT_EQ(Message(api),
            "this service does not answer to the host name \"files.example\": open it by its IP address, "
            "localhost or its machine name, or add the name to allowedHostNames in the settings");
}

TEST(HostNamesServed, EveryRouteRefusesAForeignNameAndAnswersEachAllowedForm) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  const std::string token = live.AdminToken();
  const std::string key = live.AddAPIKey();
  for (const auto& [route, status] : Statuses(live, HostHeader("evil.example", live.Port()), token, key))
    EXPECT_EQ(status, 421) << route;

  std::vector<std::string> allowed = {"127.0.0.1", "localhost", "[::1]", "LocalHost."};
  std::vector<std::string> machine = MachineHostNames();
  ASSERT_FALSE(machine.empty());
  allowed.push_back(machine.front());
  for (const std::string& name : allowed) {
    for (const auto& [route, status] : Statuses(live, HostHeader(name, live.Port()), token, key)) {
      EXPECT_NE(status, 421) << name << " " << route;
      EXPECT_NE(status, 400) << name << " " << route;
    }
    EXPECT_EQ(live.Login("admin", "admin-pass-1", {HostHeader(name, live.Port())}).status, 200) << name;
    EXPECT_EQ(live.Get("/v1/adm/me", {HostHeader(name, live.Port()), LiveServer::Bearer(token)}).status, 200)
        << name;
    EXPECT_EQ(live.Get("/", {"Host: " + name}).status, 200) << name;
  }
}

TEST(HostNamesServed, TheSettingsNamesAreAnsweredFromTheMomentTheyAreSaved) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  const std::string token = live.AdminToken();
  const std::string host = HostHeader("movrit.example.com", live.Port());
  EXPECT_EQ(live.Get("/v1/adm/me", {host, LiveServer::Bearer(token)}).status, 421);

  auto save = [&](nakku::Json names) {
    nakku::Json body = BodyJSON(live.Get("/v1/adm/config", {LiveServer::Bearer(token)}))["data"];
    body["allowedHostNames"] = std::move(names);
    return live.Send("PUT", "/v1/adm/config", {LiveServer::Bearer(token)}, body.dump());
  };
  auto saved = save({"Movrit.Example.com", "ops.example.com"});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Message(saved), "");  // no restart needed
  EXPECT_EQ(BodyJSON(saved)["data"]["allowedHostNames"],
            (nakku::Json{"Movrit.Example.com", "ops.example.com"}));
  EXPECT_EQ(live.Get("/v1/adm/me", {host, LiveServer::Bearer(token)}).status, 200);
  EXPECT_EQ(live.Get("/", {host}).status, 200);
  EXPECT_EQ(
      live.Get("/v1/adm/me", {HostHeader("example.com", live.Port()), LiveServer::Bearer(token)}).status,
      421);

  // A restart reads them back from the store.
  live.Restart();
  ASSERT_TRUE(live.Started());
  EXPECT_EQ(live.Get("/v1/adm/me", {host, LiveServer::Bearer(token)}).status, 200);

  ASSERT_EQ(save(nakku::Json::array()).status, 200);
  EXPECT_EQ(live.Get("/v1/adm/me", {host, LiveServer::Bearer(token)}).status, 421);
}

}  // namespace
}  // namespace movrit::server
