// Ids and names in request paths, over a real server: every route that names a record in its
// path reaches a stored record whatever its id or name holds (an escaped "/" included), new ids
// and names that a path cannot carry plainly are refused where records are made or renamed,
// and a malformed escape in the path is a bad request.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "movrit/cfg/cfg.h"
#include "movrit/jobs/job_info.h"
#include "movrit/server/live_server.h"
#include "movrit/server/route_rows_test_util.h"
#include "nakku/url.h"

namespace movrit::server {
namespace {

using testing::BodyJSON;
using testing::LiveServer;
using testing::Message;

// The values refused for new records, each with the end of its refusal's text.
struct Refused {
  std::string value;
  std::string why;
};
const std::vector<Refused> kRefused = {
    {"abc/def/ghi/jkl/mno/pqr/stu/vwx/yz", R"(cannot hold "/")"},
    {"back\\slash", R"(cannot hold "\")"},
    {"tab\there", "cannot hold the control character U+0009"},
    {"line\nbreak", "cannot hold the control character U+000A"},
    {"unit\x1fseparator", "cannot hold the control character U+001F"},
    {"delete\x7f", "cannot hold the control character U+007F"},
    {"next\u0085line", "cannot hold the control character U+0085"},
    {".", R"(cannot be ".")"},
    {"..", R"(cannot be "..")"},
};

// Allowed values that still need escaping in a path.
const std::vector<std::string> kAwkward = {"a%2fb", "what?#now", "two words", "100%"};

// Enough for an API key, which is at least 32 characters long.
const std::string kKeyTail = "-0123456789abcdef0123456789abcdef";

// value as one path segment: every byte escaped but the unreserved ones, and the dots of "."
// and ".." too, which clients would otherwise resolve.
std::string Segment(const std::string& value) {
  std::string seg = nakku::PercentEncode(value);
  if (seg == "." || seg == "..") {
    std::string dots;
    for (size_t i = 0; i < seg.size(); ++i) dots += "%2E";
    return dots;
  }
  return seg;
}

// One request of a route that names the record, and the member of the reply's data that must
// hold the record's id or name (none for a reply without data).
struct Call {
  const char* method;
  std::string suffix;  // after the record's segment
  std::string body;
  long status;
  std::string member;  // "" = the reply has no data to check
  std::string prefix;  // the route's own, when it is not its kind's
};

// A kind of record whose routes name it in their path.
struct Kind {
  const char* what;
  std::string prefix;  // the path below "/v1/adm" up to the record's segment
  bool dots;           // whether "." and ".." can be stored at all
  // Writes the record with that id or name straight into the store, as an older version could
  // have left it; n tells the records of one kind apart.
  std::function<void(LiveServer&, const std::string& id, int n)> store;
  std::vector<Call> calls;  // in order: reads, changes, then the delete
  // Whether the record is still there after the delete (none for a job, which a delete halts).
  std::function<bool(LiveServer&, const std::string& id)> still_there;
};

std::vector<Kind> Kinds() {
  auto fail = [](const base::Status& st) {
    if (!st) ADD_FAILURE() << st.error().message();
  };
  return {
      {"API key",
       "/apikeys/",
       false,
       [fail](LiveServer& live, const std::string& id, int) {
         cfg::APIKey k{.ID = id, .Description = "old", .Enabled = true};
         fail(cfg::SaveAPIKey(live.Store(), k));
       },
       {{"GET", "", "", 200, "_id"},
        {"PUT", "", R"({"description":"disabled","enabled":false})", 200, "_id"},
        {"DELETE", "", "", 204, ""}},
       [](LiveServer& live, const std::string& id) {
         // Gone from the store, and no longer good for starting a job (where a header can carry it).
         if (std::ranges::all_of(id, [](unsigned char ch) { return ch >= 0x20 && ch < 0x7f; })) {
           auto start = live.Send("POST", "/v1/jobs", {"X-API-Key: " + id}, R"({"scriptName":"s"})");
           EXPECT_EQ(start.status, 401) << start.body;
         }
         return cfg::GetAPIKey(live.Store(), id).has_value();
       }},
      {"administrator",
       "/administrators/",
       true,
       [fail](LiveServer& live, const std::string& id, int) {
         cfg::Admin a{.Username = id};
         fail(a.SetPassword("an-old-password-1"));
         fail(cfg::SaveAdmin(live.Store(), a));
       },
       {{"GET", "", "", 200, "username"},
        {"PUT", "", R"({"email":"changed@example.com"})", 200, "username"},
        {"DELETE", "", "", 204, ""}},
       [](LiveServer& live, const std::string& id) { return cfg::GetAdmin(live.Store(), id).has_value(); }},
      {"secret by id",
       "/secrets/",
       true,
       [fail](LiveServer& live, const std::string& id, int n) {
         cfg::NamedSecret s{.ID = id, .Name = "by-id-" + std::to_string(n)};
         fail(cfg::SaveNamedSecret(live.Store(), s));
       },
       {{"GET", "", "", 200, "_id"},
        {"PUT", "", R"({"comment":"changed"})", 200, "_id"},
        {"DELETE", "", "", 204, ""}},
       [](LiveServer& live, const std::string& id) {
         return cfg::GetNamedSecretByID(live.Store(), id).has_value();
       }},
      {"secret by name",
       "/secrets/",
       true,
       [fail](LiveServer& live, const std::string& name, int) {
         cfg::NamedSecret s{.Name = name};
         fail(cfg::SaveNamedSecret(live.Store(), s));
       },
       {{"GET", "", "", 200, "name"},
        {"PUT", "", R"({"comment":"changed"})", 200, "name"},
        {"DELETE", "", "", 204, ""}},
       [](LiveServer& live, const std::string& name) {
         return cfg::GetNamedSecret(live.Store(), name).has_value();
       }},
      {"script",
       "/scripts/",
       true,
       [fail](LiveServer& live, const std::string& id, int n) {
         cfg::Script s{.ID = id, .Name = "script-" + std::to_string(n), .Code = "1"};
         fail(cfg::SaveScript(live.Store(), s));
       },
       {{"GET", "", "", 200, "_id"},
        {"GET", "", "", 200, "", "/exports/scripts/"},
        {"PUT", "", R"({"name":"renamed","code":"2"})", 200, "_id"},
        {"DELETE", "", "", 204, ""}},
       [](LiveServer& live, const std::string& id) { return cfg::GetScript(live.Store(), id).has_value(); }},
      {"VFS profile",
       "/vfsconfigs/",
       true,
       [fail](LiveServer& live, const std::string& id, int n) {
         cfg::VFSConfig v{.ID = id, .Name = "vfs-" + std::to_string(n), .Type = "local", .Target = "/"};
         fail(cfg::SaveVFSConfig(live.Store(), v));
       },
       {{"GET", "", "", 200, "_id"},
        {"PUT", "", R"({"name":"vfs","type":"local","target":"/"})", 200, "_id"},
        {"DELETE", "", "", 204, ""}},
       [](LiveServer& live, const std::string& id) {
         return cfg::GetVFSConfig(live.Store(), id).has_value();
       }},
      {"cron job",
       "/cronjobs/",
       true,
       [fail](LiveServer& live, const std::string& id, int n) {
         cfg::CronJob j{
             .ID = id, .Name = "cron-" + std::to_string(n), .Schedule = "0 3 * * *", .ScriptID = "s"};
         fail(cfg::SaveCronJob(live.Store(), j));
       },
       {{"GET", "", "", 200, "_id"},
        {"PUT", "", R"({"schedule":"@hourly","scriptId":"s2"})", 200, "_id"},
        {"DELETE", "", "", 204, ""}},
       [](LiveServer& live, const std::string& id) { return cfg::GetCronJob(live.Store(), id).has_value(); }},
      {"job",
       "/jobs/",
       true,
       [](LiveServer& live, const std::string& id, int) {
         jobs::JobInfoObj info{
             .ID = id, .Type = std::string(jobs::JobTypeScript), .Status = jobs::JobRunning};
         live.Server().jobs().SetJobInfo(info);
       },
       {{"GET", "", "", 200, "id"},
        {"GET", "/log", "", 202, ""},
        // Halts the running job: the one change a job takes.
        {"DELETE", "", "", 200, "id"}},
       {}},
  };
}

// Every route with an id or a name in its path, for each character that new records may not
// hold and for allowed values that need escaping: the record, written straight into the store,
// is read, changed and deleted through its escaped segment.
TEST(PathIds, EveryRouteReachesAStoredRecordHoweverItIsSpelt) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  const std::string token = live.AdminToken();
  std::vector<std::string> values = kAwkward;
  for (const auto& r : kRefused) values.push_back(r.value);
  int n = 0;
  for (const Kind& kind : Kinds()) {
    for (const std::string& value : values) {
      if (!kind.dots && (value == "." || value == "..")) continue;
      // Every API key is at least 32 characters long.
      const std::string id = kind.prefix == "/apikeys/" ? value + kKeyTail : value;
      kind.store(live, id, ++n);
      for (const Call& call : kind.calls) {
        const std::string path =
            "/v1/adm" + (call.prefix.empty() ? kind.prefix : call.prefix) + Segment(id) + call.suffix;
        auto r = live.Send(call.method, path, {LiveServer::Bearer(token)}, call.body);
        EXPECT_EQ(r.status, call.status) << kind.what << " " << call.method << " " << path << ": " << r.body;
        if (!call.member.empty() && r.status == call.status) {
          EXPECT_EQ(BodyJSON(r)["data"].value(call.member, "<none>"), id)
              << kind.what << " " << call.method << " " << path;
        }
      }
      if (kind.still_there) {
        EXPECT_FALSE(kind.still_there(live, id)) << kind.what << " " << Segment(id) << " is still stored";
      }
    }
  }
}

// Where a record gets an id or a name that its routes carry in their path, each character a
// path cannot carry plainly is refused with 400 naming it, and nothing is stored.
TEST(PathIds, NewIdsAndNamesAreRefusedWhenAPathCannotCarryThem) {
  LiveServer fresh;
  ASSERT_TRUE(fresh.Started());
  for (const auto& r : kRefused) {
    auto init = fresh.Send("POST", "/init", {},
                           nakku::Json{{"username", r.value}, {"password", "a-Good-first-pass-9"}}.dump());
    EXPECT_EQ(init.status, 400) << init.body;
    EXPECT_EQ(Message(init), "user name " + r.why);
  }
  EXPECT_TRUE(cfg::GetAllAdmins(fresh.Store()).value_or(std::vector<cfg::Admin>{{}}).empty());

  LiveServer live;
  ASSERT_TRUE(live.Started());
  const std::string token = live.AdminToken();
  auto secret = live.Send("POST", "/v1/adm/secrets", {LiveServer::Bearer(token)}, R"({"name":"kept"})");
  ASSERT_EQ(secret.status, 201) << secret.body;

  struct Point {
    const char* method;
    std::function<std::string(const std::string&)> path;  // below "/v1/adm", for the value
    std::function<nakku::Json(const std::string&)> body;
    std::string what;  // the start of the refusal's text
    bool key = false;  // the value is an API key (made long enough unless it is a lone dot)
  };
  auto fixed = [](std::string p) { return [p](const std::string&) { return p; }; };
  const std::vector<Point> points = {
      {"POST", fixed("/administrators"),
       [](const std::string& v) {
         return nakku::Json{{"username", v}, {"password", "a-Good-admin-pass-9"}};
       },
       "user name"},
      {"POST", fixed("/apikeys"),
       [](const std::string& v) {
         return nakku::Json{{"_id", v}, {"enabled", true}};
       },
       "API key", true},
      {"PUT", [](const std::string& v) { return "/apikeys/" + Segment(v); },
       [](const std::string&) {
         return nakku::Json{{"enabled", true}};
       },
       "API key", true},
      {"POST", fixed("/secrets"),
       [](const std::string& v) {
         return nakku::Json{{"_id", v}, {"name", "n"}};
       },
       "secret id"},
      {"POST", fixed("/secrets"),
       [](const std::string& v) {
         return nakku::Json{{"name", v}};
       },
       "secret name"},
      {"PUT", fixed("/secrets/kept"),
       [](const std::string& v) {
         return nakku::Json{{"name", v}};
       },
       "secret name"},
      {"POST", fixed("/scripts"),
       [](const std::string& v) {
         return nakku::Json{{"_id", v}, {"name", "n"}, {"code", "1"}};
       },
       "script id"},
      {"PUT", [](const std::string& v) { return "/scripts/" + Segment(v); },
       [](const std::string&) {
         return nakku::Json{{"name", "n"}, {"code", "1"}};
       },
       "script id"},
      {"POST", fixed("/vfsconfigs"),
       [](const std::string& v) {
         return nakku::Json{{"_id", v}, {"name", "n"}, {"type", "local"}};
       },
       "VFS profile id"},
      {"PUT", [](const std::string& v) { return "/vfsconfigs/" + Segment(v); },
       [](const std::string&) {
         return nakku::Json{{"name", "n"}, {"type", "local"}};
       },
       "VFS profile id"},
      {"POST", fixed("/cronjobs"),
       [](const std::string& v) {
         return nakku::Json{{"_id", v}, {"name", "n"}, {"schedule", "@daily"}, {"scriptId", "s"}};
       },
       "cron job id"},
  };
  for (const Point& p : points) {
    for (const auto& r : kRefused) {
      const bool lone_dots = r.value == "." || r.value == "..";
      const std::string value = p.key && !lone_dots ? r.value + kKeyTail : r.value;
      const std::string path = p.path(value);
      auto reply = live.Send(p.method, "/v1/adm" + path, {LiveServer::Bearer(token)}, p.body(value).dump());
      EXPECT_EQ(reply.status, 400) << p.method << " " << path << ": " << reply.body;
      EXPECT_EQ(Message(reply), p.what + " " + r.why) << p.method << " " << path;
    }
  }
  cfg::Store& store = live.Store();
  EXPECT_EQ(cfg::GetAllAdmins(store).value_or(std::vector<cfg::Admin>{}).size(), 1u);
  EXPECT_TRUE(cfg::GetAllAPIKeys(store).value_or(std::vector<cfg::APIKey>{{}}).empty());
  auto secrets = cfg::GetAllNamedSecrets(store).value_or(std::vector<cfg::NamedSecret>{});
  ASSERT_EQ(secrets.size(), 1u);
  EXPECT_EQ(secrets[0].Name, "kept");
  EXPECT_TRUE(cfg::GetAllScripts(store).value_or(std::vector<cfg::Script>{{}}).empty());
  EXPECT_TRUE(cfg::GetAllVFSConfigs(store).value_or(std::vector<cfg::VFSConfig>{{}}).empty());
  EXPECT_TRUE(cfg::GetAllCronJobs(store).value_or(std::vector<cfg::CronJob>{{}}).empty());
}

TEST(PathIds, MalformedEscapeInThePathIsABadRequest) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  const std::string token = live.AdminToken();
  for (std::string path : {"/v1/adm/apikeys/%zz", "/v1/adm/scripts/a%2", "/v1/adm/jobs/%G1/log",
                           "/v1/adm/secrets/%", "/v1/adm/%7", "/console%xy"}) {
    for (bool signed_in : {true, false}) {
      auto r = live.Send("GET", path,
                         signed_in ? std::vector{LiveServer::Bearer(token)} : std::vector<std::string>{});
      EXPECT_EQ(r.status, 400) << path << ": " << r.body;
      EXPECT_EQ(Message(r), "invalid percent-encoding in the request path") << path;
    }
  }
}

}  // namespace
}  // namespace movrit::server
