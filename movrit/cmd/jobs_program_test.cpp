// Jobs on a real "movrit serve": started with an API key, followed over the event stream,
// halted over REST, and run by "movrit run" through the service or alone.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "base/base64.h"
#include "base/testing/processes.h"
#include "base/testing/sse_client.h"
#include "movrit/cmd/program_test_util.h"
#include "nakku/json.h"

namespace movrit::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::web::testing::Reply;

nakku::Json JSON(const Reply& r) {
  auto j = nakku::DecodeJSON(r.body);
  return j ? *j : nakku::Json();
}
// The "data" object of a reply; an empty object when it has none.
nakku::Json Data(const Reply& r) {
  nakku::Json d = JSON(r);
  return d.is_object() && d["data"].is_object() ? d["data"] : nakku::Json::object();
}

class JobsProgram : public ServeProgram {
 protected:
  void SetUp() override {
    ServeProgram::SetUp();
    auto store = cfg::testing::OpenStore();
    ASSERT_TRUE(store);
    cfg::SrvConfig c = cfg::GetAtomicConfig(*store);
    c.AllowCLIRun = true;
    c.APIFileJobFolders = {data.path() + "/allowed"};
    ASSERT_TRUE(cfg::SaveConfig(*store, c));
    cfg::Admin a{.Username = "admin"};
    ASSERT_TRUE(a.SetPassword("admin-pass-1"));
    ASSERT_TRUE(cfg::SaveAdmin(*store, a));
    cfg::APIKey k{.Description = "robot", .Enabled = true};
    ASSERT_TRUE(cfg::SaveAPIKey(*store, k));
    key = k.ID;
    cfg::Script ticker{.Name = "ticker",
                       .Code = "for (let i = 0; i < 30; i++) { Log('line \"' + i + '\" ' + Params('who')); "
                               "Sleep(2); }"};
    ASSERT_TRUE(cfg::SaveScript(*store, ticker));
    cfg::Script sleeper{.Name = "sleeper", .Code = "Sleep(60000); Log('woke')"};
    ASSERT_TRUE(cfg::SaveScript(*store, sleeper));
    store.reset();
    fs::create_directories(data.path() + "/allowed");
  }

  Reply Send(std::string method, std::string_view path, std::string body, std::vector<std::string> headers) const {
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return server::web::testing::Do({std::move(method), Url(path), std::move(headers), std::move(body), false});
  }
  std::string SignIn() const {
    Reply r = server::web::testing::Get(Url("/login"),
                                        {"Authorization: Basic " + base::Base64StdEncode("admin:admin-pass-1")});
    EXPECT_EQ(r.status, 200) << r.body;
    return JSON(r).value("token", "");
  }
  std::string PostJob(const std::string& body) const {
    Reply r = Send("POST", "/v1/jobs", body, {"X-API-Key: " + key});
    EXPECT_EQ(r.status, 201) << r.body;
    return JSON(r)["data"].value("id", "");
  }
  nakku::Json Entry(const std::string& token, const std::string& id) const {
    return JSON(server::web::testing::Get(Url("/v1/adm/jobs/" + id), {"Authorization: Bearer " + token}))["data"];
  }
  nakku::Json WaitForStatus(const std::string& token, const std::string& id, int at_least) const {
    nakku::Json e;
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      e = Entry(token, id);
      if (e.is_object() && e.value("status", -1) >= at_least) break;
    }
    return e;
  }
  // The records the query finds, once it finds any (a record follows its job's final status).
  nakku::Json OpLog(const std::string& token, const std::string& query) const {
    nakku::Json data;
    for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(10ms)) {
      data = JSON(server::web::testing::Get(Url("/v1/adm/oplog?" + query), {"Authorization: Bearer " + token}))["data"];
      if (data.is_array() && !data.empty()) break;
    }
    return data.is_array() ? data : nakku::Json::array();
  }
  std::string WriteScript(const std::string& name, const std::string& code) const {
    const std::string path = data.path() + "/" + name;
    std::ofstream(path) << code;
    return path;
  }

  // The service with one slot and a stored script of that name (it logs "ran"), signed in
  // (token) with its slot taken by a sleeping job (busy).
  // With env, the service's environment has those entries too.
  Child ServeWithTheSlotTaken(const std::string& script, std::string& token, std::string& busy,
                              const std::vector<std::string>& env = {}) {
    auto store = cfg::testing::OpenStore();
    EXPECT_TRUE(store);
    cfg::SrvConfig c = cfg::GetAtomicConfig(*store);
    c.MaxConcurrentJobs = 1;
    EXPECT_TRUE(cfg::SaveConfig(*store, c));
    cfg::Script s{.Name = script, .Code = "Log('ran')"};
    EXPECT_TRUE(cfg::SaveScript(*store, s));
    store.reset();
    Child serve = ServeWith(env);
    EXPECT_TRUE(WaitUntilServing()) << serve.Output();
    token = SignIn();
    busy = PostJob(R"({"scriptName":"sleeper"})");
    EXPECT_EQ(WaitForStatus(token, busy, 2).value("status", -1), 2);
    return serve;
  }
  Child ServeWith(const std::vector<std::string>& env) {
    Child serve;
    serve.output_file = data.path() + "/serve.out";
    auto pid = base::testing::Spawn({MOVRIT_BINARY, "serve"}, serve.output_file, env);
    EXPECT_TRUE(pid) << pid.error().message();
    if (pid) serve.pid = *pid;
    return serve;
  }
  // The entries of script still waiting for a slot (status 0).
  int Waiting(const std::string& token, const std::string& script) const {
    int n = 0;
    const nakku::Json all = JSON(server::web::testing::Get(Url("/v1/adm/jobs"), {"Authorization: Bearer " + token}));
    for (const auto& e : all["data"]) n += e.value("scriptName", "") == script && e.value("status", -1) == 0;
    return n;
  }
  // n connections, each having sent a start of script, once all n wait for a slot.
  std::vector<int> WaitingStarts(const std::string& token, const std::string& script, int n) const {
    const std::string body = R"({"scriptName":")" + script + R"("})";
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      const int fd = SendRawJob(body);
      EXPECT_GE(fd, 0);
      if (fd >= 0) fds.push_back(fd);
    }
    for (auto end = Clock::now() + 30s; Waiting(token, script) < n && Clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Waiting(token, script), n);
    return fds;
  }
  // A connection that has sent POST /v1/jobs with the body by API key; -1 when it failed.
  int SendRawJob(const std::string& body) const {
    const int fd = server::web::testing::ConnectLoopback(port);
    if (fd < 0) return fd;
    const std::string request = "POST /v1/jobs HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // "movrit serve" with folder on a tmpfs of its own (size as mount takes it: "64m"), mounted
  // in a private mount namespace of the service alone, so that it is gone with the service and
  // the machine's mounts never change; what folder held is copied onto the tmpfs first. The
  // test sees the service's folder through Inside.
  Child ServeOnASmallFileSystem(const std::string& folder, const std::string& size) {
    EXPECT_EQ(MountsUnder(data.path()), "");
    const std::string seed = data.path() + "/seed";
    fs::remove_all(seed);
    fs::copy(folder, seed, fs::copy_options::recursive);
    const std::string script = "mount -t tmpfs -o size=" + size +
                               ",mode=0755 tmpfs \"$1\" && cp -a \"$3/.\" \"$1/\" && exec \"$2\" serve";
    Child serve;
    serve.output_file = data.path() + "/serve.out";
    serve.name = "movrit serve";
    serve.pid = ::fork();
    if (serve.pid == 0) {
      const int fd = ::open(serve.output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl("/usr/bin/unshare", "unshare", "-m", "--propagation", "private", "sh", "-c", script.c_str(),
              "sh", folder.c_str(), MOVRIT_BINARY, seed.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return serve;
  }
  // path as the service sees it, through its own root.
  static std::string Inside(const Child& serve, const std::string& path) {
    return "/proc/" + std::to_string(serve.pid) + "/root" + path;
  }
  // The lines of this process's mount table that name a folder under root.
  static std::string MountsUnder(const std::string& root) {
    std::ifstream in("/proc/self/mountinfo");
    std::string found;
    for (std::string line; std::getline(in, line);) {
      if (line.find(" " + root) != std::string::npos) found += line + "\n";
    }
    return found;
  }
  // Writes path until its file system is full.
  static void Fill(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    const std::string block(64 * 1024, 'f');
    for (size_t n = block.size(); n > 0;) {
      if (::write(fd, block.data(), n) <= 0) n /= 2;
    }
    ::close(fd);
  }

  std::string key;
};

TEST_F(JobsProgram, AJobByAPIKeyIsFollowedToItsEndHaltedJobsEndAndFilesOutsideTheFolderAreRefused) {
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string token = SignIn();
  ASSERT_FALSE(token.empty());

  // Follow a job from its start to "done": every line of its log once, in order.
  const std::string id = PostJob(R"({"scriptName":"ticker","params":{"who":"me"}})");
  std::vector<server::testing::SSEEvent> events;
  for (int attempt = 0; attempt < 1000 && events.empty(); ++attempt) {
    server::testing::SSEClient sse(port, "/v1/adm/jobs/" + id + "/log?token=" + token);
    if (sse.Status() == 200) {
      events = sse.UntilDone(30s);
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "done");
  nakku::Json records = OpLog(token, "scriptName=ticker");
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0].value("jobId", ""), id);
  EXPECT_EQ(records[0].value("outcome", ""), "done");
  EXPECT_EQ(records[0].value("triggeredBy", ""), "apikey:robot");
  std::ifstream in(records[0].value("logPath", ""));
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(events.size(), lines.size() + 1);
  int said = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    nakku::Json data = nakku::DecodeJSON(events[i].data).value();
    EXPECT_EQ(data["line"].get<size_t>(), i + 1);
    EXPECT_EQ(data["text"].get<std::string>(), lines[i]);
    if (lines[i].find("line \\\"" + std::to_string(said) + "\\\" me") != std::string::npos) ++said;
  }
  EXPECT_EQ(said, 30);  // the script's 30 lines, in their order

  // A job sleeping in Sleep(60000) and halted over REST ends at once as halted.
  const std::string sleeper = PostJob(R"({"scriptName":"sleeper"})");
  EXPECT_EQ(WaitForStatus(token, sleeper, 2).value("status", -1), 2);
  std::this_thread::sleep_for(200ms);
  const auto asked = Clock::now();
  Reply del = Send("DELETE", "/v1/adm/jobs/" + sleeper, "", {"Authorization: Bearer " + token});
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(WaitForStatus(token, sleeper, 100).value("status", -1), 200);
  EXPECT_LT(Clock::now() - asked, 10s);
  nakku::Json halted = OpLog(token, "outcome=halted");
  ASSERT_EQ(halted.size(), 1u);
  EXPECT_EQ(halted[0].value("jobId", ""), sleeper);

  // A script file for an API key: inside the allowed folder it runs; elsewhere it is refused.
  const std::string outside = WriteScript("outside.skrivo", "Log('outside')");
  Reply refused = Send("POST", "/v1/jobs", R"({"filePath":")" + outside + R"("})", {"X-API-Key: " + key});
  EXPECT_EQ(refused.status, 403) << refused.body;
  const std::string inside = WriteScript("allowed/inside.skrivo", "Log('inside')");
  EXPECT_EQ(WaitForStatus(token, PostJob(R"({"filePath":")" + inside + R"("})"), 100).value("status", -1), 100);

  ::kill(serve.pid, SIGTERM);
  EXPECT_EQ(serve.Wait(35s), 0) << serve.Output();
}

// A script busy in a loop never looks at its halt signal: a halt over REST still ends it as
// halted, and so does the service's stop, long before the stop's wait for jobs runs out.
TEST_F(JobsProgram, AHaltAndTheServicesStopEndABusyLoop) {
  auto store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  cfg::Script spinner{.Name = "spinner", .Code = "Log('spinning'); while (true) {}"};
  ASSERT_TRUE(cfg::SaveScript(*store, spinner));
  store.reset();
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string token = SignIn();
  ASSERT_FALSE(token.empty());

  const std::string halted = PostJob(R"({"scriptName":"spinner"})");
  EXPECT_EQ(WaitForStatus(token, halted, 2).value("status", -1), 2);
  std::this_thread::sleep_for(200ms);  // into the loop
  Reply del = Send("DELETE", "/v1/adm/jobs/" + halted, "", {"Authorization: Bearer " + token});
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(WaitForStatus(token, halted, 100).value("status", -1), 200);
  nakku::Json records = OpLog(token, "outcome=halted");
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0].value("jobId", ""), halted);

  // The stop halts the running job and ends once it has; it waits up to 25 s for jobs.
  const std::string stopped = PostJob(R"({"scriptName":"spinner"})");
  EXPECT_EQ(WaitForStatus(token, stopped, 2).value("status", -1), 2);
  std::this_thread::sleep_for(200ms);
  ::kill(serve.pid, SIGTERM);
  EXPECT_EQ(serve.Wait(15s), 0) << serve.Output();
  store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  auto record = cfg::GetJobRecordByJobID(*store, stopped);
  store.reset();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Outcome, "halted");
}

// Resident memory of a process, in MiB.
long ResidentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

TEST_F(JobsProgram, AScriptPastItsMemoryBudgetCrashesAloneAndItsMemoryIsGivenBack) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "without jemalloc only the interpreter's heap limit bounds a run";
#endif
  auto store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  // The buffers are written to, so that they are resident and not only reserved.
  cfg::Script hog{.Name = "hog",
                  .Code = "let a = []; while (true) { const b = new ArrayBuffer(64 << 20); "
                          "new Uint8Array(b).fill(7); a.push(b); }"};
  ASSERT_TRUE(cfg::SaveScript(*store, hog));
  cfg::Script bare{.Name = "bare", .Code = "let a = []; while (true) a.push(new ArrayBuffer(64 << 20));"};
  ASSERT_TRUE(cfg::SaveScript(*store, bare));
  store.reset();
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string token = SignIn();
  ASSERT_FALSE(token.empty());
  const long before = ResidentMiB(serve.pid);

  for (const char* name : {"hog", "bare"}) {
    SCOPED_TRACE(name);
    const auto start = Clock::now();
    const std::string id = PostJob(std::string(R"({"scriptName":")") + name + R"("})");
    long peak = 0;
    nakku::Json e;
    for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      peak = std::max(peak, ResidentMiB(serve.pid));
      e = Entry(token, id);
      if (e.is_object() && e.value("status", -1) >= 100) break;
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(e.value("status", -1), 201) << e.dump();
    EXPECT_NE(e.value("errorMsg", "").find("out of memory: the script used more than"), std::string::npos) << e.dump();
    // The service goes on serving: a sign-in and a job that runs to its end.
    EXPECT_FALSE(SignIn().empty());
    std::this_thread::sleep_for(300ms);
    const long after = ResidentMiB(serve.pid);
    std::cout << name << ": resident " << before << " MiB before, " << peak << " MiB at most, " << after
              << " MiB after; crashed after " << took.count() << " ms\n";
    EXPECT_LT(after, before + 128) << "peak " << peak << " MiB";
  }
  const std::string next = PostJob(R"({"scriptName":"ticker","params":{"who":"me"}})");
  EXPECT_EQ(WaitForStatus(token, next, 100).value("status", -1), 100);
  EXPECT_EQ(serve.Output().find("Sanitizer"), std::string::npos);
}

// As many memory-eating jobs as may run at once, in a service given less memory than their
// budgets add up to: together they stay within what the service may use, each ends out of
// memory, the service answers throughout, and the memory is given back.
TEST_F(JobsProgram, JobsTogetherStayWithinTheServiceMemory) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "without jemalloc only the interpreter's heap limit bounds a run";
#endif
  constexpr int kJobs = 4;
  constexpr long kLimitMiB = 1024;  // each job's own budget is 1 GiB (less on a small machine)
  auto store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  cfg::SrvConfig c = cfg::GetAtomicConfig(*store);
  c.MaxConcurrentJobs = kJobs;
  ASSERT_TRUE(cfg::SaveConfig(*store, c));
  cfg::Script eat{.Name = "eat",
                  .Code = "let a = []; while (true) { let b = new Uint8Array(64 << 20); b.fill(1); a.push(b); }"};
  ASSERT_TRUE(cfg::SaveScript(*store, eat));
  store.reset();
  ::setenv("MOVRIT_MEMORY_LIMIT", (std::to_string(kLimitMiB) + "MiB").c_str(), 1);
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ::unsetenv("MOVRIT_MEMORY_LIMIT");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string token = SignIn();
  ASSERT_FALSE(token.empty());
  const long before = ResidentMiB(serve.pid);

  std::vector<std::string> ids;
  for (int i = 0; i < kJobs; ++i) ids.push_back(PostJob(R"({"scriptName":"eat"})"));
  long peak = 0;
  int answered = 0;
  std::vector<nakku::Json> entries(kJobs);
  for (auto end = Clock::now() + 120s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    peak = std::max(peak, ResidentMiB(serve.pid));
    // A normal client, answered while the jobs eat.
    if (Reply r = server::web::testing::Get(Url("/v1/adm/jobs"), {"Authorization: Bearer " + token}); r.status == 200)
      ++answered;
    int ended = 0;
    for (int i = 0; i < kJobs; ++i) {
      entries[i] = Entry(token, ids[i]);
      if (entries[i].is_object() && entries[i].value("status", -1) >= 100) ++ended;
    }
    if (ended == kJobs) break;
  }
  for (const nakku::Json& e : entries) {
    EXPECT_EQ(e.value("status", -1), 201) << e.dump();
    // Past its own budget, or refused for the budget the scripts share (which names both figures).
    const std::string why = e.value("errorMsg", "");
    EXPECT_TRUE(why.find("out of memory: the script used more than") != std::string::npos ||
                why.find("out of memory: the scripts running together use more than the shared budget of") !=
                    std::string::npos)
        << e.dump();
  }
  EXPECT_GT(answered, 0);
  EXPECT_LT(peak, kLimitMiB) << "resident " << before << " MiB before";
  EXPECT_FALSE(SignIn().empty());
  const std::string next = PostJob(R"({"scriptName":"ticker","params":{"who":"me"}})");
  EXPECT_EQ(WaitForStatus(token, next, 100).value("status", -1), 100);
  const long after = ResidentMiB(serve.pid);
  std::cout << "resident " << before << " MiB before, " << peak << " MiB at most, " << after << " MiB after\n";
  EXPECT_LT(after, before + 128) << "peak " << peak << " MiB";
  EXPECT_EQ(serve.Output().find("Sanitizer"), std::string::npos);
}

TEST_F(JobsProgram, AServiceWithAMemoryLimitThatIsNotASizeDoesNotStart) {
  ::setenv("MOVRIT_MEMORY_LIMIT", "2 gigs", 1);
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ::unsetenv("MOVRIT_MEMORY_LIMIT");
  EXPECT_NE(serve.Wait(60s), 0);
  EXPECT_NE(serve.Output().find("MOVRIT_MEMORY_LIMIT: not a size such as \"2GiB\" or \"1536MiB\": \"2 gigs\""),
            std::string::npos)
      << serve.Output();
}

// An operation log longer than the database's hard limit of 10,000 records still lists the
// newest records first, page by page; a skip of the hard limit or more is refused.
TEST_F(JobsProgram, TheOperationLogListsTheNewestRecordsPastTheHardLimit) {
  constexpr int kRecords = 10'050;
  constexpr int64_t kT0 = 1'700'000'000;
  {
    auto store = cfg::testing::OpenStore();
    ASSERT_TRUE(store);
    for (int from = 0; from < kRecords; from += 1000) {
      std::vector<cfg::JobRecord> records;
      for (int i = from; i < std::min(kRecords, from + 1000); ++i) {
        // Stored in the order they started, so the oldest come first in the store's own order.
        records.push_back(cfg::JobRecord{.ID = fmt::format("r{:05d}", i),
                                         .JobID = fmt::format("job{:05d}", i),
                                         .Type = "SCRIPT",
                                         .ScriptName = "ticker",
                                         .Outcome = "done",
                                         .TriggeredBy = "cli",
                                         .StartedAt = kT0 + i,
                                         .FinishedAt = kT0 + i + 1});
      }
      for (const auto& st : cfg::SaveJobRecords(*store, records)) ASSERT_TRUE(st);
    }
  }
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string token = SignIn();
  auto jobIds = [&](const std::string& query) {
    Reply r = server::web::testing::Get(Url("/v1/adm/oplog?" + query), {"Authorization: Bearer " + token});
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> ids;
    const nakku::Json body = JSON(r);
    for (const auto& rec : body["data"]) ids.push_back(rec.value("jobId", ""));
    return ids;
  };
  EXPECT_EQ(jobIds("limit=3"), (std::vector<std::string>{"job10049", "job10048", "job10047"}));
  EXPECT_EQ(jobIds("skip=5&limit=2"), (std::vector<std::string>{"job10044", "job10043"}));
  EXPECT_EQ(jobIds("from=" + std::to_string(kT0 + 10) + "&limit=1"), (std::vector<std::string>{"job10049"}));
  const std::vector<std::string> page = jobIds("skip=9000&limit=1000");
  ASSERT_EQ(page.size(), 1000u);
  EXPECT_EQ(page.front(), "job01049");
  EXPECT_EQ(page.back(), "job00050");
  Reply beyond =
      server::web::testing::Get(Url("/v1/adm/oplog?skip=10000&limit=3"), {"Authorization: Bearer " + token});
  EXPECT_EQ(beyond.status, 500) << beyond.body;
  EXPECT_EQ(JSON(beyond).value("message", ""), "failed to query job history") << beyond.body;
  ::kill(serve.pid, SIGTERM);
  EXPECT_EQ(serve.Wait(60s), 0) << serve.Output();
}

TEST_F(JobsProgram, RunDelegatesToTheServiceAndRunsAloneWhenItIsDown) {
  const std::string ok = WriteScript("ok.skrivo", "Log('from run ' + Params('a'))");
  const std::string boom = WriteScript("boom.skrivo", "throw new Error('it broke')");
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string token = SignIn();

  Child run = Child::Start({"run", "--file", ok, "--params", R"({"a":"1"})"}, data.path() + "/run.out");
  EXPECT_EQ(run.Wait(60s), 0) << run.Output();
  nakku::Json delegated = OpLog(token, "outcome=done");
  ASSERT_EQ(delegated.size(), 1u) << delegated.dump();
  EXPECT_EQ(delegated[0].value("triggeredBy", ""), "local-cli");
  EXPECT_EQ(delegated[0].value("filePath", ""), ok);

  Child crash = Child::Start({"run", "--file", boom}, data.path() + "/crash.out");
  EXPECT_EQ(crash.Wait(60s), 1);
  EXPECT_NE(crash.Output().find(R"("status":"crashed")"), std::string::npos) << crash.Output();
  EXPECT_NE(crash.Output().find("it broke"), std::string::npos) << crash.Output();

  // start follows the service on this machine: plain HTTP here.
  std::ofstream(data.path() + "/key") << key << "\n";
  Child start = Child::Start({"start", "--apikey-file", data.path() + "/key", "--scriptname", "ticker", "--host",
                              "127.0.0.1:" + std::to_string(port)},
                             data.path() + "/start.out");
  EXPECT_EQ(start.Wait(60s), 0) << start.Output();
  EXPECT_NE(start.Output().find(R"("status":)"), std::string::npos) << start.Output();

  ::kill(serve.pid, SIGTERM);
  ASSERT_EQ(serve.Wait(35s), 0) << serve.Output();

  // With the service down, run opens the store and runs the script itself.
  Child alone = Child::Start({"run", "--file", ok, "--params", R"({"a":"2"})"}, data.path() + "/alone.out");
  EXPECT_EQ(alone.Wait(60s), 0) << alone.Output();
  Child alone_crash = Child::Start({"run", "--file", boom}, data.path() + "/alone-crash.out");
  EXPECT_EQ(alone_crash.Wait(60s), 1);
  EXPECT_NE(alone_crash.Output().find("it broke"), std::string::npos) << alone_crash.Output();
  auto store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  auto records = cfg::QueryJobRecords(*store, 0, 0, "", "", "", 100, 0);
  store.reset();
  ASSERT_TRUE(records);
  int by_cli = 0;
  for (const auto& r : *records) by_cli += r.TriggeredBy == "cli" ? 1 : 0;
  EXPECT_EQ(by_cli, 2);
}

// A relative --file names a file of the caller's folder, not of the service's.
TEST_F(JobsProgram, RunWithARelativeFileRunsTheCallersFile) {
  fs::create_directories(data.path() + "/here");
  WriteScript("here/rel.skrivo", "Log('relative')");
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string token = SignIn();

  Child run = Child::Start({"run", "--file", "rel.skrivo"}, data.path() + "/run.out", data.path() + "/here");
  EXPECT_EQ(run.Wait(60s), 0) << run.Output();
  nakku::Json records = OpLog(token, "outcome=done");
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0].value("filePath", ""), (fs::canonical(data.path() + "/here") / "rel.skrivo").string());
  EXPECT_EQ(records[0].value("triggeredBy", ""), "local-cli");
  ::kill(serve.pid, SIGTERM);
  EXPECT_EQ(serve.Wait(35s), 0) << serve.Output();
}

// With every slot taken, a job whose client goes away while its request waits for a slot is
// marked failed; it never runs, not even once a slot frees, and leaves no record.
TEST_F(JobsProgram, AJobWhoseClientLeftWhileItWaitedForASlotNeverRuns) {
  std::string token, busy;
  Child serve = ServeWithTheSlotTaken("never", token, busy);
  ASSERT_FALSE(HasFailure()) << serve.Output();

  const int fd = SendRawJob(R"({"scriptName":"never"})");
  ASSERT_GE(fd, 0);
  std::string dropped;  // listed with status 0 while its request waits
  for (auto end = Clock::now() + 30s; dropped.empty() && Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    const nakku::Json all = JSON(server::web::testing::Get(Url("/v1/adm/jobs"), {"Authorization: Bearer " + token}));
    for (const auto& e : all["data"]) {
      if (e.value("scriptName", "") == "never") dropped = e.value("id", "");
    }
  }
  ASSERT_FALSE(dropped.empty());
  EXPECT_EQ(Entry(token, dropped).value("status", -1), 0);
  ::close(fd);
  EXPECT_EQ(WaitForStatus(token, dropped, 202).value("status", -1), 202);

  // The slot frees and the next job runs in it; the dropped one stays as it was.
  Reply del = Send("DELETE", "/v1/adm/jobs/" + busy, "", {"Authorization: Bearer " + token});
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(WaitForStatus(token, busy, 100).value("status", -1), 200);
  const std::string next = PostJob(R"({"scriptName":"ticker"})");
  EXPECT_EQ(WaitForStatus(token, next, 100).value("status", -1), 100);
  nakku::Json e = Entry(token, dropped);
  EXPECT_EQ(e.value("status", -1), 202) << e.dump();
  EXPECT_FALSE(e.contains("finishedAt")) << e.dump();
  ::kill(serve.pid, SIGTERM);
  ASSERT_EQ(serve.Wait(35s), 0) << serve.Output();

  auto store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  EXPECT_FALSE(cfg::GetJobRecordByJobID(*store, dropped));
  EXPECT_TRUE(cfg::GetJobRecordByJobID(*store, next));
  store.reset();
  for (const auto& f : fs::recursive_directory_iterator(cfg::GetLogFolder())) {
    EXPECT_EQ(f.path().filename().string().find(dropped), std::string::npos) << f.path();  // no job log
  }
}

// Jobs waiting for a slot are bounded (four per slot, at least 16): beyond that a start is
// refused at once with 503 and Retry-After, and nothing of it runs; a slot that frees takes
// the next start again.
TEST_F(JobsProgram, StartsBeyondTheBoundedWaitAreRefusedWithRetryAfter) {
  std::string token, busy;
  Child serve = ServeWithTheSlotTaken("waiter", token, busy);
  ASSERT_FALSE(HasFailure()) << serve.Output();

  constexpr int kBound = 16;
  const std::string body = R"({"scriptName":"waiter"})";
  std::vector<int> waiting = WaitingStarts(token, "waiter", kBound);
  ASSERT_FALSE(HasFailure());
  auto waiters = [&] { return Waiting(token, "waiter"); };

  Reply refused = Send("POST", "/v1/jobs", body, {"X-API-Key: " + key});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.headers["retry-after"], "1");
  EXPECT_EQ(JSON(refused).value("message", ""), "too many jobs are waiting for a slot");
  EXPECT_EQ(waiters(), kBound);

  // The waiting clients leave; the busy job's slot frees and the next start runs in it.
  for (int fd : waiting) ::close(fd);
  for (auto end = Clock::now() + 30s; waiters() > 0 && Clock::now() < end;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiters(), 0);
  Reply del = Send("DELETE", "/v1/adm/jobs/" + busy, "", {"Authorization: Bearer " + token});
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(WaitForStatus(token, busy, 100).value("status", -1), 200);
  EXPECT_EQ(WaitForStatus(token, PostJob(body), 100).value("status", -1), 100);
  ::kill(serve.pid, SIGTERM);
  ASSERT_EQ(serve.Wait(35s), 0) << serve.Output();
}

// The bound of the wait follows MOVRIT_MAX_WAITING_JOBS; a value that is not a count ends the
// start.
TEST_F(JobsProgram, TheWaitBoundFollowsItsSetting) {
  for (const char* bad : {"0", "many", "-3", "2000000"}) {
    Child serve = ServeWith({std::string("MOVRIT_MAX_WAITING_JOBS=") + bad});
    EXPECT_EQ(serve.Wait(30s), 1) << bad << ": " << serve.Output();
    EXPECT_NE(serve.Output().find("MOVRIT_MAX_WAITING_JOBS: not a count from 1 to 1000000"), std::string::npos)
        << serve.Output();
  }
  std::string token, busy;
  Child serve = ServeWithTheSlotTaken("bounded", token, busy, {"MOVRIT_MAX_WAITING_JOBS=2"});
  ASSERT_FALSE(HasFailure()) << serve.Output();
  std::vector<int> waiting = WaitingStarts(token, "bounded", 2);
  ASSERT_FALSE(HasFailure());
  Reply refused = Send("POST", "/v1/jobs", R"({"scriptName":"bounded"})", {"X-API-Key: " + key});
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.headers["retry-after"], "1");
  for (int fd : waiting) ::close(fd);
  ::kill(serve.pid, SIGTERM);
  ASSERT_EQ(serve.Wait(35s), 0) << serve.Output();
}

// Starts waiting for a slot hold no thread of the service: each is answered 201 once a slot
// frees, and its job runs to its end.
TEST_F(JobsProgram, QueuedStartsHoldNoThreadAndAreAnsweredWhenSlotsFree) {
  std::string token, busy;
  Child serve = ServeWithTheSlotTaken("queued", token, busy);
  ASSERT_FALSE(HasFailure()) << serve.Output();
  auto threads = [&] {
    std::ifstream in("/proc/" + std::to_string(serve.pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    }
    return -1;
  };
  const int before = threads();

  constexpr int kQueued = 16;
  std::vector<int> waiting = WaitingStarts(token, "queued", kQueued);
  ASSERT_FALSE(HasFailure());
  // The interpreter may start a helper or two on its first use by an event loop; a thread
  // per waiting start would be 16 more.
  EXPECT_LT(threads() - before, kQueued / 2) << "threads before the queued starts: " << before;

  Reply del = Send("DELETE", "/v1/adm/jobs/" + busy, "", {"Authorization: Bearer " + token});
  EXPECT_EQ(del.status, 200) << del.body;
  for (int i = 0; i < kQueued; ++i) {
    std::string reply;
    for (auto end = Clock::now() + 30s; reply.find("}}") == std::string::npos && Clock::now() < end;) {
      pollfd p{.fd = waiting[i], .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(waiting[i], buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
    ::close(waiting[i]);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 201")) << i << ": " << reply;
    const std::string id = JSON(Reply{.body = reply.substr(reply.find("\r\n\r\n") + 4)})["data"].value("id", "");
    ASSERT_FALSE(id.empty()) << reply;
    EXPECT_EQ(WaitForStatus(token, id, 100).value("status", -1), 100) << id;
  }
  ::kill(serve.pid, SIGTERM);
  ASSERT_EQ(serve.Wait(35s), 0) << serve.Output();
}

// With one slot, a start held behind a running job is answered only once that job no longer
// shows as running: its final status is shown first (after its log was made durable). Each
// start here waits for the one before it, many times over.
TEST_F(JobsProgram, WithOneSlotAStartIsAdmittedOnlyOnceTheJobBeforeItShowsItsEnd) {
  auto store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  cfg::SrvConfig c = cfg::GetAtomicConfig(*store);
  c.MaxConcurrentJobs = 1;
  ASSERT_TRUE(cfg::SaveConfig(*store, c));
  cfg::Script brief{.Name = "brief", .Code = "Log('start'); Sleep(3); Log('end')"};
  ASSERT_TRUE(cfg::SaveScript(*store, brief));
  store.reset();
  Child serve = ServeWith({});
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string token = SignIn();

  constexpr int kRounds = 60;
  std::string before = PostJob(R"({"scriptName":"brief"})");
  ASSERT_FALSE(before.empty());
  int early = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string next = PostJob(R"({"scriptName":"brief"})");  // answered once admitted
    ASSERT_FALSE(next.empty());
    const int status = Entry(token, before).value("status", -1);
    if (status < 100) {
      ++early;
      ADD_FAILURE() << "round " << i << ": the job before shows status " << status << " after the next one was admitted";
    }
    before = next;
  }
  EXPECT_EQ(early, 0);
  EXPECT_EQ(WaitForStatus(token, before, 100).value("status", -1), 100);
  ::kill(serve.pid, SIGTERM);
  ASSERT_EQ(serve.Wait(35s), 0) << serve.Output();
}

// A run the run command handed to the service ends when the command ends (its connection
// closes); the runner records it as it records any interrupted run.
TEST_F(JobsProgram, EndingTheRunCommandEndsItsRunInTheService) {
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string token = SignIn();
  Child run = Child::Start({"run", "--scriptname", "sleeper"}, data.path() + "/run.out");
  std::string id;
  for (auto end = Clock::now() + 30s; id.empty() && Clock::now() < end; std::this_thread::sleep_for(10ms)) {
    const nakku::Json all = JSON(server::web::testing::Get(Url("/v1/adm/jobs"), {"Authorization: Bearer " + token}));
    for (const auto& e : all["data"]) {
      if (e.value("triggeredBy", "") == "local-cli" && e.value("status", -1) == 2) id = e.value("id", "");
    }
  }
  ASSERT_FALSE(id.empty()) << run.Output();
  std::this_thread::sleep_for(200ms);  // into the Sleep
  ASSERT_EQ(::kill(run.pid, SIGKILL), 0);
  EXPECT_EQ(run.Wait(10s), 128 + SIGKILL);
  const auto gone = Clock::now();
  nakku::Json e = WaitForStatus(token, id, 100);
  EXPECT_LT(Clock::now() - gone, 10s);
  EXPECT_EQ(e.value("status", -1), 201) << e.dump();
  EXPECT_NE(e.value("errorMsg", ""), "") << e.dump();  // the engine's words for an interrupted run
  nakku::Json records = OpLog(token, "scriptName=sleeper");
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_EQ(records[0].value("jobId", ""), id);
  EXPECT_EQ(records[0].value("outcome", ""), "crashed");
  EXPECT_EQ(records[0].value("triggeredBy", ""), "local-cli");
  ::kill(serve.pid, SIGTERM);
  EXPECT_EQ(serve.Wait(35s), 0) << serve.Output();
}

// A client that leaves a live log stream ends the stream at once: its request is logged when it
// closed, with the time it stayed open, long before the first keep-alive ping could fail.
TEST_F(JobsProgram, AClientLeavingALiveLogStreamEndsItAtOnce) {
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string token = SignIn();
  const std::string id = PostJob(R"({"scriptName":"sleeper"})");
  EXPECT_EQ(WaitForStatus(token, id, 2).value("status", -1), 2);
  {
    server::testing::SSEClient sse(port, "/v1/adm/jobs/" + id + "/log?token=" + token);
    ASSERT_EQ(sse.Status(), 200);
    auto first = sse.Next(30s);  // the job's "job started" line
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "line");
  }  // the client leaves while the job sleeps

  const std::string log_path = cfg::GetLogFolder() + "/tarvoline-movrit.jsonl";
  nakku::Json entry;
  for (auto end = Clock::now() + 60s; entry.is_null() && Clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    std::ifstream in(log_path);
    for (std::string l; std::getline(in, l);) {
      auto j = nakku::DecodeJSON(l);
      if (j && j->value("path", "") == "/v1/adm/jobs/" + id + "/log") entry = *j;
    }
  }
  ASSERT_TRUE(entry.is_object()) << "the stream's request was never logged";
  EXPECT_EQ(entry.value("statusCode", 0), 200);
  // Well before the first keep-alive ping (15 s), whose failed write ended such a stream before.
  EXPECT_LT(entry.value("latencySec", 99.0), 7.5) << entry.dump();

  Reply del = Send("DELETE", "/v1/adm/jobs/" + id, "", {"Authorization: Bearer " + token});
  EXPECT_EQ(del.status, 200) << del.body;
  ::kill(serve.pid, SIGTERM);
  EXPECT_EQ(serve.Wait(35s), 0) << serve.Output();
}

// The job logs' folder on a small file system of its own (a tmpfs in the service's private
// mount namespace, gone with the service): while it is full a job ends "crashed" with the
// reason, never "done" with an empty log; once space is back jobs end "done" again.
TEST_F(JobsProgram, AJobWhoseLogFindsTheDiskFullIsNotDone) {
  const std::string jobs = cfg::GetLogFolder() + "/jobs";
  fs::create_directories(jobs);
  Child serve = ServeOnASmallFileSystem(jobs, "256k");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string token = SignIn();
  ASSERT_FALSE(token.empty());
  const std::string filler = Inside(serve, jobs + "/filler");
  Fill(filler);
  ASSERT_TRUE(fs::exists(filler));
  EXPECT_FALSE(fs::exists(jobs + "/filler")) << "the tmpfs is not private to the service";

  nakku::Json full = WaitForStatus(token, PostJob(R"({"scriptName":"ticker","params":{"who":"me"}})"), 100);
  EXPECT_EQ(full.value("status", -1), 201) << full.dump();
  EXPECT_NE(full.value("errorMsg", "").find("the job log could not be written: "), std::string::npos)
      << full.dump();
  nakku::Json records = OpLog(token, "outcome=crashed");
  ASSERT_EQ(records.size(), 1u) << records.dump();
  EXPECT_NE(records[0].value("errorMsg", "").find("No space left on device"), std::string::npos)
      << records.dump();

  fs::remove(filler);
  nakku::Json freed = WaitForStatus(token, PostJob(R"({"scriptName":"ticker","params":{"who":"me"}})"), 100);
  EXPECT_EQ(freed.value("status", -1), 100) << freed.dump();
  ::kill(serve.pid, SIGTERM);
  EXPECT_EQ(serve.Wait(35s), 0) << serve.Output();
  EXPECT_EQ(MountsUnder(data.path()), "") << "left mounted";
}

// The full-disk and failing-disk mixes: four jobs that log, started one after the other by
// API key, and an administrator who signs in every 100 ms, saves the settings every fifth time
// and a new script every seventh, while the test moves the disk through its steps. Each
// answer is counted under the step it began and ended in ("between" when the step changed
// meanwhile).
struct MixTally {
  explicit MixTally(std::vector<std::string> steps) : names(std::move(steps)) {}
  struct Job {
    std::string id;
    int started, ended;  // steps
    int status;
  };
  const std::vector<std::string> names;  // of the steps, by number
  std::mutex mu;
  std::map<std::string, int> answers;         // "<step> <request> <status>" -> count
  std::map<std::string, std::string> bodies;  // the first body of each
  std::vector<std::string> faults;            // a request with no answer, a job that never ended
  std::vector<Job> jobs;
  std::vector<std::string> saved;  // the scripts whose save was answered 201
  // The jwtLifeMinutes of each settings write in order, and how many of them were answered
  // 200 up to the last one that was.
  std::vector<int> settings_sent;
  size_t settings_acked = 0;

  void Answer(int started, int ended, const std::string& request, const Reply& r) {
    const std::string step = started == ended ? names[started] : "between";
    const std::string k = step + " " + request + " " + std::to_string(r.status);
    std::lock_guard lock(mu);
    if (++answers[k] == 1) bodies[k] = r.body.substr(0, 300);
    if (r.status == 0) faults.push_back(request + " (" + step + "): no answer: " + r.error);
  }
  int Count(const std::string& step, const std::string& request, long status) {
    std::lock_guard lock(mu);
    auto it = answers.find(step + " " + request + " " + std::to_string(status));
    return it == answers.end() ? 0 : it->second;
  }
  // The answers to request in step other than the statuses allowed, with a body of each.
  std::string Others(const std::string& step, const std::string& request, std::set<long> allowed) {
    std::lock_guard lock(mu);
    std::string others;
    const std::string head = step + " " + request + " ";
    for (const auto& [k, n] : answers) {
      if (k.starts_with(head) && !allowed.contains(std::stol(k.substr(head.size())))) {
        others += k + " x" + std::to_string(n) + " (" + bodies[k] + "); ";
      }
    }
    return others;
  }
  std::string Dump() {
    std::lock_guard lock(mu);
    std::string out;
    for (const auto& [k, n] : answers) {
      out += k + " x" + std::to_string(n);
      if (!k.ends_with(" 200") && !k.ends_with(" 201")) out += ": " + bodies[k];
      out += "\n";
    }
    return out;
  }
};

class DiskMix : public JobsProgram {
 protected:
  void SetUp() override {
    JobsProgram::SetUp();
    auto store = cfg::testing::OpenStore();
    ASSERT_TRUE(store);
    cfg::Script logger{.Name = "logger",
                       .Code =
                           "for (let i = 0; i < 150; i++) { Log('line ' + i + ' ' + 'x'.repeat(200)); "
                           "Sleep(10); }"};
    ASSERT_TRUE(cfg::SaveScript(*store, logger));
  }

  // Signs in and starts the clients; they stop when stop is set (and the threads are joined).
  void StartMix(MixTally& tally, const std::atomic<int>& step, const std::atomic<bool>& stop,
                std::vector<std::jthread>& clients) {
    token = SignIn();
    ASSERT_FALSE(token.empty());
    admin = {"Authorization: Bearer " + token};
    settings = Data(server::web::testing::Get(Url("/v1/adm/config"), admin)).dump();
    ASSERT_NE(settings, "{}");
    for (int t = 0; t < 4; ++t) {
      clients.emplace_back([&] {
        while (!stop) {
          const int started = step;
          Reply r = Send("POST", "/v1/jobs", R"({"scriptName":"logger"})", {"X-API-Key: " + key});
          tally.Answer(started, step, "start", r);
          const std::string id = Data(r).value("id", "");
          if (r.status != 201 || id.empty()) {
            std::this_thread::sleep_for(100ms);
            continue;
          }
          int status = -1;
          const auto end = Clock::now() + 120s;
          for (; status < 100 && !stop && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
            const int asked = step;
            Reply e = server::web::testing::Get(Url("/v1/adm/jobs/" + id), admin);
            tally.Answer(asked, step, "job", e);
            status = Data(e).value("status", -1);
          }
          std::lock_guard lock(tally.mu);
          if (status < 100 && Clock::now() >= end)
            tally.faults.push_back("job " + id + " did not end within 120 s");
          tally.jobs.push_back({id, started, step, status});
        }
      });
    }
    clients.emplace_back([&] {
      for (int i = 0; !stop; ++i, std::this_thread::sleep_for(100ms)) {
        auto ask = [&](const std::string& what, const auto& request) {
          const int started = step;
          Reply r = request();
          tally.Answer(started, step, what, r);
          return r;
        };
        ask("sign-in", [&] {
          return server::web::testing::Get(
              Url("/login"), {"Authorization: Basic " + base::Base64StdEncode("admin:admin-pass-1")});
        });
        if (i % 5 == 0) {
          // Each write its own value, so that the one kept after a cut tells which it was.
          nakku::Json body = nakku::DecodeJSON(settings).value();
          body["jwtLifeMinutes"] = 1 + i % cfg::kMaxJWTLifeMinutes;
          {
            std::lock_guard lock(tally.mu);
            tally.settings_sent.push_back(body["jwtLifeMinutes"].get<int>());
          }
          Reply r = ask("settings", [&] { return Send("PUT", "/v1/adm/config", body.dump(), admin); });
          std::lock_guard lock(tally.mu);
          if (r.status == 200) tally.settings_acked = tally.settings_sent.size();
        }
        if (i % 7 == 0) {
          const std::string name = "saved-" + std::to_string(i);
          Reply r = ask("script", [&] {
            return Send("POST", "/v1/adm/scripts", R"({"name":")" + name + R"j(","code":"Log(1)"})j", admin);
          });
          std::lock_guard lock(tally.mu);
          if (r.status == 201) tally.saved.push_back(name);
        }
      }
    });
  }

  // Whether serve still runs; a failure that says how it ended when it does not.
  static bool Alive(Child& serve) {
    if (serve.Running()) return true;
    ADD_FAILURE() << "the service " << serve.ended << ":\n" << serve.Output();
    return false;
  }

  // Sleeps for d while serve runs; false once it has ended.
  static bool WhileAlive(Child& serve, std::chrono::milliseconds d) {
    for (auto end = Clock::now() + d; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      if (!Alive(serve)) return false;
    }
    return true;
  }

  // The outcome word of the status a job showed at its end.
  static std::string Shown(int status) {
    return status == 100 ? "done" : status == 201 ? "crashed" : "status " + std::to_string(status);
  }

  // The outcomes of the logger's records, by job.
  std::map<std::string, std::string> LoggerRecords() const {
    std::map<std::string, std::string> outcome;
    for (const auto& r : OpLog(token, "scriptName=logger&limit=100000")) {
      outcome[r.value("jobId", "")] = r.value("outcome", "");
    }
    return outcome;
  }

  std::string token;
  std::vector<std::string> admin;  // the sign-in's header
  std::string settings;            // the settings as they were at the start, as JSON
};

// The whole configuration folder (the databases, the service log, the job logs) on a 64 MiB
// file system of the service's own, filled while the mix runs, kept full for four seconds,
// then freed, twice. The service never ends; every request is answered (the store's writes
// with 500, the settings' with their documented 400) and none hangs; once space is back every
// write is taken, a new job runs to its end, and every job that showed as finished outside
// the full disk has its record, with the outcome it showed.
TEST_F(DiskMix, TheServiceRidesOutAFullConfigurationDisk) {
  Child serve = ServeOnASmallFileSystem(cfg::GetConfigFolder(), "64m");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string filler = Inside(serve, cfg::GetConfigFolder() + "/filler");
  ASSERT_TRUE(fs::exists(Inside(serve, cfg::GetConfigFolder() + "/db")));

  MixTally tally({"before", "filling", "full", "freeing", "freed", "filling", "full", "freeing", "freed"});
  std::atomic<int> step{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> clients;
  ASSERT_NO_FATAL_FAILURE(StartMix(tally, step, stop, clients));
  for (int round = 0; round < 2; ++round) {
    if (!WhileAlive(serve, 2s)) break;
    ++step;  // filling
    Fill(filler);
    ++step;  // full
    if (!WhileAlive(serve, 4s)) break;
    ++step;  // freeing
    ASSERT_TRUE(fs::remove(filler));
    ++step;  // freed
  }
  WhileAlive(serve, 2s);
  stop = true;
  clients.clear();
  ASSERT_TRUE(Alive(serve));
  ASSERT_FALSE(fs::exists(cfg::GetConfigFolder() + "/filler")) << "the tmpfs is not private to the service";
  {
    std::lock_guard lock(tally.mu);
    for (const auto& f : tally.faults) ADD_FAILURE() << f;
  }
  std::cout << tally.Dump();

  // While full, the store's writes failed with an error; sign-ins and job starts need none.
  EXPECT_GT(tally.Count("full", "script", 500), 0) << tally.Dump();
  EXPECT_EQ(tally.Others("full", "script", {500}), "");
  EXPECT_GT(tally.Count("full", "settings", 400), 0) << tally.Dump();
  EXPECT_EQ(tally.Others("full", "settings", {400}), "");
  EXPECT_EQ(tally.Others("full", "sign-in", {200}), "");
  EXPECT_EQ(tally.Others("full", "start", {201}), "");
  // Before and once space was back every write was taken.
  for (const char* step : {"before", "freed"}) {
    EXPECT_EQ(tally.Others(step, "script", {201}), "");
    EXPECT_EQ(tally.Others(step, "settings", {200}), "");
    EXPECT_EQ(tally.Others(step, "sign-in", {200}), "");
  }

  // The settings are those of the last write answered 200, every script answered 201 is there.
  {
    std::lock_guard lock(tally.mu);
    ASSERT_GT(tally.settings_acked, 0u);
    EXPECT_EQ(Data(server::web::testing::Get(Url("/v1/adm/config"), admin)).value("jwtLifeMinutes", 0),
              tally.settings_sent[tally.settings_acked - 1]);
    const nakku::Json scripts = JSON(server::web::testing::Get(Url("/v1/adm/scripts"), admin))["data"];
    std::set<std::string> kept;
    for (const auto& s : scripts) kept.insert(s.value("name", ""));
    for (const auto& name : tally.saved) EXPECT_TRUE(kept.contains(name)) << name << " was acknowledged";
  }

  // The first writes after the mix are taken and read back, and a new job runs to its end.
  nakku::Json changed = nakku::DecodeJSON(settings).value();
  changed["jwtLifeMinutes"] = 77;
  Reply saved = Send("PUT", "/v1/adm/config", changed.dump(), admin);
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Data(server::web::testing::Get(Url("/v1/adm/config"), admin)).value("jwtLifeMinutes", 0), 77);
  Reply script = Send("POST", "/v1/adm/scripts", R"j({"name":"after","code":"Log('after')"})j", admin);
  ASSERT_EQ(script.status, 201) << script.body;
  EXPECT_EQ(Data(server::web::testing::Get(Url("/v1/adm/scripts/" + Data(script).value("_id", "")), admin))
                .value("code", ""),
            "Log('after')");
  EXPECT_FALSE(SignIn().empty());
  const std::string after = PostJob(R"({"scriptName":"after"})");
  EXPECT_EQ(WaitForStatus(token, after, 100).value("status", -1), 100);
  EXPECT_EQ(OpLog(token, "scriptName=after").size(), 1u);

  // A job that showed as finished has its record with that outcome, unless the disk was full
  // at some time of its run (then its record may be missing; the job table kept its status).
  const std::map<std::string, std::string> records = LoggerRecords();
  int checked = 0;
  for (const auto& j : tally.jobs) {
    if (j.status < 100) continue;
    ++checked;
    if (auto it = records.find(j.id); it != records.end()) {
      EXPECT_EQ(it->second, Shown(j.status)) << j.id;
      continue;
    }
    const std::string ran = tally.names[j.started];
    EXPECT_FALSE(j.started == j.ended && (ran == "before" || ran == "freed"))
        << "job " << j.id << " showed as " << Shown(j.status) << " and has no record, though it ran " << ran
        << " alone";
  }
  EXPECT_GT(checked, 8);
  std::cout << tally.jobs.size() << " jobs, " << records.size() << " records\n";

  ::kill(serve.pid, SIGTERM);
  EXPECT_EQ(serve.Wait(35s), 0) << serve.ended << "\n" << serve.Output();
  EXPECT_EQ(MountsUnder(data.path()), "") << "left mounted";
}

// The configuration disk fails while the mix runs, as a disk whose power went: from one moment
// on every write, sync, creation and rename on it fails (a preloaded library fails them in
// the service alone). The service never ends by itself; every request is answered (the
// store's writes with 500, the settings' with their documented 400) and none hangs; it stops
// when asked. Started again on the disk as the cut left it, it has every write it
// acknowledged before the cut and a record of every job that showed as finished before it.
TEST_F(DiskMix, TheServiceRidesOutAConfigurationDiskThatFails) {
  const std::string flag = data.path() + "/cut";
  std::vector<std::string> env = {std::string("LD_PRELOAD=") + FAILING_DISK_PRELOAD,
                                  "FAILING_DISK_DIR=" + cfg::GetConfigFolder(), "FAILING_DISK_FLAG=" + flag};
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's runtime wants to be the first library; the preloaded one comes before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
#endif
  Child serve = ServeWith(env);
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();

  MixTally tally({"before", "cut"});
  std::atomic<int> step{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> clients;
  ASSERT_NO_FATAL_FAILURE(StartMix(tally, step, stop, clients));
  if (WhileAlive(serve, 3s)) {
    std::ofstream{flag};
    ++step;
    WhileAlive(serve, 4s);
  }
  stop = true;
  clients.clear();
  ASSERT_TRUE(Alive(serve));
  std::vector<std::string> acked;
  std::vector<int> settings_kept;  // the values the settings may have after the cut
  {
    std::lock_guard lock(tally.mu);
    for (const auto& f : tally.faults) ADD_FAILURE() << f;
    acked = tally.saved;
    ASSERT_GT(tally.settings_acked, 0u) << tally.Dump();
    // The last write answered 200, or one after it that the cut answered with an error.
    settings_kept.assign(tally.settings_sent.begin() + static_cast<long>(tally.settings_acked) - 1,
                         tally.settings_sent.end());
  }
  std::cout << tally.Dump();
  EXPECT_GT(tally.Count("cut", "script", 500), 0) << tally.Dump();
  EXPECT_EQ(tally.Others("cut", "script", {500}), "");
  EXPECT_EQ(tally.Others("cut", "settings", {400}), "");
  EXPECT_EQ(tally.Others("cut", "sign-in", {200}), "");
  EXPECT_EQ(tally.Others("cut", "start", {201}), "");
  EXPECT_EQ(tally.Others("before", "script", {201}), "");

  ::kill(serve.pid, SIGTERM);
  const int code = serve.Wait(35s);
  EXPECT_TRUE(code == 0 || code == 1) << serve.ended << "\n" << serve.Output();
  std::cout << "the service " << serve.ended << " at its stop\n";

  Child again = Child::Start({"serve"}, data.path() + "/again.out");
  ASSERT_TRUE(WaitUntilServing()) << again.Output();
  token = SignIn();
  admin = {"Authorization: Bearer " + token};
  const nakku::Json scripts = JSON(server::web::testing::Get(Url("/v1/adm/scripts"), admin))["data"];
  std::set<std::string> kept;
  for (const auto& s : scripts) kept.insert(s.value("name", ""));
  for (const auto& name : acked)
    EXPECT_TRUE(kept.contains(name)) << name << " was acknowledged before the cut";
  const int minutes =
      Data(server::web::testing::Get(Url("/v1/adm/config"), admin)).value("jwtLifeMinutes", 0);
  EXPECT_NE(std::find(settings_kept.begin(), settings_kept.end(), minutes), settings_kept.end())
      << "the settings say " << minutes << " minutes; the last write acknowledged said "
      << settings_kept.front();
  const std::map<std::string, std::string> records = LoggerRecords();
  int checked = 0;
  for (const auto& j : tally.jobs) {
    if (j.status < 100 || j.ended != 0) continue;
    ++checked;
    auto it = records.find(j.id);
    ASSERT_NE(it, records.end()) << "job " << j.id << " showed as " << Shown(j.status) << " before the cut";
    EXPECT_EQ(it->second, Shown(j.status)) << j.id;
  }
  std::cout << acked.size() << " scripts acknowledged, " << checked << " jobs finished before the cut\n";
  ::kill(again.pid, SIGTERM);
  EXPECT_EQ(again.Wait(35s), 0) << again.Output();
}

TEST_F(JobsProgram, RunRefusesWhatItCannotDo) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"run"}, "provide --file, --scriptname, or --scriptid"},
      {{"run", "--scriptname", "nope"}, "script not found: nope"},
      {{"run", "--file", "x", "--params", R"({"a":1})"}, "invalid params JSON: "},
      {{"run", "--file", "x", "--params", "[1]"}, "invalid params JSON: "},
      {{"start", "--scriptname", "ticker"}, "--apikey and one of --scriptid or --scriptname are required"},
  };
  for (const auto& c : cases) {
    Child child = Child::Start(c.args, data.path() + "/out");
    EXPECT_EQ(child.Wait(60s), 1) << c.args.back();
    EXPECT_NE(child.Output().find(c.output), std::string::npos) << child.Output();
  }
}

}  // namespace
}  // namespace movrit::cmd
