// Named secrets and VFS definitions over a real server: each route's answers, values kept with
// status 3, and no reply that shows a protected value in clear.
#include <gtest/gtest.h>

#include "movrit/cfg/cfg.h"
#include "movrit/server/live_server.h"
#include "movrit/server/route_rows_test_util.h"

namespace movrit::server {
namespace {

using testing::BodyJSON;
using testing::IdOf;
using testing::LiveServer;
using testing::Message;
using testing::RunRows;

TEST(SecretRoutes, RowsOfEveryRoute) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  auto made = live.Send("POST", "/v1/adm/secrets", {LiveServer::Bearer(token)},
                        R"({"name":" Db ","value":{"status":1,"payload":"plain-1"},"comment":"c"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = IdOf(made);
  RunRows(live, token,
          {
              {"empty name", "POST", "/secrets", R"({"name":" ","value":{"status":1,"payload":"x"}})", 400,
               "secret name cannot be empty"},
              {"unknown status", "POST", "/secrets", R"({"name":"u","value":{"status":7,"payload":"x"}})",
               400, "unknown secret status"},
              {"keep on create", "POST", "/secrets", R"({"name":"u","value":{"status":3}})", 400,
               "unknown secret status"},
              {"bad body", "POST", "/secrets", R"({"name":1})", 400, ""},
              {"get by id", "GET", "/secrets/" + id, "", 200, ""},
              {"get by name", "GET", "/secrets/dB", "", 200, ""},
              {"get unknown", "GET", "/secrets/nope", "", 404, "not found"},
              {"put unknown", "PUT", "/secrets/nope", R"({"name":"x"})", 404, "not found"},
              {"put unknown status", "PUT", "/secrets/db", R"({"value":{"status":9,"payload":"x"}})", 400,
               "unknown secret status"},
              {"delete unknown", "DELETE", "/secrets/nope", "", 404, "not found"},
          });
  nakku::Json first = BodyJSON(made)["data"];
  EXPECT_EQ(first["name"], "Db");
  EXPECT_EQ(first["value"]["status"], 2);
  EXPECT_NE(first["value"]["payload"], "plain-1");
  auto again = live.Send("POST", "/v1/adm/secrets", {LiveServer::Bearer(token)},
                         R"({"name":"Db2","value":{"status":1,"payload":"plain-1"}})");
  EXPECT_NE(BodyJSON(again)["data"]["value"]["payload"], first["value"]["payload"]);

  // Status 3 keeps the value and an empty name keeps the name; status 0 clears the value.
  auto kept = live.Send("PUT", "/v1/adm/secrets/DB", {LiveServer::Bearer(token)},
                        R"({"value":{"status":3},"comment":"new"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(BodyJSON(kept)["data"]["name"], "Db");
  EXPECT_EQ(BodyJSON(kept)["data"]["value"], first["value"]);
  EXPECT_EQ(BodyJSON(kept)["data"]["comment"], "new");
  EXPECT_EQ(cfg::GetSecretValue(live.Store(), "db").value_or("?"), "plain-1");
  auto cleared = live.Send("PUT", "/v1/adm/secrets/" + id, {LiveServer::Bearer(token)},
                           R"({"value":{"status":0,"payload":"left in clear"}})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(BodyJSON(cleared)["data"]["value"], (nakku::Json{{"status", 0}, {"payload", ""}}));

  auto blank = live.Send("PUT", "/v1/adm/secrets/" + id, {LiveServer::Bearer(token)},
                         R"({"value":{"status":1,"payload":""}})");
  EXPECT_EQ(BodyJSON(blank)["data"]["value"], (nakku::Json{{"status", 0}, {"payload", ""}}));

  auto list = live.Get("/v1/adm/secrets", {LiveServer::Bearer(token)});
  EXPECT_EQ(BodyJSON(list)["data"].size(), 2u);
  EXPECT_EQ(list.body.find("plain-1"), std::string::npos);
  EXPECT_EQ(live.Send("DELETE", "/v1/adm/secrets/db2", {LiveServer::Bearer(token)}).status, 204);
  EXPECT_EQ(live.Get("/v1/adm/secrets/db2", {LiveServer::Bearer(token)}).status, 404);
}

TEST(VFSConfigRoutes, RowsOfEveryRoute) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  auto made = live.Send(
      "POST", "/v1/adm/vfsconfigs", {LiveServer::Bearer(token)},
      R"({"name":" store ","type":" S3 ","target":"s3://b","payload":{"status":1,"payload":"{\"k\":\"pay-1\"}"},
                            "encrypt":true,"passPhrase":{"status":1,"payload":"phrase-1"}})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = IdOf(made);
  nakku::Json data = BodyJSON(made)["data"];
  EXPECT_EQ(data["name"], "store");
  EXPECT_EQ(data["type"], "s3");
  EXPECT_EQ(data["payload"]["status"], 2);
  EXPECT_EQ(data["passPhrase"]["status"], 2);
  EXPECT_EQ(made.body.find("pay-1"), std::string::npos);
  EXPECT_EQ(made.body.find("phrase-1"), std::string::npos);
  RunRows(live, token,
          {
              {"empty type", "POST", "/vfsconfigs", R"({"name":"n","type":"  "})", 400,
               "VFS profile type cannot be empty"},
              {"empty name", "POST", "/vfsconfigs", R"({"type":"local"})", 400,
               "VFS profile name cannot be empty"},
              {"unknown status", "POST", "/vfsconfigs",
               R"({"name":"n","type":"local","payload":{"status":4}})", 400, "unknown secret status"},
              {"bad body", "POST", "/vfsconfigs", "{", 400, ""},
              {"get", "GET", "/vfsconfigs/" + id, "", 200, ""},
              {"get unknown", "GET", "/vfsconfigs/nope", "", 404, "not found"},
              {"keep unknown", "PUT", "/vfsconfigs/nope",
               R"({"name":"n","type":"local","payload":{"status":3}})", 404, "existing record not found"},
              {"put creates", "PUT", "/vfsconfigs/nope", R"({"name":"n","type":"local"})", 200, ""},
              {"delete unknown", "DELETE", "/vfsconfigs/other", "", 204, ""},
              {"delete", "DELETE", "/vfsconfigs/nope", "", 204, ""},
          });
  auto put = live.Send(
      "PUT", "/v1/adm/vfsconfigs/" + id, {LiveServer::Bearer(token)},
      R"({"name":"store","type":"s3","payload":{"status":3},"passPhrase":{"status":1,"payload":"phrase-2"}})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(BodyJSON(put)["data"]["payload"], data["payload"]);
  EXPECT_NE(BodyJSON(put)["data"]["passPhrase"], data["passPhrase"]);
  auto stored = cfg::GetVFSConfig(live.Store(), id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->PassPhrase.Get(live.Store()).value_or("?"), "phrase-2");
  EXPECT_EQ(cfg::GetVFSByName(live.Store(), "STORE").value().Payload, R"({"k":"pay-1"})");
  auto list = live.Get("/v1/adm/vfsconfigs", {LiveServer::Bearer(token)});
  EXPECT_EQ(BodyJSON(list)["data"].size(), 1u);
  EXPECT_EQ(list.body.find("pay-1"), std::string::npos);
}

// Bodies that are no record, names holding NUL, a secret value that is not the secret form
// and JSON nested without end: each is refused with 400 and nothing is stored.
TEST(ConfigRoutes, MalformedBodiesAreRefusedAndNothingIsStored) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  auto count = [&](const std::string& route) {
    return BodyJSON(live.Get("/v1/adm" + route, {LiveServer::Bearer(token)}))["data"].size();
  };
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string very_deep = std::string(1000000, '[') + std::string(1000000, ']');
  struct Case {
    std::string route;
    std::string body;
    std::string message;
  } cases[] = {
      {"/scripts", "[]", "type must be object, but is array"},
      {"/scripts", "null", "type must be object, but is null"},
      {"/scripts", "123", "type must be object, but is number"},
      {"/scripts", R"("x")", "type must be object, but is string"},
      {"/scripts", R"({"name":"a\u0000b","code":"x"})", "script name cannot hold a NUL character"},
      {"/scripts", R"({"name":"d","code":"x","extra":)" + deep + "}", "JSON nested deeper than 512 levels"},
      {"/scripts", very_deep, "JSON nested deeper than 512 levels"},
      {"/secrets", "[]", "type must be object, but is array"},
      {"/secrets", R"({"name":"plain","value":"hunter2"})", "type must be object, but is string"},
      {"/secrets", R"({"name":"n\u0000","value":{"status":1,"payload":"x"}})",
       "secret name cannot hold a NUL character"},
      {"/vfsconfigs", "[]", "type must be object, but is array"},
      {"/vfsconfigs", R"({"name":" ","type":"local"})", "VFS profile name cannot be empty"},
      {"/cronjobs", "[]", "type must be object, but is array"},
      {"/cronjobs", R"({"name":"","schedule":"@daily","scriptId":"s"})", "cron job name cannot be empty"},
  };
  for (const auto& c : cases) {
    const size_t before = count(c.route);
    auto r = live.Send("POST", "/v1/adm" + c.route, {LiveServer::Bearer(token)}, c.body);
    EXPECT_EQ(r.status, 400) << c.route << " " << c.body.substr(0, 60) << ": " << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body.substr(0, 300);
    EXPECT_EQ(count(c.route), before) << c.route << " " << c.body.substr(0, 60);
  }

  // A second secret of a name (in any case) would never be read: refused as administrators are.
  auto first = live.Send("POST", "/v1/adm/secrets", {LiveServer::Bearer(token)},
                         R"({"name":"db","value":{"status":1,"payload":"one"}})");
  ASSERT_EQ(first.status, 201) << first.body;
  auto second = live.Send("POST", "/v1/adm/secrets", {LiveServer::Bearer(token)},
                          R"({"name":" DB ","value":{"status":1,"payload":"two"}})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(Message(second), "a secret with that name already exists");
  EXPECT_EQ(cfg::GetSecretValue(live.Store(), "db").value_or("?"), "one");
  // Its own name, saved again, is no conflict.
  auto same = live.Send("PUT", "/v1/adm/secrets/db", {LiveServer::Bearer(token)},
                        R"({"name":"Db","value":{"status":3}})");
  EXPECT_EQ(same.status, 200) << same.body;
}

// The console sends the payload fields it did not change as {"status":3}: each takes its
// stored value, and the payload's other fields are saved as sent.
TEST(VFSConfigRoutes, PayloadFieldsSentAsKeptTakeTheirStoredValues) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  const nakku::Json keep = {{"status", 3}, {"payload", ""}};
  auto body = [](const nakku::Json& payload) {
    return nakku::Json{{"name", "store"}, {"type", "s3"}, {"target", "s3://b"},
                       {"payload", {{"status", 1}, {"payload", payload.dump()}}}}
        .dump();
  };
  auto made = live.Send("POST", "/v1/adm/vfsconfigs", {LiveServer::Bearer(token)},
                        body({{"access_key", "AK-1"}, {"access_secret", "AS-1"}, {"region", "eu"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = IdOf(made);

  struct Case {
    const char* what;
    nakku::Json sent;
    nakku::Json stored;
  };
  const Case cases[] = {
      {"both kept, a setting changed",
       {{"access_key", keep}, {"access_secret", keep}, {"region", "us"}},
       {{"access_key", "AK-1"}, {"access_secret", "AS-1"}, {"region", "us"}}},
      {"one retyped, one kept",
       {{"access_key", "AK-2"}, {"access_secret", keep}, {"region", "us"}},
       {{"access_key", "AK-2"}, {"access_secret", "AS-1"}, {"region", "us"}}},
      {"a kept field the stored payload lacks is left out",
       {{"access_key", keep}, {"sas_token", keep}, {"upload_concurrency", 4}},
       {{"access_key", "AK-2"}, {"upload_concurrency", 4}}},
      {"kept settings of any type",
       {{"access_key", keep}, {"upload_concurrency", keep}, {"insecure", true}},
       {{"access_key", "AK-2"}, {"upload_concurrency", 4}, {"insecure", true}}},
      {"a field left out is gone; other objects are not secrets kept",
       {{"access_key", keep}, {"extra", {{"status", 1}}}},
       {{"access_key", "AK-2"}, {"extra", {{"status", 1}}}}},
  };
  for (const auto& c : cases) {
    auto put = live.Send("PUT", "/v1/adm/vfsconfigs/" + id, {LiveServer::Bearer(token)}, body(c.sent));
    ASSERT_EQ(put.status, 200) << c.what << ": " << put.body;
    EXPECT_EQ(BodyJSON(put)["data"]["payload"]["status"], 2) << c.what;
    EXPECT_EQ(put.body.find("AK-"), std::string::npos) << c.what;
    auto stored = cfg::GetVFSByName(live.Store(), "store");
    ASSERT_TRUE(stored.has_value()) << c.what;
    EXPECT_EQ(nakku::Json::parse(stored->Payload), c.stored) << c.what;
  }

  // Refused requests change nothing.
  RunRows(live, token,
          {
              {"kept field on create", "POST", "/vfsconfigs", body({{"access_key", keep}}), 400,
               "no stored value to keep"},
              {"kept field of an unknown record", "PUT", "/vfsconfigs/nope", body({{"access_key", keep}}), 404,
               "existing record not found"},
          });
  EXPECT_EQ(cfg::GetVFSByName(live.Store(), "store").value().Payload,
            R"({"access_key":"AK-2","extra":{"status":1}})");
}

}  // namespace
}  // namespace movrit::server
