// The movrit program run the way users run it: "movrit serve" in its own process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/testing/processes.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"
#include "movrit/cmd/program_test_util.h"
#include "movrit/cmd/serve.h"
#include "base/testing/http_client.h"

namespace movrit::cmd {
namespace {

namespace fs = std::filesystem;

TEST_F(ServeProgram, ServesUntilSIGTERMAndLeavesNoTokenFile) {
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  std::string token_file = cfg::GetConfigFolder() + "/local-run.token";
  EXPECT_TRUE(fs::exists(token_file));
  auto adm = server::web::testing::Get(Url("/v1/adm/me"));
  EXPECT_EQ(adm.status, 401);
  EXPECT_EQ(adm.body, "{\"message\":\"missing or malformed jwt\"}\n");

  ASSERT_EQ(::kill(serve.pid, SIGTERM), 0);
  auto start = Clock::now();
  EXPECT_EQ(serve.Wait(std::chrono::seconds(35)), 0) << serve.Output();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(fs::exists(token_file));
  // Its own output: where it listens and its configuration folder, then its stop.
  EXPECT_EQ(serve.Output(), "listening on 127.0.0.1:" + std::to_string(port) + ": open http://127.0.0.1:" +
                                std::to_string(port) + " for the web console; configuration folder " +
                                cfg::GetConfigFolder() + "\nservice stopped\n");
  // The service log has the stop.
  std::ifstream log(cfg::GetLogFolder() + "/tarvoline-movrit.jsonl");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("shutting down server"), std::string::npos);
  EXPECT_NE(text.str().find("all jobs finished"), std::string::npos);
}

// Which clients reach the service for each kind of bindTo: "*" takes every address of both
// families on one socket; "::" stays IPv6 only and "0.0.0.0" IPv4 only. An IPv4 client on the
// socket of both families is known by its IPv4 address: the default metrics allow-list
// (127.0.0.1 and ::1) lets it in.
TEST_F(ServeProgram, BindToEveryAddressServesIPv4AndIPv6Clients) {
  struct Case {
    std::string bind_to;
    bool v4, v6;
    std::string where;  // as the start line names it
  } cases[] = {
      {"*", true, true, "[::]:PORT (every IPv6 and IPv4 address)"},
      {"::", false, true, "[::]:PORT (every IPv6 address)"},
      {"0.0.0.0", true, false, "0.0.0.0:PORT (every IPv4 address)"},
      {"127.0.0.1", true, false, "127.0.0.1:PORT"},
  };
  const std::string p = std::to_string(port);
  for (const Case& c : cases) {
    SCOPED_TRACE("bindTo " + c.bind_to);
    {
      auto store = cfg::testing::OpenStore();
      ASSERT_TRUE(store);
      cfg::SrvConfig conf = cfg::GetAtomicConfig(*store);
      conf.BindTo = c.bind_to;
      ASSERT_TRUE(cfg::SaveConfig(*store, conf));
    }
    const std::string out = data.path() + "/serve.out";
    Child serve = Child::Start({"serve"}, out);
    // The line comes once the socket listens.
    auto end = Clock::now() + std::chrono::seconds(60);
    while (serve.Output().find("\n") == std::string::npos && serve.Running() && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::string where = c.where;
    where.replace(where.find("PORT"), 4, p);
    const std::string open = c.bind_to == "::" ? "http://[::1]:" + p : "http://127.0.0.1:" + p;
    EXPECT_EQ(serve.Output(), "listening on " + where + ": open " + open +
                                  " for the web console; configuration folder " + cfg::GetConfigFolder() + "\n");
    for (auto [url, reached] : {std::pair{"http://127.0.0.1:" + p, c.v4}, std::pair{"http://[::1]:" + p, c.v6}}) {
      auto reply = server::web::testing::Get(url + "/");
      EXPECT_EQ(reply.status, reached ? 200 : 0) << url << ": " << reply.error;
      if (reached) {
        EXPECT_EQ(server::web::testing::Get(url + "/metrics").status, 200) << url;
      }
    }
    ASSERT_EQ(::kill(serve.pid, SIGTERM), 0);
    EXPECT_EQ(serve.Wait(std::chrono::seconds(35)), 0) << serve.Output();
    EXPECT_TRUE(serve.Output().ends_with("\nservice stopped\n")) << serve.Output();
  }
}

// The console's largest script as browsers and other clients get it from the service: the
// build's gzip copy, sent as it is to a client that takes gzip, the plain bytes to one that does
// not or that asks for a part, with the same caching and security headers either way.
TEST_F(ServeProgram, ConsoleScriptsGoCompressedToClientsThatTakeGzip) {
  // The build's files, as the program embeds them.
  auto read = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  fs::path script;
  for (const auto& e : fs::directory_iterator(fs::path(MOVRIT_UI_DIST) / "assets")) {
    if (e.path().extension() == ".js" && (script.empty() || e.file_size() > fs::file_size(script))) script = e.path();
  }
  ASSERT_FALSE(script.empty());
  const std::string name = "assets/" + script.filename().string();
  const std::string plain = read(script), gz = read(script.string() + ".gz");
  ASSERT_FALSE(gz.empty()) << "the build left no gzip copy of " << name;
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string body;
    std::string encoding;
  };
  const Case cases[] = {
      {{"Accept-Encoding: gzip, deflate, br"}, 200, gz, "gzip"},
      {{"Accept-Encoding: br;q=1.0, GZIP;q=0.5"}, 200, gz, "gzip"},
      {{}, 200, plain, ""},
      {{"Accept-Encoding: identity"}, 200, plain, ""},
      {{"Accept-Encoding: br"}, 200, plain, ""},
      {{"Accept-Encoding: gzip;q=0"}, 200, plain, ""},
      {{"Accept-Encoding: gzip", "Range: bytes=100-163"}, 206, plain.substr(100, 64), ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.headers.empty() ? std::string("no headers") : c.headers[0];
    auto r = server::web::testing::Get(Url("/" + name), c.headers);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers["content-length"], std::to_string(c.body.size())) << what;
    EXPECT_TRUE(r.body == c.body) << what << ": " << r.body.size() << " bytes";
    EXPECT_EQ(r.headers["content-encoding"], c.encoding) << what;
    EXPECT_EQ(r.headers["content-type"], "text/javascript; charset=utf-8") << what;
    EXPECT_EQ(r.headers["cache-control"], "public, max-age=31536000, immutable") << what;
    EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << what;
    if (c.status == 200) {
      EXPECT_EQ(r.headers["vary"], "Accept-Encoding") << what;
    }
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The folders an earlier version left readable by everyone (and a log folder the service's
// logger makes anew before the store opens) end up at 0750 under the usual umask.
TEST_F(ServeProgram, ConfigurationFoldersEndUpPrivateUnderUmask022) {
  const std::string folder = cfg::GetConfigFolder();
  fs::remove_all(folder + "/log");
  for (const std::string& f : {folder, folder + "/db"}) ASSERT_EQ(::chmod(f.c_str(), 0755), 0) << f;
  const mode_t old_umask = ::umask(022);
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ::umask(old_umask);
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();

  for (const std::string& f : {folder, folder + "/log", folder + "/db"}) EXPECT_EQ(ModeOf(f), 0750u) << f;
  EXPECT_TRUE(fs::exists(folder + "/log/tarvoline-movrit.jsonl"));
  ASSERT_EQ(::kill(serve.pid, SIGTERM), 0);
  EXPECT_EQ(serve.Wait(std::chrono::seconds(35)), 0) << serve.Output();
}

TEST_F(ServeProgram, SIGTERMWithAJobInFlightStopsWithinTheBounds) {
  // A cron job whose script ignores halt requests: the stop halts it, the script is
  // interrupted once the halt's grace time has passed, and the stop need not wait out its 25 s.
  auto store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  cfg::Script script;
  script.Name = "spin";
  script.Code = "while (true) {}";
  ASSERT_TRUE(cfg::SaveScript(*store, script));
  cfg::CronJob cron;
  cron.Name = "spin every second";
  cron.Schedule = "@every 1s";
  cron.ScriptID = script.ID;
  cron.Enabled = true;
  ASSERT_TRUE(cfg::SaveCronJob(*store, cron));
  store.reset();

  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  std::string jobs_dir = cfg::GetLogFolder() + "/jobs";
  auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until && (!fs::exists(jobs_dir) || fs::is_empty(jobs_dir))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(fs::is_empty(jobs_dir)) << "no job started";

  ASSERT_EQ(::kill(serve.pid, SIGTERM), 0);
  auto start = Clock::now();
  EXPECT_EQ(serve.Wait(std::chrono::seconds(40)), 0) << serve.Output();
  auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_FALSE(fs::exists(cfg::GetConfigFolder() + "/local-run.token"));
  std::ifstream log(cfg::GetLogFolder() + "/tarvoline-movrit.jsonl");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("all jobs finished"), std::string::npos);
  EXPECT_EQ(text.str().find("jobs did not finish before timeout; forcing context cancel"), std::string::npos);
}

TEST_F(ServeProgram, ASecondServeOnTheSameFolderFailsWithTheLockMessage) {
  Child first = Child::Start({"serve"}, data.path() + "/first.out");
  ASSERT_TRUE(WaitUntilServing()) << first.Output();
  Child second = Child::Start({"serve"}, data.path() + "/second.out");
  int code = second.Wait(std::chrono::seconds(60));
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  std::string out = second.Output();
  EXPECT_TRUE(out.starts_with("Error opening configuration: ")) << out;
  EXPECT_NE(out.find(cfg::ErrAnotherInstance.message()), std::string::npos) << out;
  auto still = server::web::testing::Get(Url("/"));
  EXPECT_EQ(still.status, 200) << "the first one serves on: " << still.error << "\n" << first.Output();
  ::kill(first.pid, SIGINT);
  EXPECT_EQ(first.Wait(std::chrono::seconds(35)), 0);
}

// What serve prints goes to a pipe whose reader has gone (a supervisor that stopped reading, a
// shell pipeline cut short): the write fails and the start error still ends serve with status
// 1; the write does not end the process by its signal.
TEST_F(ServeProgram, AStartErrorPrintedToAPipeNobodyReadsEndsServeWithStatus1) {
  Child first = Child::Start({"serve"}, data.path() + "/first.out");
  ASSERT_TRUE(WaitUntilServing()) << first.Output();
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);
  Child second = Child::StartWritingTo({"serve"}, pipe_fds[1]);
  ::close(pipe_fds[1]);
  EXPECT_EQ(second.Wait(std::chrono::seconds(60)), 1) << second.ended;
  ::kill(first.pid, SIGINT);
  EXPECT_EQ(first.Wait(std::chrono::seconds(35)), 0) << first.ended;
}

// A folder above the configuration that other users may write lets them replace the
// configuration with their own: the service refuses to start on it.
TEST_F(ServeProgram, AConfigurationFolderOthersCanReplaceEndsServeWithStatus1) {
  ASSERT_EQ(::chmod(data.path().c_str(), 0777), 0);
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 1);
  std::string out = serve.Output();
  EXPECT_NE(out.find("unsafe configuration folder: " + data.path() + " is writable by other users (owner 0"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(cfg::GetConfigFolder() + "/db/movrit"));
  ASSERT_EQ(::chmod(data.path().c_str(), 01777), 0);  // sticky, as /tmp: allowed above it
  Child again = Child::Start({"serve"}, data.path() + "/again.out");
  ASSERT_TRUE(WaitUntilServing()) << again.Output();
  ::kill(again.pid, SIGINT);
  EXPECT_EQ(again.Wait(std::chrono::seconds(35)), 0);
}

TEST_F(ServeProgram, ABusyPortEndsServeWithStatus1) {
  int fd = server::web::testing::ListenLoopback(port);
  ASSERT_GE(fd, 0);
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 1);
  ::close(fd);
  EXPECT_FALSE(fs::exists(cfg::GetConfigFolder() + "/local-run.token"));
}

// The token file of a service that ended without its stop (killed, or a power cut) stays
// behind; the next start replaces it with a new token.
TEST_F(ServeProgram, EachStartRewritesTheTokenFile) {
  std::string first_token;
  {
    Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
    ASSERT_TRUE(WaitUntilServing()) << serve.Output();
    auto doc = cfg::ReadLocalRunTokenDoc(cfg::GetConfigFolder());
    ASSERT_TRUE(doc);
    first_token = doc->Token;
    ::kill(serve.pid, SIGKILL);
    serve.Wait(std::chrono::seconds(30));
  }
  ASSERT_TRUE(fs::exists(cfg::GetConfigFolder() + "/local-run.token"));
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  auto doc = cfg::ReadLocalRunTokenDoc(cfg::GetConfigFolder());
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->Token, first_token);
  EXPECT_EQ(doc->Port, port);
  ::kill(serve.pid, SIGTERM);
  EXPECT_EQ(serve.Wait(std::chrono::seconds(35)), 0);
}

// A power cut before the entropy file reached the disk leaves it empty or gone; the service
// must not start with a new one beside secrets encrypted under the old one.
TEST_F(ServeProgram, ALostEntropyFileBesideStoredSecretsEndsServeWithTheMessage) {
  auto store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  cfg::NamedSecret secret;
  secret.Name = "db-password";
  secret.Value.Set("hunter2");
  ASSERT_TRUE(cfg::SaveNamedSecret(*store, secret));
  store.reset();
  const std::string file = cfg::GetConfigFolder() + "/.entropy";
  const std::string kept = base::testing::ReadWholeFile(file);
  for (bool remove : {true, false}) {
    SCOPED_TRACE(remove ? "removed" : "emptied");
    if (remove) {
      fs::remove(file);
    } else {
      std::ofstream(file, std::ios::trunc);
    }
    Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
    EXPECT_EQ(serve.Wait(std::chrono::seconds(60)), 1);
    EXPECT_TRUE(serve.Output().starts_with("Error opening configuration: the entropy file " + file +
                                           " is missing or empty, but the configuration holds secrets"))
        << serve.Output();
    EXPECT_EQ(fs::exists(file), !remove);
    EXPECT_NE(server::web::testing::Get(Url("/")).status, 200);
  }
  // Put back, the file opens every secret again.
  std::ofstream(file, std::ios::trunc) << kept;
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  ::kill(serve.pid, SIGTERM);
  EXPECT_EQ(serve.Wait(std::chrono::seconds(35)), 0)
      << serve.ended << "\n" << serve.Output() << "\nservice log:\n"
      << base::testing::ReadWholeFile(cfg::GetLogFolder() + "/tarvoline-movrit.jsonl");
  store = cfg::testing::OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(cfg::GetSecretValue(*store, "db-password").value_or(""), "hunter2");
  store.reset();
}

// Sends request on a connection of its own and returns all that comes back until the service
// closes it (30 s at most).
std::string ExchangeUntilClosed(uint16_t port, const std::string& request) {
  const int fd = server::web::testing::ConnectLoopback(port);
  if (fd < 0) return "";
  timeval wait{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return got;
}

// A header or trailer field longer than a field can be, on the routes open before sign-in, gets
// 431 and ends its own connection; the service lives on and serves the next request. Basic
// credentials of the longest length are only wrong credentials.
TEST_F(ServeProgram, FieldsLongerThanAFieldCanBeGet431AndTheServiceLivesOn) {
  Child serve = Child::Start({"serve"}, data.path() + "/serve.out");
  ASSERT_TRUE(WaitUntilServing()) << serve.Output();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // "Basic " and 65,524 bytes of base64: a user name and a password of 24,571 bytes each.
  const std::string longest_credentials =
      base::Base64StdEncode(std::string(24'571, 'u') + ":" + std::string(24'571, 'p'));
  struct Case {
    const char* name;
    std::string request;
    std::string status_line = "HTTP/1.1 431 Request Header Fields Too Large\r\n";
    std::string says = "request header fields too large";
  } cases[] = {
      {"a value of 65,600 bytes", "GET /init HTTP/1.1\r\n" + host + "X-Big: " + std::string(65'600, 'a') + "\r\n\r\n"},
      {"a name of 70,000 bytes", "GET /init HTTP/1.1\r\n" + host + std::string(70'000, 'n') + ": v\r\n\r\n"},
      {"Basic credentials with a password of 49,200 bytes",
       "GET /login HTTP/1.1\r\n" + host + "Authorization: Basic " +
           base::Base64StdEncode("admin:" + std::string(49'200, 'p')) + "\r\n\r\n"},
      {"a trailer field of 70,000 bytes after a chunked body",
       "POST /init HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\nX-Trail: " + std::string(70'000, 't') + "\r\n\r\n"},
      {"Basic credentials of the longest length",
       "GET /login HTTP/1.1\r\n" + host + "Connection: close\r\nAuthorization: Basic " + longest_credentials +
           "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\n", "invalid credentials"},
  };
  for (const auto& tc : cases) {
    std::string got = ExchangeUntilClosed(port, tc.request);
    EXPECT_TRUE(got.starts_with(tc.status_line)) << tc.name << ": " << got.substr(0, 300);
    EXPECT_NE(got.find(tc.says), std::string::npos) << tc.name << ": " << got.substr(0, 300);
    ASSERT_TRUE(serve.Running()) << tc.name << ": the service " << serve.ended;
    EXPECT_EQ(server::web::testing::Get(Url("/init")).status, 200) << tc.name;
  }
  ASSERT_EQ(::kill(serve.pid, SIGTERM), 0);
  EXPECT_EQ(serve.Wait(std::chrono::seconds(35)), 0) << serve.Output();
}

}  // namespace
}  // namespace movrit::cmd

namespace movrit::cmd {
namespace {

// On a first start the logger makes the configuration folder before the store does.
TEST(ServeLogger, MakesTheLogFolderAndItsParentsAt0750) {
  cfg::testing::TempProgramData data;
  const mode_t old_umask = ::umask(022);
  auto logger = ServeLogger(cfg::GetLogFolder());
  ::umask(old_umask);
  ASSERT_TRUE(logger);
  (*logger)->Close();
  for (const std::string& f : {data.path() + "/Tarvoline", cfg::GetConfigFolder(), cfg::GetLogFolder()}) {
    EXPECT_EQ(ModeOf(f), 0750u) << f;
  }
}

TEST(ServeLogger, ALogFolderThatCannotBeMadeEndsServeWithStatus1AndNoOutput) {
  std::string out_file =
      (fs::temp_directory_path() / ("movrit-serve-nolog-" + std::to_string(::getpid()))).string();
  ::setenv("ProgramData", "/dev/null/not-a-folder", 1);
  Child serve = Child::Start({"serve"}, out_file);
  ::unsetenv("ProgramData");
  EXPECT_EQ(serve.Wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(serve.Output(), "");
  fs::remove(out_file);
}

}  // namespace
}  // namespace movrit::cmd
