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

// Follows one secret through its life: made from clear text, read by id and by name, kept,
// cleared, and listed beside a second one.
TEST(SecretRoutes, RowsOfEveryRoute) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  auto made = live.Send("POST", "/v1/adm/secrets", {LiveServer::Bearer(token)},
                        R"({"name":" Db ","value":{"status":1,"payload":"plain-1"},"comment":"c"})");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = IdOf(made);
  // Status 3 has a meaning only on PUT, where the handler swaps in the stored value first. On POST
  // it reaches NormalizeSecret as it is, matches no case there and is refused like 7 or 9. The
  // path may hold the id or the name in any case, so "dB" finds "Db".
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
  // Kept from the creation reply as the reference for the comparisons below.
  nakku::Json first = BodyJSON(made)["data"];
  EXPECT_EQ(first["name"], "Db");
  // Sent with status 1, clear text, and answered with status 2, the encrypted form in which it is
  // stored.
  EXPECT_EQ(first["value"]["status"], 2);
  EXPECT_NE(first["value"]["payload"], "plain-1");
  auto again = live.Send("POST", "/v1/adm/secrets", {LiveServer::Bearer(token)},
                         R"({"name":"Db2","value":{"status":1,"payload":"plain-1"}})");
  // The same clear text encrypted twice must give different payloads; otherwise the replies would
  // reveal which secrets hold equal values.
  EXPECT_NE(BodyJSON(again)["data"]["value"]["payload"], first["value"]["payload"]);

  // Status 3 keeps the value and an empty name keeps the name; status 0 clears the value.
  auto kept = live.Send("PUT", "/v1/adm/secrets/DB", {LiveServer::Bearer(token)},
                        R"({"value":{"status":3},"comment":"new"})");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(BodyJSON(kept)["data"]["name"], "Db");
  // Equal to the very payload of the creation reply. As encrypting again would give another one,
  // this shows that the stored value was carried over untouched.
  EXPECT_EQ(BodyJSON(kept)["data"]["value"], first["value"]);
  EXPECT_EQ(BodyJSON(kept)["data"]["comment"], "new");
  // Read through the store because no route answers the clear value. A failed lookup turns into
  // "?", so it shows up as a mismatch.
  EXPECT_EQ(cfg::GetSecretValue(live.Store(), "db").value_or("?"), "plain-1");
  auto cleared = live.Send("PUT", "/v1/adm/secrets/" + id, {LiveServer::Bearer(token)},
                           R"({"value":{"status":0,"payload":"left in clear"}})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  // Status 0 wins over whatever payload comes with it: NormalizeSecret empties the payload, so the
  // text sent is neither stored nor sent back.
  EXPECT_EQ(BodyJSON(cleared)["data"]["value"], (nakku::Json{{"status", 0}, {"payload", ""}}));

  auto blank = live.Send("PUT", "/v1/adm/secrets/" + id, {LiveServer::Bearer(token)},
                         R"({"value":{"status":1,"payload":""}})");
  // Clear text that is empty is turned into status 0, so there is one form for "no value" and not
  // an encrypted empty string.
  EXPECT_EQ(BodyJSON(blank)["data"]["value"], (nakku::Json{{"status", 0}, {"payload", ""}}));

  auto list = live.Get("/v1/adm/secrets", {LiveServer::Bearer(token)});
  // "Db" and "Db2" only: the refused rows stored nothing.
  EXPECT_EQ(BodyJSON(list)["data"].size(), 2u);
  // "Db" has been cleared by now, but "Db2" still holds "plain-1", so the search has a value that
  // could show up.
  EXPECT_EQ(list.body.find("plain-1"), std::string::npos);
  // Deletes by name and in another case: the handler resolves the record first and then deletes it
  // by its id.
  EXPECT_EQ(live.Send("DELETE", "/v1/adm/secrets/db2", {LiveServer::Bearer(token)}).status, 204);
  EXPECT_EQ(live.Get("/v1/adm/secrets/db2", {LiveServer::Bearer(token)}).status, 404);
}

// A VFS definition holds two protected values, payload and passPhrase, and each follows the status
// rules on its own.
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
  // The name is trimmed, and the type is trimmed and put in lower case: " S3 " is stored as "s3".
  EXPECT_EQ(data["name"], "store");
  EXPECT_EQ(data["type"], "s3");
  EXPECT_EQ(data["payload"]["status"], 2);
  EXPECT_EQ(data["passPhrase"]["status"], 2);
  // Searches the whole reply, not just the two fields, so a clear value repeated anywhere else in
  // it is found too.
  EXPECT_EQ(made.body.find("pay-1"), std::string::npos);
  EXPECT_EQ(made.body.find("phrase-1"), std::string::npos);
  // The order of the rows matters for the id "nope": it must be unknown for the 404 rows, is then
  // made by "put creates" and removed by the last row. A PUT that keeps a value cannot make a
  // record, as there is nothing to keep. Deleting an unknown id answers 204 here, while the secret
  // routes answer 404.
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
  // Status 3 on the payload copies the stored encrypted value as it is, while the passphrase sent
  // beside it in clear is encrypted anew.
  EXPECT_EQ(BodyJSON(put)["data"]["payload"], data["payload"]);
  EXPECT_NE(BodyJSON(put)["data"]["passPhrase"], data["passPhrase"]);
  auto stored = cfg::GetVFSConfig(live.Store(), id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->PassPhrase.Get(live.Store()).value_or("?"), "phrase-2");
  // Finds the record by name in any case and gives the payload decrypted, so the kept value is
  // shown to be still readable, not merely unchanged.
  EXPECT_EQ(cfg::GetVFSByName(live.Store(), "STORE").value().Payload, R"({"k":"pay-1"})");
  auto list = live.Get("/v1/adm/vfsconfigs", {LiveServer::Bearer(token)});
  // Only the first definition is left, as "nope" was made and deleted by the rows.
  EXPECT_EQ(BodyJSON(list)["data"].size(), 1u);
  EXPECT_EQ(list.body.find("pay-1"), std::string::npos);
}

// Bodies that are no record, names holding NUL, a secret value that is not the secret form
// and JSON nested without end: each is refused with 400 and nothing is stored.
TEST(ConfigRoutes, MalformedBodiesAreRefusedAndNothingIsStored) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  // Asks the list route for the number of records, so each case can compare it before and after
  // its request.
  auto count = [&](const std::string& route) {
    return BodyJSON(live.Get("/v1/adm" + route, {LiveServer::Bearer(token)}))["data"].size();
  };
  // Well past the limit of 512 levels, but still small. It is placed in a member that the script
  // record does not have, which shows that the depth is checked for the whole body and not just
  // for the members read.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  // A million levels could exhaust the stack of a parser that recurses without a limit. The
  // outermost value is an array, yet the answer names the depth: the body has to parse before its
  // form is looked at.
  const std::string very_deep = std::string(1000000, '[') + std::string(1000000, ']');
  const std::string object = "body must be a JSON object";
  // Content type and status come last with defaults, so only the 415 rows spell them out; their
  // bodies are otherwise valid. Messages give the full path of a nested member, such as
  // "value.status", and parse errors give the position: {"name": has 8 characters, so the missing
  // value is reported at column 9.
  struct Case {
    std::string route;
    std::string body;
    std::string message;
    std::string content_type = "application/json";
    int status = 400;
  } cases[] = {
      {"/scripts", "[]", object},
      {"/scripts", "null", object},
      {"/scripts", "123", object},
      {"/scripts", R"("x")", object},
      {"/scripts", "{\"name\":",
       "body must be valid JSON: parse error at line 1, column 9: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"/scripts", R"({"name":5,"code":"x"})", R"(member "name" must be a string)"},
      {"/scripts", R"({"name":"s","code":["x"]})", R"(member "code" must be a string)"},
      {"/scripts", R"({"name":"a\u0000b","code":"x"})", "script name cannot hold a NUL character"},
      {"/scripts", R"({"name":"d","code":"x","extra":)" + deep + "}",
       "body must be valid JSON: JSON nested deeper than 512 levels"},
      {"/scripts", very_deep, "body must be valid JSON: JSON nested deeper than 512 levels"},
      {"/scripts", R"({"name":"s","code":"x"})", "body must be JSON, sent with Content-Type application/json",
       "text/plain", 415},
      {"/secrets", "[]", object},
      {"/secrets", R"({"name":"plain","value":"hunter2"})", R"(member "value" must be an object)"},
      {"/secrets", R"({"name":"s","value":{"status":"one","payload":"x"}})",
       R"(member "value.status" must be a whole number)"},
      {"/secrets", R"({"name":"s","value":{"status":1,"payload":"x"}})",
       "body must be JSON, sent with Content-Type application/json", "application/x-www-form-urlencoded",
       415},
      {"/secrets", R"({"name":"n\u0000","value":{"status":1,"payload":"x"}})",
       "secret name cannot hold a NUL character"},
      {"/vfsconfigs", "[]", object},
      {"/vfsconfigs", R"({"name":"v","type":"local","encrypt":"yes"})",
       R"(member "encrypt" must be true or false)"},
      {"/vfsconfigs", R"({"name":" ","type":"local"})", "VFS profile name cannot be empty"},
      {"/cronjobs", "[]", object},
      {"/cronjobs", R"({"name":"c","schedule":"@daily","scriptId":"s","params":["a"]})",
       R"(member "params" must be an object of strings)"},
      {"/cronjobs", R"({"name":"c","schedule":"@daily","scriptId":"s","enabled":1})",
       R"(member "enabled" must be true or false)"},
      {"/cronjobs", R"({"name":"","schedule":"@daily","scriptId":"s"})", "cron job name cannot be empty"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so a record stored by mistake is reported by the case that stored
    // it and does not upset the ones after it.
    const size_t before = count(c.route);
    auto r = live.Send("POST", "/v1/adm" + c.route,
                       {LiveServer::Bearer(token), "Content-Type: " + c.content_type}, c.body);
    // Only the first 60 characters of the body go into the failure text, since one of the bodies
    // is two million characters long.
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body.substr(0, 60) << ": " << r.body;
    EXPECT_EQ(Message(r), c.message) << c.route << " " << c.body.substr(0, 60);
    EXPECT_EQ(count(c.route), before) << c.route << " " << c.body.substr(0, 60);
  }

  // A second secret of a name (in any case) would never be read: refused as administrators are.
  auto first = live.Send("POST", "/v1/adm/secrets", {LiveServer::Bearer(token)},
                         R"({"name":"db","value":{"status":1,"payload":"one"}})");
  ASSERT_EQ(first.status, 201) << first.body;
  // The name is trimmed before the lookup, and the lookup ignores case, so " DB " meets "db". It
  // belongs to another id, hence 409.
  auto second = live.Send("POST", "/v1/adm/secrets", {LiveServer::Bearer(token)},
                          R"({"name":" DB ","value":{"status":1,"payload":"two"}})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(Message(second), "a secret with that name already exists");
  // The refused request must not have replaced the first value.
  EXPECT_EQ(cfg::GetSecretValue(live.Store(), "db").value_or("?"), "one");
  // Its own name, saved again, is no conflict.
  auto same = live.Send("PUT", "/v1/adm/secrets/db", {LiveServer::Bearer(token)},
                        R"({"name":"Db","value":{"status":3}})");
  // The lookup finds the secret's own record, and equal ids are no conflict, so a secret can
  // change the case of its own name.
  EXPECT_EQ(same.status, 200) << same.body;
}

// Every route that reads a JSON body says what was wrong with it: the body's form, or the
// member and the form it must have, with 415 for a body that is not sent as JSON.
TEST(ConfigRoutes, EveryRefusedBodyNamesTheMemberAndTheFormWanted) {
  // Checks the answers only: each request must be turned down while its body is being read, with a
  // message that tells the caller what to send instead.
  LiveServer live;
  ASSERT_TRUE(live.Started());
  const std::string token = live.AdminToken();
  // Shared by the two text/plain rows. Their bodies are well formed, so the content type is the
  // only reason left to refuse them.
  const std::string wrong_type = "body must be JSON, sent with Content-Type application/json";
  // Each row has one wrong member or a wrong outer form, so the expected message is unambiguous.
  // Nested members are named by their path: {"smtpConfig":{"password":"x"}} is answered with
  // "smtpConfig.password" and {"params":{"a":1}} with "params.a".
  struct Case {
    std::string method, path, body, message;
    std::string content_type = "application/json";
    int status = 400;
  } cases[] = {
      {"POST", "/v1/adm/administrators", R"({"username":1,"password":"orchid lantern 42"})",
       R"(member "username" must be a string)"},
      {"POST", "/v1/adm/administrators", "[1]", "body must be a JSON object"},
      {"PUT", "/v1/adm/administrators/admin", R"({"email":true})", R"(member "email" must be a string)"},
      {"PUT", "/v1/adm/me", R"({"email":["a"]})", R"(member "email" must be a string)"},
      {"PUT", "/v1/adm/me", R"({"email":"a@example.org"})", wrong_type, "text/plain", 415},
      {"PUT", "/v1/adm/me/password", R"({"currentPassword":"admin-pass-1","newPassword":7})",
       R"(member "newPassword" must be a string)"},
      {"POST", "/v1/adm/apikeys", R"({"enabled":"yes"})", R"(member "enabled" must be true or false)"},
      {"PUT", "/v1/adm/config", R"({"port":"44399"})", R"(member "port" must be a whole number)"},
      {"PUT", "/v1/adm/config", R"({"allowedHostNames":"a"})",
       R"(member "allowedHostNames" must be a list of strings)"},
      {"PUT", "/v1/adm/config", R"({"smtpConfig":{"password":"x"}})",
       R"(member "smtpConfig.password" must be an object)"},
      {"PUT", "/v1/adm/config", R"({"port":44399})", wrong_type, "text/plain", 415},
      {"POST", "/v1/adm/jobs", R"({"scriptName":3})", R"(member "scriptName" must be a string)"},
      {"POST", "/v1/adm/jobs", R"({"scriptName":"s","params":{"a":1}})",
       R"(member "params.a" must be a string)"},
      {"POST", "/v1/adm/jobs", "[]", "body must be a JSON object"},
      {"POST", "/v1/adm/syntaxchecker", R"({"code":1})", R"(member "code" must be a string)"},
      {"POST", "/v1/adm/syntaxchecker", "[]", "body must be a JSON object"},
  };
  for (const auto& c : cases) {
    // The content type is given in every request, so the rows for 400 and 415 differ from each
    // other only in their own data.
    auto r =
        live.Send(c.method, c.path, {LiveServer::Bearer(token), "Content-Type: " + c.content_type}, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << ": " << r.body;
    EXPECT_EQ(Message(r), c.message) << c.method << " " << c.path << " " << c.body;
  }
}

// The console sends the payload fields it did not change as {"status":3}: each takes its
// stored value, and the payload's other fields are saved as sent.
TEST(VFSConfigRoutes, PayloadFieldsSentAsKeptTakeTheirStoredValues) {
  // Works on a single record, which each PUT replaces in turn, so the stored payload that a case
  // starts from is the one the case before it left.
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  // The marker for a kept field. The merge looks only at its status, so the empty payload beside
  // it is never taken as a value.
  const nakku::Json keep = {{"status", 3}, {"payload", ""}};
  // The payload is JSON text inside a secret with status 1, hence the inner dump. The merge opens
  // only payloads given in clear; status 3 at this outer level would keep the whole stored payload
  // and not single fields.
  auto body = [](const nakku::Json& payload) {
    return nakku::Json{{"name", "store"},
                       {"type", "s3"},
                       {"target", "s3://b"},
                       {"payload", {{"status", 1}, {"payload", payload.dump()}}}}
        .dump();
  };
  auto made = live.Send("POST", "/v1/adm/vfsconfigs", {LiveServer::Bearer(token)},
                        body({{"access_key", "AK-1"}, {"access_secret", "AS-1"}, {"region", "eu"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = IdOf(made);

  // The payload fields to send, and the whole payload that must be stored afterwards.
  struct Case {
    const char* what;
    nakku::Json sent;
    nakku::Json stored;
  };
  // The cases must stay in this order. The second stores "AK-2", which the later ones keep, and
  // the third stores upload_concurrency 4, which the fourth keeps. In the third, sas_token has no
  // stored value and is left out, and access_secret and region are gone because they were not sent
  // at all. In the last, "extra" has a status of 1 and not 3, so it is saved as an ordinary
  // object.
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
    // Searches for the part that "AK-1" and "AK-2" share, so neither the old nor the new key may
    // show up in the reply.
    EXPECT_EQ(put.body.find("AK-"), std::string::npos) << c.what;
    auto stored = cfg::GetVFSByName(live.Store(), "store");
    ASSERT_TRUE(stored.has_value()) << c.what;
    // Compared as parsed JSON, so the order and spacing of the stored text do not matter.
    EXPECT_EQ(nakku::Json::parse(stored->Payload), c.stored) << c.what;
  }

  // Refused requests change nothing.
  RunRows(live, token,
          {
              {"kept field on create", "POST", "/vfsconfigs", body({{"access_key", keep}}), 400,
               "no stored value to keep"},
              {"kept field of an unknown record", "PUT", "/vfsconfigs/nope", body({{"access_key", keep}}),
               404, "existing record not found"},
          });
  // Still the payload of the last case, so neither refused request touched this record.
  EXPECT_EQ(cfg::GetVFSByName(live.Store(), "store").value().Payload,
            R"({"access_key":"AK-2","extra":{"status":1}})");
}

}  // namespace
}  // namespace movrit::server
