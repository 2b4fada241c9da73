/*
 * Tests the engines NewEngine builds, partly by calling their hooks directly and partly by running
 * short scripts. The fixture holds a temporary store and a halt registry, and scripts report back
 * through note, whose arguments collect in notes_. Tests that only call hooks clear the halt entry
 * themselves, because NewEngine registers one even when nothing is run.
 */
#include "movrit/scripting/engine_factory.h"

#include <gtest/gtest.h>

#include <thread>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"
#include "movrit/metrics/metrics.h"
#include "movrit/scripting/halt.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/runtime.h"

namespace movrit::scripting {
namespace {

using skrivo::Args;
using skrivo::HostValue;

// TearDown releases the store while program_data_ still exists; the members go only afterwards.
// notes_ and halts_ last for the whole test, so several calls of Run add to the same list.
class EngineFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = cfg::testing::OpenStore();
    ASSERT_TRUE(store_);
  }
  void TearDown() override { store_.reset(); }

  // Runs source in an engine from NewEngine; "note" keeps what the script passes.
  base::Status Run(std::string_view job_id, std::string_view source) {
    skrivo::SkrivoEngine engine =
        NewEngine(*store_, halts_, scribbet::NewDiscard(), job_id, "apikey:ci", {{"p", "v"}});
    engine.AddExtension([this](skrivo::Runtime& rt) {
      rt.SetGlobal("note", HostValue::Function([this](Args& a) {
                     notes_.push_back(a.Text(0));
                     return HostValue();
                   }));
    });
    auto st = engine.Run(base::Background(), job_id, "name", source, std::chrono::nanoseconds(0));
    halts_.ClearHalt(job_id);
    return st;
  }

  cfg::testing::TempProgramData program_data_;
  std::unique_ptr<cfg::Store> store_;
  HaltRegistry halts_;
  std::vector<std::string> notes_;
};

TEST_F(EngineFactoryTest, HooksAndJobGlobals) {
  skrivo::SkrivoEngine engine = NewEngine(*store_, halts_, scribbet::NewDiscard(), "job-f", "apikey:ci", {});
  halts_.ClearHalt("job-f");
  EXPECT_EQ(engine.CurrentUser, "apikey:ci");
  EXPECT_EQ(engine.OnUserAgentNeeded(), "tarvoline-movrit/4.1.2");
  auto registry = engine.OnModuleRegistryNeeded();
  ASSERT_TRUE(registry.has_value());
  // The missing module registry arrives as a null pointer inside a success, while the Ferrox
  // client comes back as an empty any.
  EXPECT_EQ(*registry, nullptr);
  EXPECT_FALSE(engine.OnFerroxClientNeeded().has_value());

  // JobID and ScriptID() agree because Run passes job_id both to NewEngine and as the script's id
  // to engine.Run.
  ASSERT_TRUE(Run("job-g", "note(JobID); note(ScriptID()); note(Params('p'))"));
  EXPECT_EQ(notes_, (std::vector<std::string>{"job-g", "job-g", "v"}));
}

TEST_F(EngineFactoryTest, FerroxFileSystemsFailForWantOfAClient) {
  // The empty client from provideFerroxClient surfaces when the script creates the file system, as
  // a failed run and not as a failed engine build.
  auto st = Run("job-fx", "new VirtualFS(VfsTypeFERROX, 'ferrox://docs/', '')");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "scripting engine recovered from: kavel: FERROX client not available");
}

TEST_F(EngineFactoryTest, NamedSecretsAndStoredFileSystemsComeFromTheStore) {
  cfg::NamedSecret secret{.Name = "db-password"};
  secret.Value.Set("s3cr3t");
  ASSERT_TRUE(cfg::SaveNamedSecret(*store_, secret));
  skrivo::SkrivoEngine engine = NewEngine(*store_, halts_, scribbet::NewDiscard(), "job-s", "", {});
  halts_.ClearHalt("job-s");
  EXPECT_EQ(engine.OnSecretNeeded("db-password").value(), "s3cr3t");
  auto missing = engine.OnSecretNeeded("nope");
  ASSERT_FALSE(missing.has_value());
  // Compared with the store's own message, so the test requires the hook to pass the error on
  // unchanged, whatever its wording.
  EXPECT_EQ(missing.error().message(), cfg::GetSecretValue(*store_, "nope").error().message());

  auto vfs = engine.OnVFSByNameNeeded("no-such-vfs");
  ASSERT_FALSE(vfs.has_value());
  EXPECT_EQ(vfs.error().message(), "VFS profile not found: no-such-vfs");
}

TEST_F(EngineFactoryTest, SettingsHooksReadTheCurrentSettingsAtEveryCall) {
  cfg::SrvConfig settings = cfg::GetAtomicConfig(*store_);
  settings.SMTPConfig.Host = "mail.example";
  settings.SMTPConfig.Port = 587;
  settings.SMTPConfig.Username = "robot";
  settings.SMTPConfig.Password.Set("mail-pass");
  settings.SMTPConfig.FromAddr = "robot@example";
  settings.SMTPConfig.TLSMode = "starttls";
  settings.SMTPConfig.CustomHelo = "helo.example";
  settings.TwilioConfig.AccountSID = "AC1";
  settings.TwilioConfig.AuthToken.Set("tw-token");
  settings.TwilioConfig.FromNumber = "+100";
  settings.SlackConfig.WebhookURL.Set("https://hooks.example/x");
  ASSERT_TRUE(cfg::SaveConfig(*store_, settings));

  skrivo::SkrivoEngine engine = NewEngine(*store_, halts_, scribbet::NewDiscard(), "job-m", "", {});
  halts_.ClearHalt("job-m");
  skrivo::SMTPConfig smtp = engine.OnSMTPConfigNeeded().value();
  EXPECT_EQ(smtp.Host, "mail.example");
  EXPECT_EQ(smtp.Port, 587);
  EXPECT_EQ(smtp.User, "robot");
  EXPECT_EQ(smtp.Password, "mail-pass");
  EXPECT_EQ(smtp.From, "robot@example");
  EXPECT_EQ(smtp.TLSMode, "starttls");
  EXPECT_EQ(smtp.CustomHelo, "helo.example");
  skrivo::TwilioConfig twilio = engine.OnTwilioConfigNeeded().value();
  EXPECT_EQ(twilio.AccountSID, "AC1");
  EXPECT_EQ(twilio.AuthToken, "tw-token");
  EXPECT_EQ(twilio.FromNumber, "+100");
  EXPECT_EQ(engine.OnSlackConfigNeeded().value().WebhookURL, "https://hooks.example/x");

  // A change made while the engine lives is seen by the next call; a password that cannot be
  // decrypted reads as empty and the other fields stay.
  settings = cfg::GetAtomicConfig(*store_);
  settings.SMTPConfig.Host = "other.example";
  // A payload marked as encrypted that is no sealed value makes the decryption fail, which the
  // hook turns into an empty password without an error.
  settings.SMTPConfig.Password = cfg::Secret{.Status = cfg::SecretStatus::Encrypted, .Payload = "not-sealed"};
  cfg::SetAtomicConfig(*store_, settings);
  smtp = engine.OnSMTPConfigNeeded().value();
  EXPECT_EQ(smtp.Host, "other.example");
  EXPECT_EQ(smtp.User, "robot");
  EXPECT_EQ(smtp.Password, "");
}

TEST_F(EngineFactoryTest, EveryRunCountsOneScriptStartAlsoWhenItFails) {
  // Without Init the increments would be dropped and the counter would be absent from the text.
  // Calling it here is harmless if it has run before.
  metrics::Init();
  const auto count = [] {
    std::string text = metrics::DefaultRegistry().Exposition();
    // The leading line feed and the trailing space match the sample line alone; the HELP and TYPE
    // lines carry the same name after other words.
    const std::string key = "\ndorvik_scripts_run_total ";
    size_t at = text.find(key);
    return std::stod(text.substr(at + key.size()));
  };
  const double before = count();
  ASSERT_TRUE(Run("job-c1", "note('ok')"));
  ASSERT_FALSE(Run("job-c2", "throw new Error('boom')"));
  // Measured as a difference because the counter belongs to the process and other tests may add to
  // it. The throwing script counts too, since the hook fires at the start of a run.
  EXPECT_EQ(count(), before + 2);
}

}  // namespace
}  // namespace movrit::scripting

namespace movrit::scripting {
namespace {

// A halt ends the engine's Sleep while the script goes on to its end; a halt asked before
// the engine was built ends it from the start.
TEST_F(EngineFactoryTest, AHaltEndsSleepAndTheScriptRunsOn) {
  const auto started = std::chrono::steady_clock::now();
  std::thread halter([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    halts_.RequestHalt("halt-sleep-1");
  });
  ASSERT_TRUE(Run("halt-sleep-1", "Sleep(60000); note('after ' + HaltSignalReceived())"));
  halter.join();
  // The limit of 10 s lies far from both the 200 ms halt and the 60 s sleep, so a slow machine
  // passes and an ignored halt fails.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(notes_, std::vector<std::string>{"after true"});

  // Requested before NewEngine runs, so its check of IsHaltRequested closes the signal at once and
  // Sleep does not wait out its 60 s.
  halts_.RequestHalt("halt-sleep-2");
  const auto again = std::chrono::steady_clock::now();
  ASSERT_TRUE(Run("halt-sleep-2", "Sleep(60000); note('done')"));
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(10));
}

}  // namespace
}  // namespace movrit::scripting
