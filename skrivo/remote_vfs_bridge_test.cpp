// Scripts building the remote back-ends of the VFS bridge by their type words.
#include <gtest/gtest.h>

#include "kavel/ferroxfs/memory_client_test.h"
#include "skrivo/engine_test_util.h"
#include "skrivo/internal/host_call.h"
#include "skrivo/internal/remote_vfs.h"
#include "skrivo/internal/runtime.h"

namespace skrivo {
namespace {

using internal::Args;
using internal::HostValue;

class RemoteVfsBridgeTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    internal::RegisterRemoteVFSBackends();
    engine_.AddExtension([this](internal::Runtime& rt) {
      rt.SetGlobal("note", HostValue::Function([this](Args& a) {
        notes_.push_back(a.Text(0));
        return HostValue();
      }));
    });
  }
  std::vector<std::string> notes_;
};

TEST_F(RemoteVfsBridgeTest, FerroxFileSystemsRunOverTheHostsClient) {
  auto client = std::make_shared<kavel::ferroxfs::testing::MemClient>();
  engine_.CurrentUser = "alice";
  engine_.OnFerroxClientNeeded = [client] { return std::any(ferrox_lib::ferroxlib::IClientPtr(client)); };
  auto ran = Run(
      "var f = new VirtualFS(VfsTypeFERROX, 'ferrox://docs/in', 'ignored');"
      "note(String(f.MkdirAll('/daily').Ok()));"
      "note(f.Stat('/daily').Info().Type);");
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_EQ(notes_[0], "true");
  EXPECT_EQ(notes_[1], "DIR");
  auto made = client->Calls("MkdirAll");
  ASSERT_GE(made.size(), 2u);
  EXPECT_EQ(made[0].path, "/in");  // the base path, made at construction
  EXPECT_EQ(made[0].sess, "script-7");
  EXPECT_EQ(made[0].user, "alice");
  EXPECT_EQ(made[0].vfs, "docs");
  EXPECT_EQ(made[1].path, "/in/daily");
}

TEST_F(RemoteVfsBridgeTest, FerroxNeedsAClientOfTheRightType) {
  EXPECT_EQ(ErrorText(Run("new VirtualFS('FERROX', 'ferrox://docs', '')")),
            "scripting engine recovered from: kavel: FERROX support not available (GetFerroxClient not configured)");
  engine_.OnFerroxClientNeeded = [] { return std::any(); };
  EXPECT_EQ(ErrorText(Run("new VirtualFS('FERROX', 'ferrox://docs', '')")),
            "scripting engine recovered from: kavel: FERROX client not available");
  engine_.OnFerroxClientNeeded = [] { return std::any(42); };
  EXPECT_EQ(ErrorText(Run("new VirtualFS('FERROX', 'ferrox://docs', '')")),
            "scripting engine recovered from: kavel: unexpected FERROX client type");
  auto client = std::make_shared<kavel::ferroxfs::testing::MemClient>();
  engine_.OnFerroxClientNeeded = [client] { return std::any(ferrox_lib::ferroxlib::IClientPtr(client)); };
  EXPECT_EQ(ErrorText(Run("new VirtualFS('FERROX', 'sftp://docs', '')")),
            "scripting engine recovered from: VFS name cannot be empty");
}

}  // namespace
}  // namespace skrivo
