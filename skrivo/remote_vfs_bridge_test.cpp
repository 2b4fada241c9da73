// Scripts building the remote back-ends of the VFS bridge by their type words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/sshd_server.h"
#include "base/testing/temp_dir.h"
#include "kavel/ferroxfs/memory_client_test.h"
#include "nakku/json.h"
#include "skrivo/engine_test_util.h"
#include "skrivo/host/host_call.h"
#include "skrivo/api/vfs/remote_vfs.h"
#include "skrivo/host/runtime.h"

namespace skrivo {
namespace {

// Gives each script a global note function that appends its first argument, as text, to notes_.
// Scripts report through it and the tests compare the entries in order.
class RemoteVfsBridgeTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The back-ends are registered before a test runs its script, so that VirtualFS can find them
    // by type word.
    api::vfs::RegisterRemoteVFSBackends();
    engine_.AddExtension([this](Runtime& rt) {
      rt.SetGlobal("note", HostValue::Function([this](Args& a) {
        notes_.push_back(a.Text(0));
        return HostValue();
      }));
    });
  }
  std::vector<std::string> notes_;
};

TEST_F(RemoteVfsBridgeTest, FerroxFileSystemsRunOverTheHostsClient) {
  // The test keeps its own pointer to the client, so it can inspect the recorded calls after the
  // script has run.
  auto client = std::make_shared<kavel::ferroxfs::testing::MemClient>();
  engine_.CurrentUser = "alice";
  engine_.OnFerroxClientNeeded = [client] { return std::any(kavel::ferroxfs::IClientPtr(client)); };
  auto ran = Run(
      "var f = new VirtualFS(VfsTypeFERROX, 'ferrox://docs/in', 'ignored');"
      "note(String(f.MkdirAll('/daily').Ok()));"
      "note(f.Stat('/daily').Info().Type);");
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[0], "true");
  EXPECT_EQ(notes_[1], "DIR");
  auto made = client->Calls("MkdirAll");
  // Only the first two calls are pinned down. In the target, "docs" becomes the VFS name and "/in"
  // the base path, which is put before script paths: "/daily" arrives as "/in/daily".
  ASSERT_GE(made.size(), 2u);
  EXPECT_EQ(made[0].path, "/in");  // the base path, made at construction
  EXPECT_EQ(made[0].sess, "script-7");
  EXPECT_EQ(made[0].user, "alice");
  EXPECT_EQ(made[0].vfs, "docs");
  EXPECT_EQ(made[1].path, "/in/daily");
}

// Walks through the failures one at a time: no callback, an empty value, a value of another type,
// and last a target with the wrong scheme.
TEST_F(RemoteVfsBridgeTest, FerroxNeedsAClientOfTheRightType) {
  EXPECT_EQ(ErrorText(Run("new VirtualFS('FERROX', 'ferrox://docs', '')")),
            "scripting engine recovered from: kavel: FERROX support not available (GetFerroxClient not configured)");
  engine_.OnFerroxClientNeeded = [] { return std::any(); };
  EXPECT_EQ(ErrorText(Run("new VirtualFS('FERROX', 'ferrox://docs', '')")),
            "scripting engine recovered from: kavel: FERROX client not available");
  engine_.OnFerroxClientNeeded = [] { return std::any(42); };
  EXPECT_EQ(ErrorText(Run("new VirtualFS('FERROX', 'ferrox://docs', '')")),
            "scripting engine recovered from: kavel: unexpected FERROX client type");
  // With a proper client in place, the remaining error can only come from the target.
  auto client = std::make_shared<kavel::ferroxfs::testing::MemClient>();
  engine_.OnFerroxClientNeeded = [client] { return std::any(kavel::ferroxfs::IClientPtr(client)); };
  EXPECT_EQ(ErrorText(Run("new VirtualFS('FERROX', 'sftp://docs', '')")),
            "scripting engine recovered from: VFS name cannot be empty");
}

// A script copies a local file to a real SFTP server through the bridge, with the credentials in
// the payload and the pinned host key in the target.
TEST_F(RemoteVfsBridgeTest, SftpFileSystemsCopyFromALocalDisk) {
  auto server = base::testing::SshdServer::Start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  base::testing::TempDir local;
  // The temporary stream closes at the end of this statement, so the contents are on disk before
  // the script copies them.
  std::ofstream(local / "report.csv") << "a,b\n1,2\n";
  std::string pin;
  // A plus sign in a query can be read as a space, so it is escaped, and the padding is dropped:
  // "ab+c=" becomes "ab%2Bc".
  for (char c : (*server)->host_key_sha256())
    if (c != '=') pin += c == '+' ? std::string("%2B") : std::string(1, c);
  const std::string target = "sftp://127.0.0.1:" + std::to_string((*server)->port()) + (*server)->home() +
                             "/in?hostKeyFingerprint=" + pin;
  nakku::Json payload = {{"username", (*server)->user()}, {"private_key", (*server)->ClientKeyText()}};
  // The lambda refers to locals of this test, which live until the script has finished.
  engine_.AddExtension([&](Runtime& rt) {
    rt.SetGlobal("LOCAL", local.path());
    rt.SetGlobal("TARGET", target);
    rt.SetGlobal("PAYLOAD", payload.dump());
  });
  // Only the base directory is made here. The script expects "/daily" to be a directory
  // afterwards, so the copy has to create the missing parent itself.
  std::filesystem::create_directories((*server)->home() + "/in");
  auto ran = Run(
      "var disk = new VirtualFS(VfsTypeDisk, LOCAL, '');"
      "var remote = new VirtualFS(VfsTypeSFTP, TARGET, PAYLOAD);"
      "note(disk.CopyToVFS('/report.csv', remote, '/daily/report.csv').ErrorMsg());"
      "note(remote.ReadFileAsText('/daily/report.csv', 0, 0, FromStart).Data());"
      "note(remote.Stat('/daily').Info().Type);");
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_EQ(notes_.size(), 3u);
  // An empty message means the copy succeeded.
  EXPECT_EQ(notes_[0], "");
  EXPECT_EQ(notes_[1], "a,b\n1,2\n");
  EXPECT_EQ(notes_[2], "DIR");
  // A password in the target is refused before anything is dialled.
  EXPECT_NE(ErrorText(Run("new VirtualFS('SFTP', 'sftp://u:pw@127.0.0.1/x', '')")).find("put it in the payload"),
            std::string::npos);
}

}  // namespace
}  // namespace skrivo
