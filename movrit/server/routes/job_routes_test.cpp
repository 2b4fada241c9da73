// The job routes through the real router and listener on loopback, with a stand-in for the
// login-token check (the token "adm" signs in "admin").
#include "movrit/server/routes/job_routes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"
#include "movrit/jobs/job_info.h"
#include "movrit/jobs/job_log.h"
#include "movrit/scripting/halt.h"
#include "base/testing/sse_client.h"
#include "movrit/server/web/listener.h"
#include "base/testing/http_client.h"
#include "nakku/json.h"

namespace movrit::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using web::testing::Reply;

// The job routes of one job service on a loopback listener, as a server serves them.
struct JobsServer {
  // Serves the jobs of store; a failure is a test failure (hs stays null).
  void Start(cfg::Store& store, std::function<std::string()> local_run_token) {
    // Jobs run under this context, not under a request's; Stop ends it through cancel.
    std::tie(ctx, cancel) = base::Context::WithCancel(base::Context::Background());
    pool = jobs::NewPool(jobs, 2);
    JobRoutesDeps deps{.logger = scribbet::NewDiscard(),
                       .store = &store,
                       .ctx = ctx,
                       .jobs = &jobs,
                       .pool = pool.get(),
                       .local_run_token = std::move(local_run_token),
                       .config_folder = store.Folder(),
                       .ping_every = 100ms};
    RouterSettings rs;
    rs.logger = scribbet::NewDiscard();
    // Leaves the user name under the key that postJobByJWT reads, so jobs started with this token
    // are triggered by "admin".
    rs.check_token = [](web::Ctx& c, const std::string& token) -> base::Status {
      if (token != "adm") return base::Fail(base::Error("bad token"));
      c.Set("jwtUsername", std::string("admin"));
      return base::Ok();
    };
    rs.admin_exists = [](web::Ctx&, const std::string&) -> base::Status { return base::Ok(); };
    JobRouteChecks checks = JobChecks(deps);
    rs.api_key_check = checks.api_key;
    rs.local_run_check = checks.local_run;
    auto made = makeRouter(rs, JobHandlers(deps));
    ASSERT_TRUE(made);
    router = std::move(*made);
    // The listener's callback keeps this raw pointer, so the router has to stay alive until the
    // listener has stopped.
    web::Router* r = router.get();
    // Port 0 lets the system pick a free port, which allows two of these servers in one process;
    // Url asks the listener for the port it got.
    auto listener = web::Listener::Bind({"127.0.0.1", 0}, [r](web::Request& q, web::Response& s) { r->Serve(q, s); });
    ASSERT_TRUE(listener);
    hs = std::move(*listener);
    // Run occupies its thread while serving, so it gets one of its own, which Stop joins after
    // Shutdown.
    thread = std::thread([this] { (void)hs->Run(); });
  }
  // Halts every job, waits for them and stops serving.
  void Stop() {
    // Halting comes first, or the wait for the pool would last as long as the longest sleeping
    // job, up to 60 seconds in these tests. The null checks below let Stop clean up after a Start
    // that failed halfway.
    jobs.RequestHaltAll();
    if (pool) pool->Wait();
    if (cancel) cancel();
    if (hs) (void)hs->Shutdown(5s);
    // Destroying a std::thread that is still joinable terminates the process, so the join must
    // happen before this object goes away.
    if (thread.joinable()) thread.join();
  }
  std::string Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(hs->port()) + std::string(path);
  }

  // Members are destroyed from the last to the first, so the listener goes before the router it
  // calls, and the pool before the job service it works on.
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  jobs::JobService jobs;  // outlives the pool
  std::unique_ptr<jobs::Pool> pool;
  std::unique_ptr<web::Router> router;
  std::unique_ptr<web::Listener> hs;
  std::thread thread;
};

// Each test gets its own store and its own running server. The helpers send real HTTP requests,
// while jobs_ gives direct access to the same job service for setting up entries and checking
// results.
class RestJobs : public cfg::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The store must be set up before the server starts on it, and TearDown goes the other way
    // round. The token is read through the lambda at each call, so a test can change token_ while
    // the server runs.
    srv_.Start(store(), [this] { return token_; });
    ASSERT_TRUE(srv_.hs);
  }
  void TearDown() override {
    srv_.Stop();
    StoreTest::TearDown();
  }

  std::string Url(std::string_view path) const { return srv_.Url(path); }
  Reply Send(std::string method, std::string_view path, std::string body = {},
             std::vector<std::string> headers = {}) const {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return web::testing::Do({std::move(method), Url(path), std::move(headers), std::move(body), false});
  }
  Reply Admin(std::string method, std::string_view path, std::string body = {}) const {
    return Send(std::move(method), path, std::move(body), {"Authorization: Bearer adm"});
  }
  // A body that is not valid JSON becomes a null value instead of failing here.
  static nakku::Json JSON(const Reply& r) {
    auto j = nakku::DecodeJSON(r.body);
    return j ? *j : nakku::Json();
  }
  // Saving fills in the ID, which is what callers send as X-API-Key. The description turns up in
  // entries as the trigger "apikey:robot". With no allow list the key works from loopback.
  std::string Key(bool enabled = true, std::vector<std::string> allow = {}) {
    cfg::APIKey k;
    k.Description = "robot";
    k.Enabled = enabled;
    k.IPAllowList = std::move(allow);
    EXPECT_TRUE(cfg::SaveAPIKey(store(), k));
    return k.ID;
  }
  std::string Script(const std::string& name, const std::string& code) {
    cfg::Script s;
    s.Name = name;
    s.Code = code;
    EXPECT_TRUE(cfg::SaveScript(store(), s));
    return s.ID;
  }
  // The entry once it has a final status.
  jobs::JobInfoObj Finished(const std::string& id) {
    // Polls every 5 ms for up to 30 seconds. Final statuses are ordered from JobDone upwards, so
    // the comparison also catches failed and halted jobs; a timeout records a failure and returns
    // an empty entry.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      auto e = jobs_.GetJobInfo(id);
      if (e && e->Status >= jobs::JobDone) return *e;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "job " << id << " did not finish";
    return {};
  }
  // The job's operation-log record, written just after its final status.
  cfg::JobRecord Record(const std::string& id) {
    // Needs its own wait: a job can already have its final status while its record is not yet in
    // the store.
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (auto r = cfg::GetJobRecordByJobID(store(), id)) return *r;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "job " << id << " has no record";
    return {};
  }
  // Expects the job to be admitted and returns its ID; 201 says that it got a slot, not that it
  // finished.
  std::string PostJob(const std::string& key, const std::string& body) {
    Reply r = Send("POST", "/v1/jobs", body, {"X-API-Key: " + key});
    EXPECT_EQ(r.status, 201) << r.body;
    return JSON(r)["data"].value("id", "");
  }

  JobsServer srv_;
  // Refers into srv_, so it must be declared after it.
  jobs::JobService& jobs_ = srv_.jobs;
  std::string token_ = std::string(64, 'a');
};

// Walks the refusals in the order the code makes them: the key, the body, the lookup of the
// script, and the folder check. The last part covers the syntax check.
TEST_F(RestJobs, RefusalsOfTheAPIKeyRouteAndTheirMessages) {
  const std::string good = Key();
  const std::string disabled = Key(false);
  const std::string elsewhere = Key(true, {"10.0.0.0/8"});
  const std::string here = Key(true, {"127.0.0.0/8"});
  // The with statement is a syntax error in strict mode, which makes this script storable but not
  // runnable.
  Script("with", "with (Math) { max(1, 2) }");
  fs::create_directories(data_.path() + "/allowed");
  struct Case {
    std::string key, body;
    int code;
    std::string message;
  } cases[] = {
      {"", R"({"scriptName":"x"})", 401, "invalid API key"},
      {"nope-not-a-key", R"({"scriptName":"x"})", 401, "invalid API key"},
      {disabled, R"({"scriptName":"x"})", 401, "invalid API key"},
      {elsewhere, R"({"scriptName":"x"})", 401, "invalid API key"},
      {here, R"({"scriptName":"missing"})", 404, "script not found: missing"},
      {good, R"({"scriptId":"no-such-id","scriptName":"missing"})", 404, "script not found"},
      {good, R"({"params":{"a":1},"scriptName":"x"})", 400, ""},
      {good, R"({"params":{"a":"1"}})", 400, "either scriptId or filePath is required"},
      {good, R"([1,2])", 400, ""},
      {good, R"({"filePath":"/etc/passwd"})", 403,
       "script files may only be run from the folders allowed in apiFileJobFolders"},
  };
  for (const auto& c : cases) {
    Reply r = Send("POST", "/v1/jobs", c.body, {"X-API-Key: " + c.key});
    EXPECT_EQ(r.status, c.code) << c.body << " " << r.body;
    nakku::Json j = JSON(r);
    EXPECT_EQ(j.value("type", ""), "error") << r.body;
    // An empty message in the table means that some text is required but its wording is not fixed.
    if (c.message.empty()) {
      EXPECT_FALSE(j.value("message", "").empty()) << c.body;
    } else {
      EXPECT_EQ(j.value("message", ""), c.message) << c.body;
    }
  }
  // A script that does not compile in strict mode is refused and no entry is made.
  const size_t before = jobs_.AllJobInfos().size();
  Reply strict = Send("POST", "/v1/jobs", R"({"scriptName":"with"})", {"X-API-Key: " + good});
  EXPECT_EQ(strict.status, 400) << strict.body;
  EXPECT_EQ(jobs_.AllJobInfos().size(), before);
}

TEST_F(RestJobs, FileJobsByAPIKeyRunOnlyInsideTheAllowedFoldersAfterResolvingLinks) {
  const std::string key = Key();
  const std::string allowed = data_.path() + "/allowed";
  const std::string outside = data_.path() + "/outside";
  fs::create_directories(allowed);
  fs::create_directories(outside);
  std::ofstream(allowed + "/ok.skrivo") << "Log('ok')";
  std::ofstream(outside + "/evil.skrivo") << "Log('evil')";
  // The link's own name lies inside the allowed folder while its target lies outside, so comparing
  // unresolved paths would let it through.
  fs::create_symlink(outside + "/evil.skrivo", allowed + "/link.skrivo");
  cfg::SrvConfig conf = cfg::GetAtomicConfig(store());
  conf.APIFileJobFolders = {allowed};
  // Saved while the server is running; the dispatcher reads the folder list anew for each file job
  // by API key, so no restart is needed.
  ASSERT_TRUE(cfg::SaveConfig(store(), conf));

  const std::string id = PostJob(key, R"({"filePath":")" + allowed + R"(/ok.skrivo"})");
  EXPECT_EQ(Finished(id).Status, jobs::JobDone);
  // The link and the path with ".." both resolve to outside/evil.skrivo. The folder itself is
  // refused because a job path must lie below the folder and not be equal to it.
  for (const std::string& path : {allowed + "/link.skrivo", allowed + "/../outside/evil.skrivo", allowed}) {
    Reply r = Send("POST", "/v1/jobs", R"({"filePath":")" + path + R"("})", {"X-API-Key: " + key});
    EXPECT_EQ(r.status, 403) << path << " " << r.body;
  }
  // A missing file inside the folder is accepted and fails when it runs.
  const std::string missing = PostJob(key, R"({"filePath":")" + allowed + R"(/gone.skrivo"})");
  jobs::JobInfoObj e = Finished(missing);
  EXPECT_EQ(e.Status, jobs::JobFailed);
  EXPECT_TRUE(e.ErrorMsg.starts_with("could not read script file: ")) << e.ErrorMsg;
  // The console's route is an administrator's and is not limited to those folders.
  Reply adm = Admin("POST", "/v1/adm/jobs", R"({"filePath":")" + outside + R"(/evil.skrivo"})");
  EXPECT_EQ(adm.status, 201) << adm.body;
  EXPECT_EQ(JSON(adm)["data"].value("triggeredBy", ""), "admin");
}

TEST_F(RestJobs, AJobByAPIKeyIsFollowedLineByLineAndRecorded) {
  const std::string key = Key();
  // Logs one line about every 5 ms for i from 0 to 39 and stops when ++i reaches 40. The job lasts
  // some 200 ms, which gives the stream a chance to attach while lines are still being written.
  const std::string sid = Script("ticker",
                                 "let i = 0; function tick() { Log('line \"' + i + '\" ' + Params('who')); "
                                 "if (++i < 40) setTimeout(tick, 5); } tick();");
  const std::string id = PostJob(key, R"({"scriptName":"ticker","params":{"who":"me"}})");
  ASSERT_FALSE(id.empty());
  // Wait until the log exists, then follow it from the start.
  int code = 0;
  std::vector<testing::SSEEvent> events;
  // The route answers 202 until the job's log exists, so the request is repeated. The attempt that
  // gets 200 reads the stream to its end and finishes the loop.
  for (int attempt = 0; attempt < 500 && code != 200; ++attempt) {
    testing::SSEClient sse(srv_.hs->port(), "/v1/adm/jobs/" + id + "/log?token=adm");
    code = sse.Status();
    if (code == 200) {
      EXPECT_NE(sse.Head().find("text/event-stream"), std::string::npos);
      EXPECT_NE(sse.Head().find("X-Accel-Buffering: no"), std::string::npos) << sse.Head();
      events = sse.UntilDone(30s);
    } else {
      EXPECT_EQ(code, 202);
      std::this_thread::sleep_for(2ms);
    }
  }
  // A pause of over 100 ms between lines (a loaded machine) brings keep-alive pings between them.
  std::erase_if(events, [](const testing::SSEEvent& ev) { return ev.name == "ping"; });
  // An assertion that stops the test, since calling back() on an empty vector is undefined.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "done");
  jobs::JobInfoObj e = Finished(id);
  EXPECT_EQ(e.Status, jobs::JobDone) << e.ErrorMsg;
  EXPECT_EQ(e.ScriptID, sid);
  EXPECT_EQ(e.TriggeredBy, "apikey:robot");

  // Every line of the file exactly once, in order, numbered from 1.
  auto record = std::optional<cfg::JobRecord>(Record(id));
  EXPECT_EQ(record->Outcome, "done");
  EXPECT_EQ(record->TriggeredBy, "apikey:robot");
  std::ifstream in(record->LogPath);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The extra event is the closing "done". The assertion must stop the test on a mismatch, as the
  // loop below indexes both lists together.
  ASSERT_EQ(events.size(), lines.size() + 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(events[i].name, "line");
    auto data = nakku::DecodeJSON(events[i].data);
    ASSERT_TRUE(data) << events[i].data;
    EXPECT_EQ((*data)["line"].get<int64_t>(), static_cast<int64_t>(i + 1));
    EXPECT_EQ((*data)["text"].get<std::string>(), lines[i]);
  }
  // The lines are joined so that the last message can be found wherever it stands. It is searched
  // for with backslashes before its quotes, as the log file holds them.
  const std::string all = [&] {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }();
  EXPECT_NE(all.find(R"(line \"39\" me)"), std::string::npos);

  // A finished job: the rest after "since", then done; "since" beyond the end: only done.
  testing::SSEClient tail(srv_.hs->port(), "/v1/adm/jobs/" + id + "/log?token=adm&since=" +
                                           std::to_string(lines.size() - 2));
  auto rest = tail.UntilDone(10s);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_NE(rest[0].data.find("\"line\":" + std::to_string(lines.size() - 1)), std::string::npos);
  testing::SSEClient none(srv_.hs->port(), "/v1/adm/jobs/" + id + "/log?token=adm&since=100000");
  auto only = none.UntilDone(10s);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].name, "done");
  // Text that is not a number and negative numbers both count as 0, so the whole log is replayed.
  for (const char* since : {"abc", "-5"}) {
    testing::SSEClient all_again(srv_.hs->port(), "/v1/adm/jobs/" + id + "/log?token=adm&since=" + since);
    EXPECT_EQ(all_again.UntilDone(10s).size(), lines.size() + 1) << since;
  }

  // Its entry, the list and the operation-log query know it.
  Reply one = Admin("GET", "/v1/adm/jobs/" + id);
  EXPECT_EQ(one.status, 200);
  // The literal pins the number that clients see for a finished job, where the checks above
  // compare with the constant.
  EXPECT_EQ(JSON(one)["data"].value("status", 0), 100);
  Reply list = Admin("GET", "/v1/adm/jobs");
  EXPECT_NE(list.body.find(id), std::string::npos);
  // The unusable limit and skip do not make the query fail, and "tick" finds the script named
  // "ticker".
  Reply oplog = Admin("GET", "/v1/adm/oplog?outcome=done&scriptName=tick&limit=x&skip=-1");
  EXPECT_EQ(oplog.status, 200) << oplog.body;
  ASSERT_EQ(JSON(oplog)["data"].size(), 1u) << oplog.body;
  EXPECT_EQ(JSON(oplog)["data"][0].value("jobId", ""), id);
  // A range that ends before it starts matches nothing, and the empty result arrives as null, not
  // as an empty array.
  Reply later = Admin("GET", "/v1/adm/oplog?from=1700000000&to=1600000000");
  EXPECT_TRUE(JSON(later)["data"].is_null()) << later.body;
}

TEST_F(RestJobs, TheStreamHoldsBackAPartialLineAndSendsLongLines) {
  // A live log written by hand (the pings every 100 ms pick the text up): a half-written line
  // is not sent until its line feed comes, and a long line is sent whole.
  jobs::JobInfoObj e = jobs::NewJobInfo(jobs::JobTypeScript, "test");
  // The entry goes straight into the table and never to the pool, so no job writes to this log and
  // the test controls each byte.
  jobs_.SetJobInfo(e);
  jobs::JobLogPtr log = jobs_.createJobLog(e.ID);
  testing::SSEClient sse(srv_.hs->port(), "/v1/adm/jobs/" + e.ID + "/log?token=adm");
  ASSERT_EQ(sse.Status(), 200);
  // Opens and closes the file on each call, so the text has left the stream's buffer when the call
  // returns. Writing past the log object also means that the follower is not woken by it.
  auto append = [&](const std::string& text) {
    std::ofstream out(log->LogPath, std::ios::app | std::ios::binary);
    out << text;
  };
  // Returns early only on "done"; otherwise it listens for the whole wait. The 500 ms used below
  // span several 100 ms pings, long enough for a wrongly sent partial line to show up.
  auto lines_within = [&](std::chrono::milliseconds wait) {
    std::vector<std::string> texts;
    for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
      auto ev = sse.Next(50ms);
      if (ev && ev->name == "line") texts.push_back(nakku::DecodeJSON(ev->data).value()["text"].get<std::string>());
      if (ev && ev->name == "done") texts.push_back("<done>");
      if (!texts.empty() && texts.back() == "<done>") break;
    }
    return texts;
  };
  // The first line takes 8 bytes with its line feed, so the follower's offset stops at 8 and the
  // unfinished text is dropped from memory. The next pass reads again from byte 8 and sees the
  // second line whole.
  append("{\"a\":1}\n{\"b\":");
  EXPECT_EQ(lines_within(500ms), std::vector<std::string>{"{\"a\":1}"});
  // Longer than three read chunks of 65536 bytes, so the line has to be pieced together from
  // several reads before its line feed is found.
  const std::string long_line(200000, 'x');
  // Completes the held line with a carriage return and a line feed; the carriage return must not
  // appear in the text sent.
  append("2}\r\n" + long_line + "\n");
  // Closing the log makes the follower read the file a last time before it sends "done", so the
  // appended text arrives even if no ping came in between.
  jobs_.closeAndRemoveJobLog(e.ID);
  EXPECT_EQ(lines_within(5s), (std::vector<std::string>{"{\"b\":2}", long_line, "<done>"}));
}

// Covers three answers: an unknown job, a job whose log has not been created, and a recorded job
// whose file cannot be opened.
TEST_F(RestJobs, LogRouteRepliesWithoutALog) {
  Reply unknown = Admin("GET", "/v1/adm/jobs/nope/log");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(JSON(unknown).value("message", ""), "job not found");
  jobs::JobInfoObj waiting = jobs::NewJobInfo(jobs::JobTypeScript, "test");
  jobs_.SetJobInfo(waiting);
  Reply early = Admin("GET", "/v1/adm/jobs/" + waiting.ID + "/log");
  EXPECT_EQ(early.status, 202);
  EXPECT_EQ(JSON(early).value("type", ""), "success");
  EXPECT_EQ(JSON(early).value("message", ""), "log not yet available");
  // The log is created only to obtain a path in the right folder. With ".deleted" added, the path
  // names a file that was never made.
  jobs::JobLogPtr log = jobs_.createJobLog(waiting.ID);
  jobs_.closeAndRemoveJobLog(waiting.ID);
  cfg::JobRecord rec;
  // This job has a record but no entry in the table, so the route takes the path from the record
  // and fails only on opening the file.
  rec.JobID = "gone-job";
  rec.LogPath = log->LogPath + ".deleted";
  ASSERT_TRUE(cfg::SaveJobRecord(store(), rec));
  Reply missing = Admin("GET", "/v1/adm/jobs/gone-job/log");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(JSON(missing).value("message", ""), "log file not found");
}

// The script would sleep for 60 seconds, so reaching a final status within 10 shows that the halt
// interrupted the sleep and did not wait for it.
TEST_F(RestJobs, HaltThroughRESTEndsASleepingJobPromptly) {
  const std::string key = Key();
  Script("sleeper", "Sleep(60000); Log('woke')");
  const std::string id = PostJob(key, R"({"scriptName":"sleeper"})");
  // The job has to be running before the halt, otherwise the test would cover a job halted before
  // its script began.
  for (int i = 0; i < 3000 && jobs_.GetJobInfo(id)->Status != jobs::JobRunning; ++i)
    std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(100ms);  // into the Sleep
  const auto asked = std::chrono::steady_clock::now();
  Reply del = Admin("DELETE", "/v1/adm/jobs/" + id);
  EXPECT_EQ(del.status, 200) << del.body;
  jobs::JobInfoObj e = Finished(id);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(e.Status, jobs::JobHalted) << e.ErrorMsg;
  EXPECT_EQ(Record(id).Outcome, "halted");
  // A halt of a finished job answers the unchanged entry; an unknown one 404.
  Reply again = Admin("DELETE", "/v1/adm/jobs/" + id);
  EXPECT_EQ(again.status, 200);
  // 200 is the number sent for a halted job here, not an HTTP status; the second request must
  // leave it unchanged.
  EXPECT_EQ(JSON(again)["data"].value("status", 0), 200);
  EXPECT_EQ(Admin("DELETE", "/v1/adm/jobs/nope").status, 404);
  EXPECT_EQ(JSON(Admin("GET", "/v1/adm/jobs/nope")).value("message", ""), "job not found");
}

// Two servers in one process, on one store: each knows and halts only its own jobs.
TEST_F(RestJobs, TwoServersInOneProcessKeepTheirJobsApart) {
  JobsServer other;
  // This server has an empty local run token, as the test does not use that route on it.
  other.Start(store(), [] { return std::string(); });
  ASSERT_TRUE(other.hs);
  auto at_other = [&other](std::string method, const std::string& path, std::vector<std::string> headers,
                           std::string body = {}) {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return web::testing::Do({std::move(method), other.Url(path), std::move(headers), std::move(body), false});
  };
  // Keys and scripts live in the shared store, so one key and one script serve both servers; only
  // the tables of jobs are separate.
  const std::string key = Key();
  Script("sleeper", "Sleep(60000); Log('woke')");
  const std::string here = PostJob(key, R"({"scriptName":"sleeper"})");
  Reply posted = at_other("POST", "/v1/jobs", {"X-API-Key: " + key}, R"({"scriptName":"sleeper"})");
  ASSERT_EQ(posted.status, 201) << posted.body;
  const std::string there = JSON(posted)["data"].value("id", "");
  ASSERT_FALSE(there.empty());

  const std::vector<std::string> adm = {"Authorization: Bearer adm"};
  struct Case {
    std::string name;
    Reply reply;
  } unknown[] = {
      {"this server's job at the other", at_other("GET", "/v1/adm/jobs/" + here, adm)},
      {"the other's job here", Admin("GET", "/v1/adm/jobs/" + there)},
      {"a halt of this server's job at the other", at_other("DELETE", "/v1/adm/jobs/" + here, adm)},
      {"a halt of the other's job here", Admin("DELETE", "/v1/adm/jobs/" + there)},
  };
  // The replies were collected while both jobs were still sleeping, so a 404 here means that the
  // job is unknown to that server, not that it has ended.
  for (const Case& c : unknown) EXPECT_EQ(c.reply.status, 404) << c.name;
  auto ids = [](const Reply& list) {
    const nakku::Json body = JSON(list);
    std::vector<std::string> out;
    for (const auto& e : body["data"]) out.push_back(e.value("id", ""));
    return out;
  };
  // The whole list can be compared, since exactly one job was posted to the other server.
  EXPECT_EQ(ids(at_other("GET", "/v1/adm/jobs", adm)), std::vector<std::string>{there});
  const std::vector<std::string> listed_here = ids(Admin("GET", "/v1/adm/jobs"));
  EXPECT_NE(std::find(listed_here.begin(), listed_here.end(), here), listed_here.end());
  EXPECT_EQ(std::find(listed_here.begin(), listed_here.end(), there), listed_here.end());

  // A halt here ends this server's job; the other's sleeps on until its server stops.
  EXPECT_EQ(Admin("DELETE", "/v1/adm/jobs/" + here).status, 200);
  EXPECT_EQ(Finished(here).Status, jobs::JobHalted);
  // Any status below JobDone is unfinished, so this holds whether the other job is still waiting
  // or already running.
  EXPECT_LT(other.jobs.GetJobInfo(there)->Status, jobs::JobDone);
  other.Stop();
  // Needs no polling: Stop has halted the jobs and waited for the pool, and the table can still be
  // read after the server has stopped.
  EXPECT_EQ(other.jobs.GetJobInfo(there)->Status, jobs::JobHalted);
}

// Takes the checks in turn: a wrong token gets 401, a valid token with the setting off gets 403,
// and only then do the request's contents matter. An empty token on the server side ends the test
// with 503.
TEST_F(RestJobs, LocalRunChecksTokenSettingAndBody) {
  Script("ok", "Log('fine')");
  Script("boom", "throw new Error('bad thing')");
  auto local = [&](const std::string& token, const std::string& body) {
    return Send("POST", "/v1/localrun", body, {"X-Local-Token: " + token});
  };
  std::string near = token_;
  // The token is 64 times "a", so this one has the right length and differs only in its last
  // character; the one after it is a character short.
  near.back() = 'b';
  EXPECT_EQ(local(near, R"({"scriptName":"ok"})").status, 401);
  EXPECT_EQ(local(token_.substr(1), R"({"scriptName":"ok"})").status, 401);
  EXPECT_EQ(JSON(local("", "{}")).value("message", ""), "invalid token");
  // Taken after the token cases, to show that a run refused by the setting leaves no entry either.
  const size_t before = jobs_.AllJobInfos().size();
  Reply off = local(token_, R"({"scriptName":"ok"})");
  EXPECT_EQ(off.status, 403);
  EXPECT_EQ(JSON(off).value("message", ""), "the run command has been disabled by the administrator");
  EXPECT_EQ(jobs_.AllJobInfos().size(), before);

  cfg::SrvConfig conf = cfg::GetAtomicConfig(store());
  // The setting takes effect on the running server, and the cases below depend on it. In them a
  // script name wins over a file path, and an unknown name is refused with 404 while an unknown ID
  // is reported as a failed run.
  conf.AllowCLIRun = true;
  ASSERT_TRUE(cfg::SaveConfig(store(), conf));
  struct Case {
    std::string body;
    int code;
    std::string reply;
  } cases[] = {
      {"{", 400,
       "invalid request body: body must be valid JSON: parse error at line 1, column 2: syntax error while "
       "parsing object key - unexpected end of input; expected string literal"},
      {R"({"scriptName":["ok"]})", 400, R"(invalid request body: member "scriptName" must be a string)"},
      {"{}", 400, "filePath, scriptId, or scriptName is required"},
      {R"({"scriptName":"nope"})", 404, "script not found: nope"},
      {R"({"scriptName":"ok","filePath":"/nonexistent"})", 200, R"({"status":"done"})"},
      {R"({"scriptName":"boom"})", 500, R"({"status":"crashed","errorMsg":)"},
      {R"({"scriptId":"nope"})", 500, R"({"status":"failed","errorMsg":"script not found: )"},
      {R"({"filePath":"/nonexistent/x.skrivo"})", 500, R"({"status":"failed","errorMsg":"could not read script file: )"},
  };
  for (const auto& c : cases) {
    Reply r = local(token_, c.body);
    EXPECT_EQ(r.status, c.code) << c.body << " " << r.body;
    // Runs that took place answer with their outcome as plain status JSON, not in the usual
    // envelope. Only the start is compared, because the rest of an error text may vary.
    if (c.code == 200 || c.code == 500) {
      EXPECT_TRUE(r.body.starts_with(c.reply)) << r.body;
    } else {
      EXPECT_EQ(JSON(r).value("message", ""), c.reply) << c.body;
    }
  }
  // The server's lambda reads this same member, so from here on it has no token, and even an empty
  // one sent by the client does not match it.
  token_.clear();
  EXPECT_EQ(local("", "{}").status, 503);
}

TEST_F(RestJobs, GaugesAndSyntaxCheck) {
  // Counts against the table as it is (other tests of this process leave entries), then
  // with one more entry waiting for a slot and one that has taken its slot.
  auto counts = [this] {
    int queued = 0, running = 0;
    for (const auto& e : jobs_.AllJobInfos()) {
      // Each comparison adds 0 or 1. An admitted job has its slot already, so it counts as running
      // although its script may not have started.
      queued += e.Status == jobs::JobNew;
      running += e.Status == jobs::JobAdmitted || e.Status == jobs::JobRunning;
    }
    return std::pair{queued, running};
  };
  jobs::JobInfoObj waiting = jobs::NewJobInfo(jobs::JobTypeScript, "test");
  jobs_.SetJobInfo(waiting);
  jobs::JobInfoObj admitted = jobs::NewJobInfo(jobs::JobTypeScript, "test");
  // Both entries exist only in the table. No pool touches them, so their statuses cannot change
  // between the count and the request below.
  admitted.Status = jobs::JobAdmitted;
  jobs_.SetJobInfo(admitted);
  auto [queued, running] = counts();
  EXPECT_GE(queued, 1);
  EXPECT_GE(running, 1);
  Reply g = Admin("GET", "/v1/adm/gauges");
  ASSERT_EQ(g.status, 200);
  nakku::Json d = JSON(g)["data"];
  // The default of -1 makes a missing member fail, since both counts are at least 1.
  EXPECT_EQ(d.value("queued", -1), queued);
  EXPECT_EQ(d.value("running", -1), running);
  EXPECT_GT(d.value("memTotal", uint64_t{0}), 0u);
  EXPECT_GT(d.value("diskTotal", uint64_t{0}), 0u);
  // Only its presence is checked, because an idle machine may report zero.
  EXPECT_TRUE(d.contains("cpuPercent"));

  struct Case {
    std::string body;
    int code;
    std::string type, message;
  } cases[] = {
      {R"({"code":""})", 200, "success", "syntax OK"},
      {R"({"code":"let x = 1;"})", 200, "success", "syntax OK"},
      {R"({"code":"with (Math) { max(1, 2) }"})", 200, "error", ""},
      {R"({"code":"let x = ;"})", 200, "error", ""},
      {R"({"code":5})", 400, "error", ""},
  };
  // Code that does not compile still gets 200, with the verdict in the type; 400 is kept for a
  // body of the wrong shape, such as a number for the code.
  for (const auto& c : cases) {
    Reply r = Admin("POST", "/v1/adm/syntaxchecker", c.body);
    EXPECT_EQ(r.status, c.code) << c.body;
    EXPECT_EQ(JSON(r).value("type", ""), c.type) << c.body << r.body;
    if (c.message.empty()) {
      EXPECT_FALSE(JSON(r).value("message", "").empty()) << r.body;
    } else {
      EXPECT_EQ(JSON(r).value("message", ""), c.message);
    }
  }
}

TEST(LineEventData, EscapesTextAsJSON) {
  EXPECT_EQ(LineEventData(3, "a\"b\\c\td\x01"), R"({"line":3,"text":"a\"b\\c\td\u0001"})");
}

}  // namespace
}  // namespace movrit::server
