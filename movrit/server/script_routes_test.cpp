// Scripts and cron jobs over a real server: each route's answers, the export header, and a
// script run by a cron job reading a secret.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "movrit/jobs/job_info.h"
#include "movrit/server/routes/config_handlers.h"
#include "movrit/server/live_server.h"
#include "movrit/server/route_rows_test_util.h"

namespace movrit::server {
namespace {

using testing::BodyJSON;
using testing::IdOf;
using testing::LiveServer;
using testing::Message;
using testing::ReadFile;
using testing::RunRows;

// Rows run in order against one server, so later ones rely on the scripts that earlier ones made
// or removed. Names are compared by exact case here: "Nightly" is accepted beside "nightly", while
// a secret's name is matched in any case.
TEST(ScriptRoutes, RowsOfEveryRoute) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  auto first = live.Send("POST", "/v1/adm/scripts", {LiveServer::Bearer(token)},
                         R"({"name":" nightly ","code":"var a = 1","description":"d"})");
  ASSERT_EQ(first.status, 201) << first.body;
  // Sent as " nightly ": the name is trimmed before it is stored, which is why the "same name" row
  // below collides with it.
  EXPECT_EQ(BodyJSON(first)["data"]["name"], "nightly");
  std::string id = IdOf(first);
  // A PUT to an id without a record makes the script and answers 200, and a DELETE of an unknown
  // id still answers 204. Code made only of blanks is accepted; only the empty string is refused.
  RunRows(
      live, token,
      {
          {"same name", "POST", "/scripts", R"({"name":"nightly","code":"x"})", 409,
           "a script with that name already exists"},
          {"other case", "POST", "/scripts", R"({"_id":"other","name":"Nightly","code":"x"})", 201, ""},
          {"empty code", "POST", "/scripts", R"({"name":"e","code":""})", 400, "script code cannot be empty"},
          {"blank code", "POST", "/scripts", R"({"name":"b","code":"  "})", 201, ""},
          {"empty name", "POST", "/scripts", R"({"name":" ","code":"x"})", 400,
           "script name cannot be empty"},
          {"bad body", "POST", "/scripts", R"({"name":)", 400, ""},
          {"get", "GET", "/scripts/" + id, "", 200, ""},
          {"get unknown", "GET", "/scripts/nope", "", 404, "not found"},
          {"put own name", "PUT", "/scripts/" + id, R"({"name":"nightly","code":"y"})", 200, ""},
          {"put taken name", "PUT", "/scripts/other", R"({"name":"nightly","code":"y"})", 409,
           "a script with that name already exists"},
          {"put creates", "PUT", "/scripts/fresh", R"({"name":"fresh","code":"y"})", 200, ""},
          {"delete unknown", "DELETE", "/scripts/nope", "", 204, ""},
          {"delete", "DELETE", "/scripts/fresh", "", 204, ""},
          {"export unknown", "GET", "/exports/scripts/nope", "", 404, "not found"},
      });
  // The delete row's 204 would look the same for an id that never existed, so this lookup is what
  // shows that "fresh" is gone.
  EXPECT_EQ(live.Get("/v1/adm/scripts/fresh", {LiveServer::Bearer(token)}).status, 404);
  auto list = live.Get("/v1/adm/scripts", {LiveServer::Bearer(token)});
  // The three left are "nightly", "Nightly" and "b". "fresh" was made and deleted again, and the
  // rows answered with 400 or 409 added nothing.
  EXPECT_EQ(BodyJSON(list)["data"].size(), 3u) << list.body;
  EXPECT_EQ(live.Get("/v1/adm/scripts").status, 401);
}

// Names holding the database's separator and escape bytes are names like any other: each can
// be taken once, a second script (made or renamed) is refused as a duplicate, and names that
// differ only in those bytes never stand in for one another.
TEST(ScriptRoutes, NamesHoldingSeparatorBytesAreTakenOnce) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  // A script with a fixed id and a name outside the list, used below as the one that tries to take
  // each name by a rename.
  auto other = live.Send("POST", "/v1/adm/scripts", {LiveServer::Bearer(token)},
                         R"({"_id":"other","name":"plain","code":"x"})");
  ASSERT_EQ(other.status, 201) << other.body;
  // JSON texts of names, each with its own body.
  const std::vector<std::string> names = {
      R"(s\u001f)",         R"(s)",        R"(s\u001f\u001f)", R"(\u001fs)",       R"(s\u001d)",
      R"(a\u001fb\u001fc)", R"(a\u001fb)", R"(s\u001e)",       R"(s\u001e\u0002)", R"(\u001d\u001f\u001e)"};
  int n = 0;
  // The order matters: "s" is made while "s" followed by U+001F is already stored, and "a",
  // U+001F, "b" after the longer name it begins. A lookup that matched on a prefix, or cut a name
  // at such a byte, would answer 409 for a name that is still free.
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The list holds JSON escapes and not the bytes themselves, because JSON does not allow raw
    // control characters inside a string.
    const std::string body = R"({"name":")" + name + R"(","code":"x"})";
    auto made = live.Send("POST", "/v1/adm/scripts", {LiveServer::Bearer(token)}, body);
    ASSERT_EQ(made.status, 201) << made.body;
    ++n;
    auto twice = live.Send("POST", "/v1/adm/scripts", {LiveServer::Bearer(token)}, body);
    EXPECT_EQ(twice.status, 409) << twice.body;
    EXPECT_EQ(Message(twice), "a script with that name already exists");
    // The rename path has to find the duplicate too. Each refusal must leave "other" as it was,
    // which the last check of this test confirms.
    auto renamed = live.Send("PUT", "/v1/adm/scripts/other", {LiveServer::Bearer(token)}, body);
    EXPECT_EQ(renamed.status, 409) << renamed.body;
    // Its own name, saved again, is no conflict.
    auto same = live.Send("PUT", "/v1/adm/scripts/" + IdOf(made), {LiveServer::Bearer(token)}, body);
    EXPECT_EQ(same.status, 200) << same.body;
  }
  // NUL is the exception among the control characters tried here: it is refused as a bad name with
  // 400, not stored and not reported as a duplicate.
  auto nul =
      live.Send("POST", "/v1/adm/scripts", {LiveServer::Bearer(token)}, R"({"name":"s\u0000","code":"x"})");
  EXPECT_EQ(nul.status, 400) << nul.body;
  auto list = live.Get("/v1/adm/scripts", {LiveServer::Bearer(token)});
  // Ten names from the list plus "other" make 11. A larger count would mean that a duplicate or
  // the NUL name had been stored.
  EXPECT_EQ(BodyJSON(list)["data"].size(), static_cast<size_t>(n + 1)) << list.body;
  EXPECT_EQ(BodyJSON(live.Get("/v1/adm/scripts/other", {LiveServer::Bearer(token)}))["data"]["name"],
            "plain");
}

// Each name goes through the whole path: stored by POST, then exported by id, with the header
// compared as a whole string. The id is used in the path because several of the names hold
// slashes.
TEST(ScriptRoutes, ExportOffersTheCodeUnderASafeFileName) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  // In the plain filename, slashes, backslashes, quotes, control characters, percent signs and
  // non-ASCII characters come out as "_", runs of dots shrink to one, and dots and blanks at the
  // ends go. So "../../etc/cron.d/job" gives "_._etc_cron.d_job", and "..", of which nothing is
  // left, gives "download". The filename* form appears where readable characters were lost: "Ü" is
  // sent there as %C3%9C and "%" as %25.
  struct Case {
    std::string name;
    std::string disposition;
  } cases[] = {
      {"nightly sync", R"(attachment; filename="nightly sync.skrivo")"},
      // No folder part and no way up: a plain file name, whatever the script is called.
      {"../../etc/cron.d/job", R"(attachment; filename="_._etc_cron.d_job.skrivo")"},
      {"/abs/path", R"(attachment; filename="_abs_path.skrivo")"},
      {"reports\\2024\\..\\q1", R"(attachment; filename="reports_2024_._q1.skrivo")"},
      {"...hidden. .", R"(attachment; filename="hidden.skrivo")"},
      {"..", R"(attachment; filename="download.skrivo")"},
      {"a\r\nSet-Cookie: x=1\r\n\"q\"\\z", R"(attachment; filename="a__Set-Cookie: x=1___q__z.skrivo")"},
      // A right-to-left override would show "evil\u202egnp.exe" as "evilexe.png".
      {"evil\u202egnp.exe", R"(attachment; filename="evil_gnp.exe.skrivo")"},
      {"\u00dcbung", R"(attachment; filename="_bung.skrivo"; filename*=UTF-8''%C3%9Cbung.skrivo)"},
      {"50% off", R"(attachment; filename="50_ off.skrivo"; filename*=UTF-8''50%25%20off.skrivo)"},
  };
  for (const auto& c : cases) {
    // The code holds a non-ASCII letter and a final newline, so the body check below notices a
    // changed encoding or a trimmed end.
    nakku::Json body = {{"name", c.name}, {"code", "Log('é')\n"}};
    auto made = live.Send("POST", "/v1/adm/scripts", {LiveServer::Bearer(token)}, body.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    auto r = live.Get("/v1/adm/exports/scripts/" + IdOf(made), {LiveServer::Bearer(token)});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "Log('é')\n");
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=UTF-8");
    EXPECT_EQ(r.headers["content-disposition"], c.disposition) << c.name;
    // A name sent with its CR and LF intact would end the header line and turn the rest of the
    // name into a header of its own.
    EXPECT_EQ(r.headers.count("set-cookie"), 0u);
  }
}

// Calls the function directly, with no server, so that a byte that is not UTF-8 can be given to it
// as it is.
TEST(ScriptRoutes, AttachmentDispositionKeepsInvalidUTF8Out) {
  // The byte 0xFF never occurs in UTF-8. It becomes "_" in the plain form and U+FFFD, whose UTF-8
  // bytes are EF BF BD, in the extended one.
  EXPECT_EQ(AttachmentDisposition("a\xff", ".skrivo"),
            R"(attachment; filename="a_.skrivo"; filename*=UTF-8''a%EF%BF%BD.skrivo)");
}

// No script is made in this test: a cron job is accepted with a scriptId that matches no script.
TEST(CronJobRoutes, RowsOfEveryRoute) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  auto made = live.Send("POST", "/v1/adm/cronjobs", {LiveServer::Bearer(token)},
                        R"({"name":" n ","schedule":" 0 3 * * * ","scriptId":"s"})");
  ASSERT_EQ(made.status, 201) << made.body;
  nakku::Json data = BodyJSON(made)["data"];
  // Name and schedule are stored trimmed, and a body without "enabled" makes a job that is
  // switched off.
  EXPECT_EQ(data["name"], "n");
  EXPECT_EQ(data["schedule"], "0 3 * * *");
  EXPECT_EQ(data["enabled"], false);
  std::string id = data["_id"];
  // Unlike the script routes, PUT and DELETE answer 404 for an unknown id, so a PUT never makes a
  // cron job. On PUT a missing name keeps the stored one, but a name made of blanks counts as
  // given and is refused.
  RunRows(
      live, token,
      {
          {"bad schedule", "POST", "/cronjobs", R"({"name":"n","schedule":"61 * * * *","scriptId":"s"})", 400,
           ""},
          {"bad descriptor", "POST", "/cronjobs", R"({"name":"n","schedule":"@every never","scriptId":"s"})",
           400, ""},
          {"empty name", "POST", "/cronjobs", R"({"schedule":"@daily","scriptId":"s"})", 400,
           "cron job name cannot be empty"},
          {"empty schedule", "POST", "/cronjobs", R"({"name":"n","scriptId":"s"})", 400,
           "cron job schedule cannot be empty"},
          {"empty script", "POST", "/cronjobs", R"({"name":"n","schedule":"@daily"})", 400,
           "cron job script ID cannot be empty"},
          {"bad body", "POST", "/cronjobs", "[", 400, ""},
          {"get unknown", "GET", "/cronjobs/nope", "", 404, "not found"},
          {"put keeps name", "PUT", "/cronjobs/" + id, R"({"schedule":"@hourly","scriptId":"s2"})", 200, ""},
          {"put blank name", "PUT", "/cronjobs/" + id, R"({"name":"  ","schedule":"@hourly","scriptId":"s"})",
           400, "cron job name cannot be empty"},
          {"put bad schedule", "PUT", "/cronjobs/" + id, R"({"schedule":"* *","scriptId":"s"})", 400, ""},
          {"put unknown", "PUT", "/cronjobs/nope", R"({"name":"n","schedule":"@daily","scriptId":"s"})", 404,
           "not found"},
          {"delete unknown", "DELETE", "/cronjobs/nope", "", 404, "not found"},
      });
  // The "put keeps name" row was the last change accepted. The refused PUTs after it carried
  // scriptId "s", so "s2" here shows that none of them was saved.
  auto got = BodyJSON(live.Get("/v1/adm/cronjobs/" + id, {LiveServer::Bearer(token)}))["data"];
  EXPECT_EQ(got["name"], "n");
  EXPECT_EQ(got["schedule"], "@hourly");
  EXPECT_EQ(got["scriptId"], "s2");
  auto bad = live.Send("POST", "/v1/adm/cronjobs", {LiveServer::Bearer(token)},
                       R"({"name":"n","schedule":"61 * * * *","scriptId":"s"})");
  // Minutes run from 0 to 59. The message has to quote the value that was wrong, which the row
  // above leaves open.
  EXPECT_NE(Message(bad).find("61"), std::string::npos) << bad.body;
  EXPECT_EQ(BodyJSON(live.Get("/v1/adm/cronjobs", {LiveServer::Bearer(token)}))["data"].size(), 1u);
  EXPECT_EQ(live.Send("DELETE", "/v1/adm/cronjobs/" + id, {LiveServer::Bearer(token)}).status, 204);
  EXPECT_EQ(BodyJSON(live.Get("/v1/adm/cronjobs", {LiveServer::Bearer(token)}))["data"].size(), 0u);
}

// Waits up to limit for the file to hold want.
bool WaitForText(const std::string& path, const std::string& want, std::chrono::milliseconds limit) {
  // The steady clock is not moved by changes to the system time, so the limit holds even if the
  // wall clock is set meanwhile.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // The whole text must match, so a file that is only partly written counts as not there yet and
    // is read again after the pause.
    if (ReadFile(path) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Callers use this both ways: true as soon as the text appears, false only after the full limit,
  // which shows that nothing wrote it in that time.
  return false;
}

TEST(CronJobRoutes, ScheduleRunsAScriptThatReadsASecretUntilDeleted) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  base::testing::TempDir dir;
  std::string out = dir / "out.txt";
  // The file starts out empty, so the text found later can only have come from the job.
  std::ofstream(out).close();
  auto secret = live.Send("POST", "/v1/adm/secrets", {LiveServer::Bearer(token)},
                          R"({"name":"db-pass","value":{"status":1,"payload":"s3cr3t"}})");
  ASSERT_EQ(secret.status, 201) << secret.body;
  // The script asks for 'DB-PASS' while the secret is stored as "db-pass", so the lookup from a
  // script must ignore case as well. The script's disk is rooted at the temporary folder, which
  // makes its '/out.txt' the file watched here.
  nakku::Json code = {
      {"name", "write secret"},
      {"code", "var d = new VirtualFS(VfsTypeDisk, '" + dir.path() +
                   "', '');\nd.WriteFileAsText('/out.txt', GetSecret('DB-PASS'), 0, FromStart);"}};
  auto script = live.Send("POST", "/v1/adm/scripts", {LiveServer::Bearer(token)}, code.dump());
  ASSERT_EQ(script.status, 201) << script.body;
  // "enabled" has to be sent: without it the job would be stored switched off and the wait below
  // would run out.
  nakku::Json job = {
      {"name", "every second"}, {"schedule", "@every 1s"}, {"scriptId", IdOf(script)}, {"enabled", true}};
  auto cron = live.Send("POST", "/v1/adm/cronjobs", {LiveServer::Bearer(token)}, job.dump());
  ASSERT_EQ(cron.status, 201) << cron.body;
  // The first fire is due after about a second. The long limit is for slow machines only, as the
  // wait ends once the text is there.
  EXPECT_TRUE(WaitForText(out, "s3cr3t", std::chrono::seconds(30)));

  // The job is deleted before the file is emptied; the other way round, a fire in between would
  // write the text again.
  ASSERT_EQ(live.Send("DELETE", "/v1/adm/cronjobs/" + IdOf(cron), {LiveServer::Bearer(token)}).status, 204);
  // A fire already started may finish: wait for its job to end (a loaded machine may take
  // longer than any fixed pause to start its script).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Jobs started by the schedule are recognised by "cron:" and the cron job's name, so this must
  // follow the name given above. A status below JobDone counts as not ended.
  auto in_flight = [&live] {
    for (const jobs::JobInfoObj& e : live.Server().jobs().AllJobInfos())
      if (e.TriggeredBy == "cron:every second" && e.Status < jobs::JobDone) return true;
    return false;
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       in_flight() && std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Stops here if a job is still running, since it could write after the file is emptied and make
  // the last check fail for the wrong reason.
  ASSERT_FALSE(in_flight());
  // Without emptying the file, the text from the earlier fires would satisfy the next wait at
  // once.
  std::ofstream(out, std::ios::trunc).close();
  // The limit spans two whole periods of the one-second schedule, so a schedule that outlived its
  // cron job would have fired and written again.
  EXPECT_FALSE(WaitForText(out, "s3cr3t", std::chrono::milliseconds(2500)));
}

}  // namespace
}  // namespace movrit::server
