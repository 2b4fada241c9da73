// SftpClient against a real OpenSSH server on loopback.
#include "skrivo/clients/sftp/sftp_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/testing/processes.h"
#include "base/testing/sshd_server.h"
#include "skrivo/clients/otfe/otfe.h"
#include "skrivo/clients/test_logger.h"

namespace skrivo::clients::sftp {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadWholeFile;
using base::testing::WriteWholeFile;
using clients::testing::RecordingLogger;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

void SetMTime(const fs::path& p, std::chrono::system_clock::time_point t) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(t));
}

std::chrono::system_clock::time_point MTime(const fs::path& p) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      fs::file_time_type::clock::to_sys(fs::last_write_time(p)));
}

std::vector<std::string> Names(const std::vector<jsapi::DirListItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Name + (i.Type == "DIR" ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

class SftpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = base::testing::SshdServer::Start();
    ASSERT_TRUE(s) << s.error().message();  // a missing sshd fails the suite
    server_ = std::move(*s).release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    remote_ = fs::path(server_->home()) / name;
    local_ = fs::path(server_->dir()) / ("local-" + name);
    fs::create_directories(remote_);
    fs::create_directories(local_);
    log_ = std::make_shared<RecordingLogger>();
  }
  void TearDown() override {
    fs::remove_all(remote_);
    fs::remove_all(local_);
  }

  // A client set up by URL with the key file and the pinned SHA256 fingerprint.
  std::unique_ptr<SftpClient> NewClient() {
    auto c = std::make_unique<SftpClient>(std::make_shared<ClientOptions>());
    c->SetMeta(log_);
    c->Configure("sftp://" + server_->user() + "@" + server_->address() + "/ignored?hostKeySHA256=" +
                 Escaped(server_->host_key_sha256()) + "&keyFile=" + server_->client_key_path());
    return c;
  }
  std::unique_ptr<SftpClient> Connected() {
    auto c = NewClient();
    EXPECT_TRUE(c->Connect()) << log_->Text();
    return c;
  }
  static std::string Escaped(std::string s) {
    std::string out;
    for (char c : s) {
      if (c == '+')
        out += "%2B";
      else if (c == '/')
        out += "%2F";
      else if (c == '=')
        out += "%3D";
      else
        out += c;
    }
    return out;
  }
  std::string R(const std::string& rel) const { return (remote_ / rel).string(); }
  std::string L(const std::string& rel = "") const {
    return rel.empty() ? local_.string() : (local_ / rel).string();
  }

  static base::testing::SshdServer* server_;
  fs::path remote_, local_;
  std::shared_ptr<RecordingLogger> log_;
};

base::testing::SshdServer* SftpServerTest::server_ = nullptr;

TEST(SftpConfigureTest, UrlAndPayload) {
  SftpClient c(std::make_shared<ClientOptions>());
  c.Configure(
      "SFTP://bob:s%40cret@example.org:2222/some/path?hostKeySHA256=SHA256:abc%3D&keyFile=/"
      "k&keyFilePass=p&hostID=h");
  EXPECT_EQ(c.Host, "example.org:2222");
  EXPECT_EQ(c.User, "bob");
  EXPECT_EQ(c.Pass, "s@cret");
  EXPECT_EQ(c.HostKeySHA256, "SHA256:abc=");
  EXPECT_EQ(c.KeyFile, "/k");
  EXPECT_EQ(c.KeyFilePass, "p");
  EXPECT_EQ(c.HostID, "h");
  c.Configure("sftp://example.org");
  EXPECT_EQ(c.Host, "example.org:22");
  c.Configure("sftp://[::1]:23");
  EXPECT_EQ(c.Host, "[::1]:23");

  // Another scheme changes no connection field, but options are still reset by the payload.
  c.Options->DownloadPolicy = AlwaysOverwrite;
  c.Options->VersionsToKeepLocal = 7;
  c.Configure("ftp://other:21", R"({"upload_policy":2,"private_key":"PEM","host_key_md5":"aa"})");
  EXPECT_EQ(c.Host, "[::1]:23");
  EXPECT_EQ(c.Options->DownloadPolicy, 0);
  EXPECT_EQ(c.Options->UploadPolicy, 2);
  EXPECT_EQ(c.Options->VersionsToKeepLocal, 7);
  EXPECT_EQ(c.PrivateKeyPEM, "PEM");
  EXPECT_EQ(c.KeyFilePass, "");  // "private_key" without a pass clears the URL's
  EXPECT_EQ(c.HostKeyMD5, "aa");
  EXPECT_FALSE(c.InsecureSkipVerify);
}

TEST_F(SftpServerTest, HostKeyChecks) {
  struct Case {
    std::string md5, sha1, sha256;
    bool want;
    std::string message;
  };
  std::string md5_upper = server_->host_key_md5();
  std::erase(md5_upper, ':');
  for (char& ch : md5_upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string sha256_unpadded = server_->host_key_sha256();
  sha256_unpadded.pop_back();
  std::string sha1_unpadded = server_->host_key_sha1();
  while (sha1_unpadded.back() == '=') sha1_unpadded.pop_back();
  const Case cases[] = {
      {"", "", "", false,
       "SSH dial failed: ssh: handshake failed: no host key fingerprint configured; refusing "
       "connection to " +
           server_->address() + " (its host key is " + sha256_unpadded + ": set HostKeySHA256 to it once you have checked it)"},
      {"", "", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false,
       "host key SHA256 mismatch: got " + sha256_unpadded + " want SHA256:AAAA"},
      {"", "", sha256_unpadded, true, ""},  // as "ssh-keygen -l" prints it
      {"", "", sha256_unpadded.substr(7), true, ""},  // as many pages show it, without the prefix
      {"", "", "sha256:" + server_->host_key_sha256().substr(7), true, ""},
      {"", "", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false,
       "host key SHA256 mismatch: got " + sha256_unpadded + " want SHA256:AAAA"},
      {"", server_->host_key_sha1().substr(0, server_->host_key_sha1().find('=')), "", true, ""},
      {md5_upper, "", "", true, ""},
      {"MD5:" + server_->host_key_md5(), "", "", true, ""},
      {"", server_->host_key_sha1(), "", true, ""},
      {"", server_->host_key_sha1().substr(5), "", true, ""},
      {"", "SHA1:wrong", "", false, "host key SHA1 mismatch: got " + sha1_unpadded + " want SHA1:wrong"},
      {server_->host_key_md5(), "", "SHA256:wrong", true, ""},  // only MD5 is checked
      {"00:11", "", server_->host_key_sha256(), false,
       "host key MD5 mismatch: got " + server_->host_key_md5()},
  };
  for (const Case& c : cases) {
    log_->Clear();
    SftpClient cl(std::make_shared<ClientOptions>());
    cl.SetMeta(log_);
    cl.Host = server_->address();
    cl.User = server_->user();
    cl.KeyFile = server_->client_key_path();
    cl.HostKeyMD5 = c.md5;
    cl.HostKeySHA1 = c.sha1;
    cl.HostKeySHA256 = c.sha256;
    EXPECT_EQ(cl.Connect(), c.want) << c.md5 << c.sha1 << c.sha256 << "\n" << log_->Text();
    if (!c.want) {
      EXPECT_TRUE(
          log_->Has("ERROR SftpClient.Connect " +
                    (c.message.starts_with("SSH") ? c.message
                                                  : "SSH dial failed: ssh: handshake failed: " + c.message)))
          << log_->Text();
    }
    EXPECT_EQ(cl.Connected(), c.want);
    EXPECT_TRUE(cl.Close());
  }
}

TEST_F(SftpServerTest, SkippingVerificationIsExplicitAndLogged) {
  SftpClient cl(std::make_shared<ClientOptions>());
  cl.SetMeta(log_);
  cl.Configure("sftp://" + server_->user() + "@" + server_->address());
  cl.KeyFile = server_->client_key_path();
  cl.InsecureSkipVerify = true;
  ASSERT_TRUE(cl.Connect()) << log_->Text();
  EXPECT_TRUE(log_->Has("WARN SftpClient.Connect host key of " + server_->address() +
                        " accepted without verification"));
  EXPECT_TRUE(log_->Has("DEBUG SftpClient.Connect banner: test server banner\n")) << log_->Text();
  EXPECT_TRUE(log_->Has("INFO SftpClient.Connect connected to " + server_->address()));
}

TEST_F(SftpServerTest, LoginMethods) {
  // Inline key.
  {
    auto c = NewClient();
    c->KeyFile.clear();
    c->Configure("x:", R"({"private_key":)" + nlohmann::json(server_->ClientKeyText()).dump() + "}");
    EXPECT_TRUE(c->Connect()) << log_->Text();
  }
  // A PuTTY key file, encrypted with a pass phrase given in the URL.
  {
    const std::string k = server_->dir() + "/rsa_putty";
    WriteWholeFile(k + ".pass", "pp\n");
    // PUTTYDIR: puttygen's random seed stays in the test's folder (puttygen looks in the
    // account's own home as well as in HOME).
    ASSERT_EQ(std::system(("export PUTTYDIR=" + k + ".putty; ssh-keygen -q -t rsa -b 2048 -N '' -C p -f " + k +
                           " && cat " + k + ".pub >> " +
                           server_->dir() + "/authorized_keys && puttygen " + k +
                           " -O private --new-passphrase " + k + ".pass -o " + k + ".ppk")
                              .c_str()),
              0);
    auto c = std::make_unique<SftpClient>(std::make_shared<ClientOptions>());
    c->SetMeta(log_);
    c->Configure("sftp://" + server_->user() + "@" + server_->address() + "/?keyFile=" + k +
                 ".ppk&keyFilePass=pp&hostKeySHA256=" + Escaped(server_->host_key_sha256()));
    EXPECT_TRUE(c->Connect()) << log_->Text();
  }
  // A key file that does not load falls back to the password, which the server refuses.
  {
    log_->Clear();
    auto c = NewClient();
    c->KeyFile = server_->dir() + "/missing_key";
    c->Pass = "not-the-password";
    EXPECT_FALSE(c->Connect());
    EXPECT_TRUE(log_->Has("ERROR SftpClient.Connect failed to load key file: ")) << log_->Text();
    EXPECT_TRUE(
        log_->Has("ERROR SftpClient.Connect SSH dial failed: ssh: unable to authenticate with password"))
        << log_->Text();
  }
  {
    log_->Clear();
    SftpClient c(std::make_shared<ClientOptions>());
    c.SetMeta(log_);
    EXPECT_FALSE(c.Connect());
    EXPECT_TRUE(log_->Has("ERROR SftpClient.Connect Host is empty"));
    EXPECT_FALSE(c.MakeDir("/x"));
    EXPECT_TRUE(c.ListDir("/", 0).empty());
    EXPECT_FALSE(c.Upload("/tmp/*", "/x"));
    EXPECT_TRUE(log_->Has("ERROR SftpClient.MakeDir not connected"));
    EXPECT_TRUE(log_->Has("ERROR SftpClient.ListDir not connected"));
    EXPECT_TRUE(log_->Has("ERROR SftpClient.Upload not connected"));
  }
}

TEST_F(SftpServerTest, FolderOperationsAndListings) {
  auto c = Connected();
  ASSERT_TRUE(c->MakeDir(R("a/b/c")));
  ASSERT_TRUE(c->MakeDir(R("a/b/c")));  // existing is fine
  WriteWholeFile(remote_ / "a/one.txt", "1");
  WriteWholeFile(remote_ / "a/b/two.csv", "22");
  fs::create_symlink(remote_ / "a/one.txt", remote_ / "a/link.txt");
  EXPECT_EQ(Names(c->ListDir(R("a"), LIST_ALL)), (std::vector<std::string>{"b/", "link.txt", "one.txt"}));
  EXPECT_EQ(Names(c->ListDir(R("a"), LIST_DIRS)), (std::vector<std::string>{"b/"}));
  EXPECT_EQ(Names(c->ListDirR(R("a"), LIST_FILES)),
            (std::vector<std::string>{"b/two.csv", "link.txt", "one.txt"}));
  EXPECT_EQ(Names(c->ListDirR(R("a"), 9)),
            (std::vector<std::string>{"b/", "b/c/", "b/two.csv", "link.txt", "one.txt"}));
  EXPECT_EQ(Names(c->ListFiles(R("a"), "*.txt")), (std::vector<std::string>{"link.txt", "one.txt"}));
  EXPECT_TRUE(c->ListFiles(R("a"), "").empty());
  EXPECT_TRUE(c->ListFiles(R("a"), "[x").empty());
  EXPECT_EQ(Names(c->ListFilesR(R("a"), "*.csv")), (std::vector<std::string>{"b/two.csv"}));
  EXPECT_TRUE(c->ListDirR(R("missing"), 0).empty());
  EXPECT_FALSE(log_->Has("ERROR"));
  EXPECT_TRUE(c->ListDir(R("missing"), 0).empty());
  EXPECT_TRUE(log_->Has("ERROR SftpClient.ListDir ReadDir " + R("missing") + ": file does not exist"))
      << log_->Text();

  auto st = c->Stat(R("a/b/two.csv"));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "two.csv");
  EXPECT_EQ(st->Type, "FILE");
  EXPECT_EQ(st->Size, 2);
  log_->Clear();
  EXPECT_FALSE(c->Stat(R("nope")));
  EXPECT_TRUE(log_->Has("TRACE SftpClient.Stat stat " + R("nope")));
  EXPECT_FALSE(log_->Has("ERROR"));

  EXPECT_TRUE(c->Rename(R("a/one.txt"), R("a/uno.txt")));
  EXPECT_TRUE(fs::exists(remote_ / "a/uno.txt"));
  EXPECT_FALSE(c->Rename(R("a/none"), R("a/x")));
  EXPECT_TRUE(log_->Has("ERROR SftpClient.Rename rename " + R("a/none") + " -> " + R("a/x") + ": "));
  EXPECT_TRUE(c->RenDir(R("a/b/c"), R("a/b/d")));
  EXPECT_TRUE(c->DelDir(R("a/b/d")));
  EXPECT_FALSE(c->DelDir(R("a/b")));  // not empty
  EXPECT_TRUE(log_->Has("ERROR SftpClient.DelDir RemoveDirectory " + R("a/b")));
  EXPECT_TRUE(c->Delete(R("a/uno.txt")));
  EXPECT_FALSE(c->Delete(R("a/uno.txt")));

  // DelTree removes links without following them.
  WriteWholeFile(remote_ / "keep/target.txt", "t");
  fs::create_symlink(remote_ / "keep", remote_ / "a/b/dirlink");
  EXPECT_TRUE(c->DelTree(R("a")));
  EXPECT_FALSE(fs::exists(remote_ / "a"));
  EXPECT_TRUE(fs::exists(remote_ / "keep/target.txt"));
  EXPECT_TRUE(c->DelTree(R("missing")));
  EXPECT_TRUE(c->DelTree(R("keep/target.txt")));
  EXPECT_FALSE(fs::exists(remote_ / "keep/target.txt"));
}

TEST_F(SftpServerTest, DownloadPatternsAndPolicies) {
  auto c = Connected();
  WriteWholeFile(remote_ / "in/a.txt", "AAAA");
  WriteWholeFile(remote_ / "in/b.txt", "BB");
  WriteWholeFile(remote_ / "in/c.csv", "C");
  WriteWholeFile(remote_ / "in/sub/d.txt", "D");
  const auto old_time = std::chrono::system_clock::now() - std::chrono::hours(48);
  SetMTime(remote_ / "in/a.txt", old_time);

  ASSERT_TRUE(c->Download(R("in/*.txt"), L("dl"))) << log_->Text();
  EXPECT_EQ(ReadWholeFile(local_ / "dl/a.txt"), "AAAA");
  EXPECT_EQ(ReadWholeFile(local_ / "dl/b.txt"), "BB");
  EXPECT_FALSE(fs::exists(local_ / "dl/c.csv"));
  EXPECT_LT(std::chrono::abs(MTime(local_ / "dl/a.txt") - old_time), std::chrono::seconds(1));

  log_->Clear();
  EXPECT_TRUE(c->Download(R("in/*.nothing"), L("dl")));
  EXPECT_TRUE(log_->Has("INFO SftpClient.Download no remote files matched: " + R("in/*.nothing")));
  EXPECT_TRUE(c->Download(R("in/sub"), L("dl")));  // a folder without recursion
  EXPECT_FALSE(fs::exists(local_ / "dl/d.txt"));
  EXPECT_FALSE(c->Download(R("in/[x"), L("dl")));
  EXPECT_TRUE(log_->Has("ERROR SftpClient.Download remote glob error: syntax error in pattern"));

  // Each policy against the local copies (a.txt locally 4 bytes and new, b.txt 2 bytes).
  WriteWholeFile(remote_ / "in/a.txt", "changed!");  // size differs, remote newer
  WriteWholeFile(local_ / "dl/b.txt", "bb");         // same size
  SetMTime(local_ / "dl/b.txt", std::chrono::system_clock::now() + std::chrono::hours(1));
  struct Case {
    int64_t policy;
    std::string want_a, want_b;
  } cases[] = {
      {NeverOverwrite, "AAAA", "bb"},
      {OverwriteIfNewer, "changed!", "bb"},     // remote b.txt is older than the local copy
      {OverwriteIfDiffSize, "changed!", "bb"},  // b.txt has the same size
      {AlwaysOverwrite, "changed!", "BB"},
  };
  for (const Case& k : cases) {
    WriteWholeFile(local_ / "dl/a.txt", "AAAA");
    SetMTime(local_ / "dl/a.txt", std::chrono::system_clock::now() - std::chrono::hours(1));
    WriteWholeFile(local_ / "dl/b.txt", "bb");
    SetMTime(local_ / "dl/b.txt", std::chrono::system_clock::now() + std::chrono::hours(1));
    log_->Clear();
    c->Options->DownloadPolicy = k.policy;
    ASSERT_TRUE(c->Download(R("in/?.txt"), L("dl")));
    EXPECT_EQ(ReadWholeFile(local_ / "dl/a.txt"), k.want_a) << k.policy;
    EXPECT_EQ(ReadWholeFile(local_ / "dl/b.txt"), k.want_b) << k.policy;
    if (k.policy == NeverOverwrite) {
      EXPECT_TRUE(log_->Has("DEBUG SftpClient.doActualDownload skip (overwrite policy): " + L("dl/a.txt")));
    }
  }

  // Recursive layouts.
  c->Options->DownloadPolicy = AlwaysOverwrite;
  ASSERT_TRUE(c->DownloadR(R("in"), L("flat")));
  ASSERT_TRUE(c->DownloadWithPathR(R("in"), L("tree"), 0));
  ASSERT_TRUE(c->DownloadWithPathR(R("in"), L("cut"), 1));
  EXPECT_TRUE(fs::exists(local_ / "flat/d.txt"));
  EXPECT_TRUE(fs::exists(local_ / "tree/in/sub/d.txt"));
  EXPECT_TRUE(fs::exists(local_ / "cut/sub/d.txt"));
  ASSERT_TRUE(c->DownloadWithPath(R("in/c.csv"), L("wp"), 0));
  EXPECT_TRUE(fs::exists(local_ / "wp/c.csv"));
  // No temporary file is left anywhere.
  for (const auto& e : fs::recursive_directory_iterator(local_))
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
}

TEST_F(SftpServerTest, HostileNamesFromTheServerStayInsideTheDestination) {
  // A backslash is an ordinary character in a POSIX name, but the path builder reads it as a
  // separator, so this listed name would climb out of the local folder.
  WriteWholeFile(remote_ / "in" / "..\\..\\..\\escaped.txt", "x");
  WriteWholeFile(remote_ / "in" / "ok.txt", "ok");
  auto c = Connected();
  EXPECT_FALSE(c->DownloadWithPathR(R("in"), L("dst"), 0));
  EXPECT_TRUE(
      log_->Has("ERROR SftpClient.Download refusing " + R("in") + "/..\\..\\..\\escaped.txt: local path "))
      << log_->Text();
  EXPECT_EQ(ReadWholeFile(local_ / "dst/in/ok.txt"), "ok");
  EXPECT_FALSE(fs::exists(local_.parent_path() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(local_ / "escaped.txt"));
  // A pattern whose folder part holds wildcards makes every relative path climb.
  EXPECT_FALSE(c->DownloadWithPath(R("*/ok.txt"), L("wild"), 0));
  EXPECT_FALSE(fs::exists(local_ / "wild"));
  EXPECT_TRUE(c->Download(R("*/ok.txt"), L("wild")));
  EXPECT_EQ(ReadWholeFile(local_ / "wild/ok.txt"), "ok");
}

TEST_F(SftpServerTest, DownloadTempNameVersionsAndSourceDeletion) {
  auto c = Connected();
  c->Options->DownloadPolicy = AlwaysOverwrite;
  c->Options->DownloadWithTempName = true;
  c->Options->VersionedDownload = true;
  c->Options->VersionsToKeepLocal = 2;
  c->Options->AdjustTimeOnDownload = false;
  for (int i = 0; i < 4; i++) {
    WriteWholeFile(remote_ / "v.txt", "version " + std::to_string(i));
    ASSERT_TRUE(c->Download(R("v.txt"), L())) << log_->Text();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ReadWholeFile(local_ / "v.txt"), "version 3");
  EXPECT_FALSE(fs::exists(local_ / "v.txt.tempfile"));
  EXPECT_GT(MTime(local_ / "v.txt"), std::chrono::system_clock::now() - std::chrono::minutes(1));
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(local_ / ".ver")) kept.push_back(ReadWholeFile(e.path()));
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{"version 1", "version 2"}));

  c->Options->DeleteSourceAfterDownload = true;
  ASSERT_TRUE(c->Download(R("v.txt"), L("moved")));
  EXPECT_FALSE(fs::exists(remote_ / "v.txt"));
  EXPECT_EQ(ReadWholeFile(local_ / "moved/v.txt"), "version 3");
}

TEST_F(SftpServerTest, UploadPatternsPoliciesTempNamesVersionsAndTimes) {
  auto c = Connected();
  WriteWholeFile(local_ / "up/a.txt", "a1");
  WriteWholeFile(local_ / "up/b.txt", "b1");
  WriteWholeFile(local_ / "up/sub/c.txt", "c1");
  const auto old_time = std::chrono::system_clock::now() - std::chrono::hours(30);
  SetMTime(local_ / "up/a.txt", old_time);

  ASSERT_TRUE(c->Upload(L("up/*.txt"), R("dst"))) << log_->Text();
  EXPECT_EQ(ReadWholeFile(remote_ / "dst/a.txt"), "a1");
  EXPECT_LT(std::chrono::abs(MTime(remote_ / "dst/a.txt") - old_time), std::chrono::seconds(1));
  log_->Clear();
  EXPECT_TRUE(c->Upload(L("up/*.none"), R("dst")));
  EXPECT_TRUE(log_->Has("INFO SftpClient.Upload no local files matched: "));

  // Policies: a.txt changes size and is newer locally; b.txt keeps its size and is older.
  struct Case {
    int64_t policy;
    std::string want_a, want_b;
  } cases[] = {
      {NeverOverwrite, "a1", "b1"},
      {OverwriteIfNewer, "a22", "b1"},
      {OverwriteIfDiffSize, "a22", "b1"},
      {AlwaysOverwrite, "a22", "b2"},
  };
  for (const Case& k : cases) {
    WriteWholeFile(remote_ / "dst/a.txt", "a1");
    WriteWholeFile(remote_ / "dst/b.txt", "b1");
    SetMTime(remote_ / "dst/a.txt", std::chrono::system_clock::now() - std::chrono::hours(2));
    WriteWholeFile(local_ / "up/a.txt", "a22");
    WriteWholeFile(local_ / "up/b.txt", "b2");
    SetMTime(local_ / "up/b.txt", std::chrono::system_clock::now() - std::chrono::hours(5));
    c->Options->UploadPolicy = k.policy;
    ASSERT_TRUE(c->Upload(L("up/?.txt"), R("dst")));
    EXPECT_EQ(ReadWholeFile(remote_ / "dst/a.txt"), k.want_a) << k.policy;
    EXPECT_EQ(ReadWholeFile(remote_ / "dst/b.txt"), k.want_b) << k.policy;
  }

  // Recursive with path, cut 1; temporary names; remote versions pruned to 2.
  c->Options->UploadPolicy = AlwaysOverwrite;
  c->Options->UploadWithTempName = true;
  c->Options->VersionedUpload = true;
  c->Options->VersionsToKeepRemote = 2;
  for (int i = 0; i < 4; i++) {
    WriteWholeFile(local_ / "up/sub/c.txt", "c" + std::to_string(i));
    // Whole seconds apart: the server keeps times to the second, and pruning goes by time.
    SetMTime(local_ / "up/sub/c.txt", std::chrono::system_clock::now() - std::chrono::hours(10 - i));
    ASSERT_TRUE(c->UploadWithPathR(L("up"), R("tree"), 1)) << log_->Text();
  }
  EXPECT_EQ(ReadWholeFile(remote_ / "tree/sub/c.txt"), "c3");
  EXPECT_FALSE(fs::exists(remote_ / "tree/sub/c.txt.tempfile"));
  std::vector<std::string> versions;
  for (const auto& e : fs::directory_iterator(remote_ / "tree/sub/.ver"))
    versions.push_back(ReadWholeFile(e.path()));
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<std::string>{"c1", "c2"}));

  c->Options->DeleteSourceAfterUpload = true;
  ASSERT_TRUE(c->UploadR(L("up/sub"), R("flat")));
  EXPECT_EQ(ReadWholeFile(remote_ / "flat/c.txt"), "c3");
  EXPECT_FALSE(fs::exists(local_ / "up/sub/c.txt"));

  // Without temporary names an upload still replaces an existing file whole (the plain SFTP
  // rename refuses an existing target), with the local time, and leaves no hidden file behind.
  c->Options->UploadWithTempName = false;
  c->Options->VersionedUpload = false;
  c->Options->DeleteSourceAfterUpload = false;
  WriteWholeFile(local_ / "up/b.txt", "b-final");
  SetMTime(local_ / "up/b.txt", old_time);
  ASSERT_TRUE(c->Upload(L("up/b.txt"), R("dst"))) << log_->Text();
  EXPECT_EQ(ReadWholeFile(remote_ / "dst/b.txt"), "b-final");
  EXPECT_LT(std::chrono::abs(MTime(remote_ / "dst/b.txt") - old_time), std::chrono::seconds(1));
  for (const auto& e : fs::recursive_directory_iterator(remote_)) {
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().string().find(".tempfile"), std::string::npos) << e.path();
  }
}

// A versioned transfer whose backup cannot be made (".ver" is a file here) fails and leaves the
// target holding the old version; a new file has nothing to back up and still goes up.
TEST_F(SftpServerTest, VersionedTransfersKeepTheTargetWhenItsBackupFails) {
  auto c = Connected();
  WriteWholeFile(remote_ / "dst/r.txt", "old");
  WriteWholeFile(remote_ / "dst/.ver", "a file where the version folder goes");
  WriteWholeFile(local_ / "up/r.txt", "new");
  WriteWholeFile(local_ / "up/n.txt", "fresh");
  c->Options->UploadPolicy = AlwaysOverwrite;
  c->Options->VersionedUpload = true;
  EXPECT_FALSE(c->Upload(L("up/r.txt"), R("dst")));
  EXPECT_TRUE(log_->Has("ERROR SftpClient.doActualUpload version backup " + R("dst/r.txt") + ": "))
      << log_->Text();
  EXPECT_EQ(ReadWholeFile(remote_ / "dst/r.txt"), "old");
  EXPECT_TRUE(c->Upload(L("up/n.txt"), R("dst"))) << log_->Text();
  EXPECT_EQ(ReadWholeFile(remote_ / "dst/n.txt"), "fresh");
  // The same for a versioned download over a local file.
  WriteWholeFile(local_ / "down/r.txt", "mine");
  WriteWholeFile(local_ / "down/.ver", "a file where the version folder goes");
  c->Options->DownloadPolicy = AlwaysOverwrite;
  c->Options->VersionedDownload = true;
  EXPECT_FALSE(c->Download(R("dst/r.txt"), L("down")));
  EXPECT_TRUE(log_->Has("ERROR SftpClient.doActualDownload version backup " + L("down") + "/r.txt: "))
      << log_->Text();
  EXPECT_EQ(ReadWholeFile(local_ / "down/r.txt"), "mine");
}

TEST_F(SftpServerTest, OnTheFlyEncryptionRoundTrips) {
  auto c = Connected();
  const std::string plain = RandomBytes(3 * 1024 * 1024 + 77, 11);
  WriteWholeFile(local_ / "secret.bin", plain);
  c->Options->UploadPolicy = AlwaysOverwrite;
  c->Options->DownloadPolicy = AlwaysOverwrite;
  c->Options->OTFE = true;
  c->Options->OTFEKey = "correct horse";
  for (int64_t algo : {OTFEAlgoAES256GCM, OTFEAlgoOpenPGP}) {
    c->Options->OTFEAlgorithm = algo;
    ASSERT_TRUE(c->Upload(L("secret.bin"), R("enc"))) << log_->Text();
    const std::string stored = ReadWholeFile(remote_ / "enc/secret.bin");
    EXPECT_EQ(stored.find(plain.substr(1000, 64)), std::string::npos);
    if (algo == OTFEAlgoAES256GCM) {
      EXPECT_EQ(stored.size(), plain.size() + 44);
    }
    // What the server holds opens with the pass phrase alone.
    kavel::BytesReader in(stored);
    kavel::StringWriter out;
    ASSERT_TRUE(otfe::Decrypt(algo, "correct horse", in, out));
    EXPECT_TRUE(out.str() == plain);
    ASSERT_TRUE(c->Download(R("enc/secret.bin"), L("back")));
    EXPECT_TRUE(ReadWholeFile(local_ / "back/secret.bin") == plain);
  }
  // The wrong key fails the file and leaves nothing under its name.
  c->Options->OTFEAlgorithm = OTFEAlgoAES256GCM;
  ASSERT_TRUE(c->Upload(L("secret.bin"), R("enc")));
  c->Options->OTFEKey = "wrong";
  log_->Clear();
  EXPECT_FALSE(c->Download(R("enc/secret.bin"), L("wrong")));
  EXPECT_TRUE(log_->Has("ERROR SftpClient.doActualDownload transfer " + R("enc/secret.bin") + " -> " +
                        L("wrong/secret.bin") + ": otfe aes decrypt: open: "))
      << log_->Text();
  EXPECT_TRUE(fs::is_empty(local_ / "wrong"));
  // An empty key means plain transfers even with OTFE on.
  c->Options->OTFEKey = "";
  ASSERT_TRUE(c->Upload(L("secret.bin"), R("plain")));
  EXPECT_TRUE(ReadWholeFile(remote_ / "plain/secret.bin") == plain);
}

TEST_F(SftpServerTest, ServerKilledMidTransferLeavesNoPartialTarget) {
  const std::string big = RandomBytes(256 * 1024 * 1024, 5);
  WriteWholeFile(remote_ / "big.bin", big);
  WriteWholeFile(local_ / "big.bin", "previous local content");
  {
    auto c = Connected();
    c->Options->DownloadPolicy = AlwaysOverwrite;
    std::thread killer([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      server_->KillSessions();
    });
    EXPECT_FALSE(c->Download(R("big.bin"), L()));
    killer.join();
    EXPECT_TRUE(log_->Has("ERROR SftpClient.doActualDownload transfer " + R("big.bin") + " -> " +
                          L("big.bin") + ": "))
        << log_->Text();
    // The earlier file is untouched and no partial file is left beside it.
    EXPECT_EQ(ReadWholeFile(local_ / "big.bin"), "previous local content");
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(local_)) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
    EXPECT_FALSE(c->Stat(R("big.bin")));  // the dropped connection fails every later call
  }
  // Uploads: the target is left as it was, absent or with its earlier content.
  WriteWholeFile(local_ / "up.bin", big);
  for (bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists ? "existing target" : "new target");
    fs::remove_all(remote_ / "up");
    if (target_exists) WriteWholeFile(remote_ / "up/up.bin", "previous remote content");
    log_->Clear();
    auto c = Connected();
    c->Options->UploadPolicy = AlwaysOverwrite;
    std::thread killer([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      server_->KillSessions();
    });
    EXPECT_FALSE(c->Upload(L("up.bin"), R("up")));
    killer.join();
    EXPECT_TRUE(
        log_->Has("ERROR SftpClient.doActualUpload transfer " + L("up.bin") + " -> " + R("up/up.bin") + ": "))
        << log_->Text();
    if (target_exists)
      EXPECT_EQ(ReadWholeFile(remote_ / "up/up.bin"), "previous remote content");
    else
      EXPECT_FALSE(fs::exists(remote_ / "up/up.bin"));
  }
}

}  // namespace
}  // namespace skrivo::clients::sftp
