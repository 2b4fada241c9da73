// Two servers in one process, each with its own configuration folder and store: what one
// stores, signs or runs, the other never sees.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "movrit/cfg/cfg.h"
#include "movrit/server/live_server.h"

namespace movrit::server {
namespace {

using testing::BodyJSON;
using testing::LiveServer;
using web::testing::Reply;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One of the two servers, with what the test made there.
struct Side {
  explicit Side(const char* name) : name(name) {}
  std::string name;
  LiveServer live;
  std::string token;   // an administrator's login token
  std::string key;     // an API key
  std::string script;  // the id of its script "report"
  std::string job;     // the id of the job that ran it
  nakku::Json record;  // the job's operation-log record

  std::vector<std::string> Bearer() const { return {LiveServer::Bearer(token)}; }
  Reply Admin(std::string method, const std::string& path, std::string body = {}) {
    return live.Send(std::move(method), "/v1/adm" + path, Bearer(), std::move(body));
  }
  // The job's final status, or -1 when it has not ended in time.
  int WaitForEnd(const std::string& id) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
      int status = BodyJSON(Admin("GET", "/jobs/" + id))["data"].value("status", -1);
      if (status >= 100) return status;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
};

TEST(TwoServers, SeparateStoresKeepScriptsSecretsAndJobsApart) {
  Side a("a"), b("b");
  ASSERT_TRUE(a.live.Started());
  ASSERT_TRUE(b.live.Started());
  ASSERT_NE(a.live.ConfigFolder(), b.live.ConfigFolder());

  // The same names in both, with values of their own.
  for (Side* s : {&a, &b}) {
    SCOPED_TRACE(s->name);
    s->token = s->live.AdminToken();
    s->key = s->live.AddAPIKey();
    ASSERT_EQ(s->Admin("POST", "/secrets",
                       R"({"name":"db","value":{"status":1,"payload":"secret-of-)" + s->name + R"("}})")
                  .status,
              201);
    const std::string code = "Log('ran at " + s->name + " with ' + GetSecret('db'))";
    Reply made = s->Admin("POST", "/scripts", nakku::Json{{"name", "report"}, {"code", code}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    s->script = BodyJSON(made)["data"].value("_id", "");
    ASSERT_FALSE(s->script.empty()) << made.body;
  }

  // Each server ran its own script with its own secret, and recorded and logged the job in its
  // own folder.
  for (Side* s : {&a, &b}) {
    SCOPED_TRACE(s->name);
    Reply posted = s->live.Send("POST", "/v1/jobs", {"X-API-Key: " + s->key}, R"({"scriptName":"report"})");
    ASSERT_EQ(posted.status, 201) << posted.body;
    s->job = BodyJSON(posted)["data"].value("id", "");
    ASSERT_EQ(s->WaitForEnd(s->job), 100);
    nakku::Json records = BodyJSON(s->Admin("GET", "/oplog"))["data"];
    ASSERT_EQ(records.size(), 1u) << records.dump();
    s->record = records[0];
    EXPECT_EQ(s->record.value("jobId", ""), s->job);
    EXPECT_EQ(s->record.value("outcome", ""), "done");
    const std::string log_path = s->record.value("logPath", "");
    EXPECT_TRUE(log_path.starts_with(s->live.ConfigFolder() + "/log/")) << log_path;
    EXPECT_NE(ReadAll(log_path).find("ran at " + s->name + " with secret-of-" + s->name), std::string::npos)
        << ReadAll(log_path);
  }

  // Nothing of one is known to the other: its tokens, keys, records and jobs.
  struct Case {
    std::string what;
    Reply reply;
    int want;
  };
  const Case cases[] = {
      {"a's login token at b", b.live.Get("/v1/adm/me", a.Bearer()), 401},
      {"b's login token at a", a.live.Get("/v1/adm/me", b.Bearer()), 401},
      {"a's API key at b",
       b.live.Send("POST", "/v1/jobs", {"X-API-Key: " + a.key}, R"({"scriptName":"report"})"), 401},
      {"a's script id at b", b.Admin("GET", "/scripts/" + a.script), 404},
      {"b's script id at a", a.Admin("GET", "/scripts/" + b.script), 404},
      {"a's job at b", b.Admin("GET", "/jobs/" + a.job), 404},
      {"b's job at a", a.Admin("GET", "/jobs/" + b.job), 404},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reply.status, c.want) << c.what << ": " << c.reply.body;

  for (Side* s : {&a, &b}) {
    SCOPED_TRACE(s->name);
    nakku::Json scripts = BodyJSON(s->Admin("GET", "/scripts"))["data"];
    ASSERT_EQ(scripts.size(), 1u) << scripts.dump();
    EXPECT_EQ(scripts[0].value("_id", ""), s->script);
    EXPECT_EQ(cfg::GetSecretValue(s->live.Store(), "db").value_or(""), "secret-of-" + s->name);
    nakku::Json jobs = BodyJSON(s->Admin("GET", "/jobs"))["data"];
    ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
    EXPECT_EQ(jobs[0].value("id", ""), s->job);
  }
  // The stores differ in their keys too: a secret stored by one does not open under the other.
  const cfg::Secret sealed_at_a = cfg::GetNamedSecret(a.live.Store(), "db")->Value;
  EXPECT_FALSE(sealed_at_a.Get(b.live.Store()));
}

}  // namespace
}  // namespace movrit::server
