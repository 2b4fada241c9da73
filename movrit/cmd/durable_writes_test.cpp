// Every writer that promises replace-or-nothing, watched with strace: a new file is synced
// before it is renamed over its name, and its folder is synced after the rename; a folder made
// is followed by a sync of the folder that holds it. Without those syncs a power cut can leave
// an empty file, or none, behind a reply that said the write was done.
//
// The service rows run the real "movrit serve" under strace and drive it over HTTP; the
// library rows run durable_writes_probe, which calls one writer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cmd/program_test_util.h"

namespace movrit::cmd {
namespace {

namespace fs = std::filesystem;
using server::web::testing::Reply;

constexpr const char* kTraced = "fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat";

// One system call of a trace: its name, its quoted texts, the path of an fd argument (strace
// -y prints "3</a/b>") and whether it succeeded.
struct Call {
  std::string name;
  std::vector<std::string> texts;
  std::string fd_path;
  bool ok = false;
};

std::vector<Call> ParseTrace(const std::string& file) {
  static const std::regex line_re(R"(^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+))");
  static const std::regex text_re(R"re("((?:[^"\\]|\\.)*)")re");
  static const std::regex fd_re(R"(^\d+<([^>]*)>)");
  // strace pads the thread id to a width: "9590  fsync(...".
  static const std::regex resumed_re(R"(^(\d+)\s+<\.\.\. \w+ resumed>(.*)$)");
  std::vector<Call> calls;
  std::map<std::string, std::string> unfinished;  // per thread: a call another one interrupted
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (const size_t at = line.find(" <unfinished ...>"); at != std::string::npos) {
      unfinished[line.substr(0, line.find(' '))] = line.substr(0, at);
      continue;
    }
    if (std::smatch r; std::regex_match(line, r, resumed_re)) line = unfinished[r[1]] + std::string(r[2]);
    std::smatch m;
    if (!std::regex_search(line, m, line_re)) continue;
    Call c{.name = m[1], .ok = m[3] == "0"};
    const std::string args = m[2];
    for (std::sregex_iterator it(args.begin(), args.end(), text_re), end; it != end; ++it) {
      c.texts.push_back((*it)[1]);
    }
    if (std::smatch fd; std::regex_search(args, fd, fd_re)) c.fd_path = fd[1];
    calls.push_back(std::move(c));
  }
  return calls;
}

bool IsSync(const Call& c, const std::string& path) {
  return c.ok && (c.name == "fsync" || c.name == "fdatasync") && c.fd_path == path;
}

std::string FolderOf(const std::string& path) {
  return fs::path(path).parent_path().string();
}

// "" when the last rename onto dest was preceded by a sync of the renamed file and followed
// by a sync of dest's folder; otherwise what is missing.
std::string CheckReplaced(const std::vector<Call>& calls, const std::string& dest) {
  size_t at = calls.size();
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (c.ok && c.name.starts_with("rename") && c.texts.size() >= 2 && c.texts[1] == dest) at = i;
  }
  if (at == calls.size()) return "no rename onto " + dest;
  const std::string staged = calls[at].texts[0];
  bool synced_before = false, folder_after = false;
  for (size_t i = 0; i < at; ++i) synced_before = synced_before || IsSync(calls[i], staged);
  for (size_t i = at + 1; i < calls.size(); ++i) folder_after = folder_after || IsSync(calls[i], FolderOf(dest));
  if (!synced_before) return "no sync of " + staged + " before its rename onto " + dest;
  if (!folder_after) return "no sync of " + FolderOf(dest) + " after the rename onto " + dest;
  return "";
}

// "" when folder was made and the folder holding it was synced afterwards.
std::string CheckFolderMade(const std::vector<Call>& calls, const std::string& folder) {
  for (size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    if (!c.ok || !c.name.starts_with("mkdir") || c.texts.empty() || c.texts[0] != folder) continue;
    for (size_t j = i + 1; j < calls.size(); ++j) {
      if (IsSync(calls[j], FolderOf(folder))) return "";
    }
    return "no sync of " + FolderOf(folder) + " after making " + folder;
  }
  return "no mkdir of " + folder;
}

// LeakSanitizer cannot work under ptrace, so in a sanitizer build the traced programs run
// without it (every other test of that build keeps its leak check). No effect elsewhere.
constexpr const char* kNoLeakCheck = "detect_leaks=0";

// Runs argv under strace (threads and children followed) and waits for it; the trace's calls.
std::vector<Call> Traced(const std::vector<std::string>& argv, const std::string& trace) {
  std::string cmd = std::string("env ASAN_OPTIONS=") + kNoLeakCheck + " LSAN_OPTIONS=" + kNoLeakCheck +
                    " strace -f -y -qq -e trace=" + kTraced + " -o " + trace;
  for (const auto& a : argv) cmd += " '" + a + "'";
  auto out = base::testing::RunCapture(cmd + " 2>&1");
  EXPECT_TRUE(out) << out.error().message();
  return ParseTrace(trace);
}

// Every destination a successful rename within one folder went onto (a replacement through a
// temporary name; the test servers' own renames across folders are not ours).
std::vector<std::string> RenamedOnto(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const Call& c : calls) {
    if (c.ok && c.name.starts_with("rename") && c.texts.size() >= 2 &&
        FolderOf(c.texts[0]) == FolderOf(c.texts[1])) {
      out.push_back(c.texts[1]);
    }
  }
  return out;
}

class DurableWrites : public ServeProgram {
 protected:
  void SetUp() override {
    ServeProgram::SetUp();
    ASSERT_EQ(std::system("strace -V >/dev/null 2>&1"), 0) << "strace is needed (deps/packages.txt)";
  }

  // A first start of "movrit serve" under strace on a configuration folder that does not exist
  // yet; the settings and the administrator are put in place by a start before it, whose
  // folder is removed (but for the databases) so that the traced start makes the rest anew.
  void StartTracedServe() {
    auto store = cfg::testing::OpenStore();
    ASSERT_TRUE(store);
    cfg::Admin a{.Username = "admin"};
    ASSERT_TRUE(a.SetPassword("admin-pass-1"));
    ASSERT_TRUE(cfg::SaveAdmin(*store, a));
    store.reset();
    const std::string folder = cfg::GetConfigFolder();
    fs::rename(folder + "/db", data.path() + "/db");
    fs::remove_all(data.path() + "/Tarvoline");
    fs::create_directories(folder);
    fs::rename(data.path() + "/db", folder + "/db");
    trace = data.path() + "/serve.trace";
    const std::string pid_file = data.path() + "/serve.pid";
    const base::testing::ChildEnvironment env(
        {std::string("ASAN_OPTIONS=") + kNoLeakCheck, std::string("LSAN_OPTIONS=") + kNoLeakCheck});
    const std::string script =
        "echo $$ > " + pid_file + "; exec " MOVRIT_BINARY " serve >" + data.path() + "/serve.out 2>&1";
    const std::string filter = std::string("trace=") + kTraced;
    pid = ::fork();
    if (pid == 0) {
      const char* argv[] = {"strace", "-f", "-y",          "-qq", "-e",           filter.c_str(), "-o",
                            trace.c_str(), "sh", "-c", script.c_str(), nullptr};
      ::execvpe("strace", const_cast<char* const*>(argv), env.envp());
      ::_exit(127);
    }
    ASSERT_TRUE(WaitUntilServing()) << base::testing::ReadWholeFile(data.path() + "/serve.out");
    serve_pid = std::stoi(base::testing::ReadWholeFile(pid_file));
    Reply login = server::web::testing::Get(
        Url("/login"), {"Authorization: Basic " + base::Base64StdEncode(std::string("admin:admin-pass-1"))});
    ASSERT_EQ(login.status, 200) << login.body;
    token = nakku::Json::parse(login.body)["token"];
  }

  // Stops the traced service and returns its calls.
  std::vector<Call> StopTracedServe() {
    ::kill(serve_pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
    return ParseTrace(trace);
  }

  void TearDown() override {
    if (pid > 0) {
      ::kill(serve_pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  Reply Send(const std::string& method, const std::string& path, const std::string& body) {
    return server::web::testing::Do({method,
                                     Url("/v1/adm" + path),
                                     {"Authorization: Bearer " + token, "Content-Type: application/json"},
                                     body,
                                     false});
  }

  void NameCertFiles(const std::string& cert, const std::string& key) {
    Reply r = server::web::testing::Get(Url("/v1/adm/config"), {"Authorization: Bearer " + token});
    ASSERT_EQ(r.status, 200) << r.body;
    nakku::Json conf = nakku::Json::parse(r.body)["data"];
    conf["certFile"] = cert;
    conf["keyFile"] = key;
    ASSERT_EQ(Send("PUT", "/config", conf.dump()).status, 200);
  }

  std::string trace, token;
  pid_t pid = -1, serve_pid = -1;
};

TEST_F(DurableWrites, EveryWriterSyncsTheFileBeforeItsRenameAndTheFolderAfter) {
  const std::string folder = cfg::GetConfigFolder();
  const std::string certs = folder + "/certs";
  StartTracedServe();
  NameCertFiles(certs + "/gen.pem", certs + "/gen.key");
  ASSERT_EQ(Send("POST", "/cert/selfsigned", "{}").status, 201);
  NameCertFiles(certs + "/imp.pem", certs + "/imp.key");
  const std::string gen_cert = base::testing::ReadWholeFile(certs + "/gen.pem");
  const std::string gen_key = base::testing::ReadWholeFile(certs + "/gen.key");
  ASSERT_EQ(Send("POST", "/cert/import", nakku::Json{{"cert", gen_cert}, {"key", gen_key}}.dump()).status, 201);
  const std::vector<Call> serve = StopTracedServe();

  base::testing::TempDir probe_dir;
  auto probe = [&](const std::string& what, const std::string& sub, const std::string& mode = "plain") {
    fs::create_directories(probe_dir / sub);
    return Traced({DURABLE_WRITES_PROBE, what, probe_dir / sub, mode}, probe_dir / (sub + ".trace"));
  };
  const std::vector<Call> kavel_import = probe("kavel-import", "import");
  const std::vector<Call> kavel_export = probe("kavel-export", "export");
  const std::vector<Call> db_export = probe("export", "db-plain");
  const std::vector<Call> db_export_zip = probe("export", "db-zip", "zip");

  struct Row {
    const char* writer;
    const std::vector<Call>& calls;
    std::string path;
    bool folder = false;  // a folder made, not a file replaced
  };
  const Row rows[] = {
      {"entropy file", serve, folder + "/.entropy"},
      {"local-run token file", serve, folder + "/local-run.token"},
      {"log folder", serve, folder + "/log", true},
      {"certificates' folder", serve, certs, true},
      {"generated certificate", serve, certs + "/gen.pem"},
      {"generated key", serve, certs + "/gen.key"},
      {"imported certificate", serve, certs + "/imp.pem"},
      {"imported key", serve, certs + "/imp.key"},
      {"local file system import", kavel_import, probe_dir / "import/root/out.txt"},
      {"local file system export", kavel_export, probe_dir / "export/out.txt"},
      {"database export", db_export, probe_dir / "db-plain/export.jsonl"},
      {"database export, zipped", db_export_zip, probe_dir / "db-zip/export.zip"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.folder ? CheckFolderMade(r.calls, r.path) : CheckReplaced(r.calls, r.path), "") << r.writer;
  }

  // Writers whose own tests drive them: every rename of the test's run is a replacement.
  struct TestRow {
    const char* writer;
    std::string binary, filter;
  };
  const TestRow test_rows[] = {
      {"the scripts' HTTP download to a file", SKRIVO_HTTP_TEST, "HttpCliTest.FilesUpAndDown"},
      {"the scripts' image resample", SKRIVO_IMAGES_TEST, "ImageFunctionsTest.ResampleFitsTheBoxLikeImageMagick"},
      {"OpenPGP decryption to a file", NAKKU_OPGP_TEST, "OpgpFilesTest.EncryptDecryptRoundTrips"},
      {"a rotated log's archive", SCRIBBET_TEST, "CleanerTest.CompressesKeptRotatedFilesExceptTheNewest"},
  };
  for (const TestRow& r : test_rows) {
    const std::string trace = probe_dir / (std::string(r.filter) + ".trace");
    const std::vector<Call> calls = Traced({r.binary, "--gtest_filter=" + r.filter}, trace);
    const std::vector<std::string> dests = RenamedOnto(calls);
    EXPECT_FALSE(dests.empty()) << r.writer << ": no rename in " << calls.size() << " traced calls:\n"
                                << base::testing::ReadWholeFile(trace);
    for (const std::string& d : dests) EXPECT_EQ(CheckReplaced(calls, d), "") << r.writer;
  }
}

}  // namespace
}  // namespace movrit::cmd
