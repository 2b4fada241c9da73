// The import-from-movrit3 command, run as users run it: the real program on a version 3
// folder made by the test, with a temporary ProgramData.
#include "movrit/cmd/import_v3.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"

namespace movrit::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The full text v3DeriveKey prints before using the fallback. The tests match it with StartsWith,
// so nothing may come before it on standard error.
constexpr std::string_view kWarning =
    "WARNING: DORVIK_EK is not set.\n"
    "         Trying the v3 built-in fallback key.\n"
    "         If v3 used a custom DORVIK_EK value you must set it before running this command.\n";

struct Outcome {
  int code = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the program with args; its standard output and error are kept apart.
Outcome RunMovrit(const std::vector<std::string>& args) {
  // Holds the output files and must live until both have been read in the return statement.
  base::testing::TempDir io;
  const std::string out = io / "out", err = io / "err";
  // A separate process gives the real exit status and has let go of the store once it ends. It
  // inherits this process's environment, so variables must be set before the call.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Files rather than pipes, so the program cannot block on a full pipe while the parent only
    // waits.
    int o = ::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    int e = ::open(err.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ::dup2(o, 1);
    ::dup2(e, 2);
    // execv wants pointers to non-const characters but does not change the strings, hence the
    // casts; the first entry is the program itself.
    std::vector<char*> argv{const_cast<char*>(MOVRIT_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(MOVRIT_BINARY, argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Read only after waitpid, when the output is complete. A normal exit gives its own code, 127 if
  // execv failed; death by signal 9 gives 128 + 9 = 137.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadText(out), ReadText(err)};
}

// A version 3 configuration folder: one sealed JSON file per item.
class V3Folder {
 public:
  // The default phrase is the one the command falls back to, so a test without key variables can
  // read the folder.
  explicit V3Folder(std::string pass_phrase = std::string(kV3FallbackPassPhrase))
      : key_(nakku::DeriveSealKey(pass_phrase)) {}
  const std::string& path() const { return dir_.path(); }

  // Seals the item as the command expects to find it. ASSERT_TRUE leaves only this function on
  // failure; the calling test goes on.
  void Item(const std::string& folder, const std::string& name, const nakku::Json& item) {
    auto sealed = nakku::Seal(key_, item.dump());
    ASSERT_TRUE(sealed);
    Raw(folder, name, *sealed);
  }
  // Writes the bytes as they are, which also allows files that were never sealed.
  void Raw(const std::string& folder, const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(dir_ / ("cfg/" + folder));
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // program runs.
    std::ofstream(dir_ / ("cfg/" + folder + "/" + name), std::ios::binary) << bytes;
  }

 private:
  base::testing::TempDir dir_;
  nakku::SealKey key_;
};

// 64 characters, well over the eight that the output shows.
const std::string kKey64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One item of each kind, plus a Blockly script and a cron job of a script file, both filtered.
void FillEveryKind(V3Folder& v3) {
  // The spaces around the description check that the name is trimmed.
  v3.Item("scripts", "1.json",
          {{"id", "scr1"},
           {"scriptType", 0},
           {"description", " Nightly upload "},
           {"scriptCode", "Log.Info('x')"}});
  // With no description, the filter line has to fall back to the ID.
  v3.Item("scripts", "2.json",
          {{"id", "blk1"}, {"scriptType", 1}, {"description", ""}, {"scriptCode", "<xml/>"}});
  // NAME in capitals and the unknown key check that neither stops the import.
  v3.Item("meta", "a.json", {{"NAME", "ftp-pass"}, {"secret", "s3cret"}, {"unknown", 1}});
  v3.Item("apikeys", "k.json", {{"key", kKey64}, {"whiteList", {"127.0.0.1", "10.0.0.0/8"}}});
  // Without info the job is named after its schedule. The parameter " a " must be stored as "a",
  // and the nameless one dropped.
  v3.Item("cron", "c1.json",
          {{"cronDef", "*/5 * * * *"},
           {"jobType", "script"},
           {"scriptId", "scr1"},
           {"params", {{{"Name", " a "}, {"Value", "1"}}, {{"Name", ""}, {"Value", "dropped"}}}}});
  // Filtered for its type; it has no script ID either, and both are tested in the same condition.
  v3.Item("cron", "c2.json",
          {{"cronDef", "@daily"}, {"jobType", "FILE"}, {"fileName", "x.js"}, {"info", "file job"}});
}

// The store as the command left it, opened in this process once the command has ended.
class StoreView {
 public:
  // Create it only after the last RunMovrit of a test, since a store held open here could lock the
  // command out.
  StoreView() : store_(cfg::testing::OpenStore()) {}
  cfg::Store& operator*() { return *store_; }

 private:
  std::unique_ptr<cfg::Store> store_;
};

// Runs the command twice on one folder, then checks in the store that the second run added nothing
// and the first converted each field.
TEST(ImportFromMovrit3, StoresEveryItemOnceAndSkipsThemAllTheSecondTime) {
  cfg::testing::TempProgramData data;
  ::unsetenv("VELKOR_EK");
  V3Folder v3;
  FillEveryKind(v3);

  Outcome first = RunMovrit({"import-from-movrit3", "--from", v3.path()});
  EXPECT_EQ(first.code, 0) << first.err;
  EXPECT_THAT(first.err, StartsWith(std::string(kWarning)));
  // One unbroken text, so it also fixes the order of the four kinds and of the lines within each.
  EXPECT_THAT(first.out, HasSubstr("Importing from: " + v3.path() +
                                   "\n\n"
                                   "Scripts:\n"
                                   "  imported script: Nightly upload\n"
                                   "  filtering Blockly script: blk1\n"
                                   "  scripts: 1 imported, 0 already existed, 1 filtered, 0 errors\n"
                                   "\n"
                                   "Named secrets:\n"
                                   "  imported secret: ftp-pass\n"
                                   "  secrets: 1 imported, 0 already existed, 0 filtered, 0 errors\n"
                                   "\n"
                                   "API keys:\n"
                                   "  imported API key: 01234567...\n"
                                   "  API keys: 1 imported, 0 already existed, 0 filtered, 0 errors\n"
                                   "\n"
                                   "Cron jobs:\n"
                                   "  imported cron job: Imported cron job */5 * * * *\n"
                                   "  filtering FILE-type cron job (not supported in v4)\n"
                                   "  cron jobs: 1 imported, 0 already existed, 1 filtered, 0 errors\n"
                                   "\n"
                                   "Migration completed successfully.\n"));

  Outcome second = RunMovrit({"import-from-movrit3", "--from", v3.path()});
  EXPECT_EQ(second.code, 0) << second.err;
  // Two spaces follow the colon because this line prints the description as read, while the import
  // line prints the trimmed name.
  EXPECT_THAT(second.out, HasSubstr("  already exists, skipping script:  Nightly upload \n"));
  EXPECT_THAT(second.out, HasSubstr("  already exists, skipping secret: ftp-pass\n"));
  EXPECT_THAT(second.out, HasSubstr("  already exists, skipping API key: 01234567...\n"));
  EXPECT_THAT(second.out, HasSubstr("  already exists, skipping cron job: Imported cron job */5 * * * *\n"));
  // The Blockly script and the FILE job are filtered again and not counted as existing, because
  // the filters come before the lookups.
  for (const char* kind :
       {"scripts: 0 imported, 1 already existed, 1 filtered", "secrets: 0 imported, 1 already",
        "API keys: 0 imported, 1 already", "cron jobs: 0 imported, 1 already existed, 1 filtered"})
    EXPECT_THAT(second.out, HasSubstr(kind));
  EXPECT_THAT(second.out, HasSubstr("Migration completed successfully.\n"));

  StoreView store;
  auto scripts = cfg::GetAllScripts(*store);
  ASSERT_TRUE(scripts);
  ASSERT_EQ(scripts->size(), 1u);
  EXPECT_EQ((*scripts)[0].ID, "scr1");
  EXPECT_EQ((*scripts)[0].Name, "Nightly upload");
  EXPECT_EQ((*scripts)[0].Code, "Log.Info('x')");
  auto secrets = cfg::GetAllNamedSecrets(*store);
  ASSERT_TRUE(secrets);
  ASSERT_EQ(secrets->size(), 1u);
  // The import hands over plain text, yet the stored value must be encrypted and still read back
  // as the original below.
  EXPECT_EQ((*secrets)[0].Value.Status, cfg::SecretStatus::Encrypted);
  EXPECT_EQ(cfg::GetSecretValue(*store, "ftp-pass").value_or(""), "s3cret");
  auto key = cfg::GetAPIKey(*store, kKey64);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Description, "Imported from Movrit v3");
  EXPECT_EQ(key->IPAllowList, (std::vector<std::string>{"127.0.0.1", "10.0.0.0/8"}));
  EXPECT_TRUE(key->Enabled);
  auto jobs = cfg::GetAllCronJobs(*store);
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].ScriptID, "scr1");
  // The trimmed name is the map key, and the nameless parameter is gone.
  EXPECT_EQ((*jobs)[0].Params, (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_TRUE((*jobs)[0].Enabled);
}

// The key text: --pass-phrase, else DORVIK_EK, else VELKOR_EK, else MOVRIT_V3_PASS_PHRASE, else
// the built-in one (with the warning); a wrong key fails every file.
TEST(ImportFromMovrit3, KeyTextSources) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::vector<std::string> flags;
    // False means the key is wrong and the item must fail.
    bool imported;
  };
  // The first three cases put a wrong phrase in a source of lower precedence, so they pass only if
  // the right source wins. The trailing space in "custom phrase " shows that the text is not
  // trimmed. The last case sets nothing, so the built-in key meets files sealed with another one.
  const Case cases[] = {
      {"flag", {{"DORVIK_EK", "other"}}, {"--pass-phrase", "custom phrase "}, true},
      {"DORVIK_EK", {{"DORVIK_EK", "custom phrase "}, {"VELKOR_EK", "other"}}, {}, true},
      {"VELKOR_EK", {{"VELKOR_EK", "custom phrase "}, {"MOVRIT_V3_PASS_PHRASE", "other"}}, {}, true},
      {"MOVRIT_V3_PASS_PHRASE", {{"MOVRIT_V3_PASS_PHRASE", "custom phrase "}}, {}, true},
      {"built-in", {}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg::testing::TempProgramData data;
    // Cleared first, because the program would inherit values from the environment the tests were
    // started in.
    for (const char* name : {"DORVIK_EK", "VELKOR_EK", "MOVRIT_V3_PASS_PHRASE"}) ::unsetenv(name);
    for (const auto& [name, value] : c.env) ::setenv(name, value, 1);
    V3Folder v3("custom phrase ");
    v3.Item("meta", "s.json", {{"name", "n"}, {"secret", "v"}});
    std::vector<std::string> args{"import-from-movrit3", "--from", v3.path()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Outcome o = RunMovrit(args);
    // Cleared again so that the variables do not reach later tests in this process.
    for (const char* name : {"DORVIK_EK", "VELKOR_EK", "MOVRIT_V3_PASS_PHRASE"}) ::unsetenv(name);
    if (c.imported) {
      EXPECT_EQ(o.code, 0) << o.out << o.err;
      EXPECT_THAT(o.err, Not(HasSubstr("WARNING")));
      EXPECT_THAT(o.out, HasSubstr("  imported secret: n\n"));
    } else {
      // A wrong key does not stop the command from starting; the status comes from the failed
      // item.
      EXPECT_EQ(o.code, 1);
      EXPECT_THAT(o.err, StartsWith(std::string(kWarning)));
      EXPECT_THAT(o.out,
                  HasSubstr("  error reading secret s.json: decryption failed (check DORVIK_EK): cipher: "
                            "message authentication failed\n"));
    }
  }
}

// Items that fail are counted, named at the end and end the command with status 1; the rest is
// imported.
TEST(ImportFromMovrit3, FailedItemsAreNamedAndEndWithStatusOne) {
  cfg::testing::TempProgramData data;
  ::unsetenv("VELKOR_EK");
  V3Folder v3;
  // The two scripts differ in ID but share a name, so b.json passes the lookup and fails on
  // saving. a.json wins because files are taken in name order.
  v3.Item("scripts", "a.json", {{"id", "s1"}, {"description", "Same"}, {"scriptCode", "1"}});
  v3.Item("scripts", "b.json", {{"id", "s2"}, {"description", "Same"}, {"scriptCode", "2"}});
  // Five bytes, fewer than the 12 of the nonce, so this fails before decryption.
  v3.Raw("scripts", "c.bin", "short");
  // Only spaces, so the name is empty once trimmed.
  v3.Item("meta", "empty.json", {{"name", "  "}, {"secret", "x"}});
  // Decoded without trouble but refused on saving; at three characters, its shown form is just
  // "...".
  v3.Item("apikeys", "short.json", {{"key", "abc"}});
  // The script does not exist, so the job is filtered and adds no error.
  v3.Item("cron", "blockly.json", {{"cronDef", "@hourly"}, {"scriptId", "nope"}, {"info", " Hourly "}});
  Outcome o = RunMovrit({"import-from-movrit3", "--from", v3.path()});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out,
              HasSubstr("  imported script: Same\n"
                        "  error saving script Same: a script with that name already exists\n"
                        "  error reading script c.bin: decryption failed (check DORVIK_EK): ciphertext is "
                        "too short\n"
                        "  scripts: 1 imported, 0 already existed, 0 filtered, 2 errors\n"));
  EXPECT_THAT(o.out, HasSubstr("  skipping secret with empty name in file empty.json\n"));
  EXPECT_THAT(o.out, HasSubstr("  error saving API key ...: "));
  EXPECT_THAT(o.out, HasSubstr("  filtering cron job with missing script: Hourly\n"));
  // Two scripts, one secret and one API key make 4; the filtered cron job is not among them.
  EXPECT_THAT(o.out,
              HasSubstr("Migration completed with 4 error(s). Review the output above for details.\n"));
  // The list follows the order of the passes, then the file names within each.
  EXPECT_THAT(o.err, HasSubstr("Error: 4 item(s) could not be imported:\n"
                               "  cfg/scripts/b.json\n"
                               "  cfg/scripts/c.bin\n"
                               "  cfg/meta/empty.json\n"
                               "  cfg/apikeys/short.json\n"));
}

// An item file whose JSON is not an object fails with the decoder's error, whatever its kind;
// a JSON null is an empty record, as an empty object would be.
TEST(ImportFromMovrit3, AnItemThatIsNoObjectIsAnError) {
  cfg::testing::TempProgramData data;
  ::unsetenv("VELKOR_EK");
  V3Folder v3;
  v3.Item("scripts", "list.json", nakku::Json::array({"id", "s1"}));
  // Each kind gets a different JSON type, so every from_json overload has to make the check
  // itself.
  v3.Item("meta", "text.json", "a secret");
  v3.Item("apikeys", "number.json", 7);
  v3.Item("cron", "list.json", nakku::Json::array());
  // Decodes to an empty record, whose empty script ID then gets it filtered.
  v3.Item("cron", "null.json", nullptr);
  Outcome o = RunMovrit({"import-from-movrit3", "--from", v3.path()});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, HasSubstr("  error reading script list.json: type must be object, but is array\n"));
  EXPECT_THAT(o.out, HasSubstr("  error reading secret text.json: type must be object, but is string\n"));
  EXPECT_THAT(o.out, HasSubstr("  error reading API key number.json: type must be object, but is number\n"));
  EXPECT_THAT(o.out, HasSubstr("  error reading cron job list.json: type must be object, but is array\n"));
  EXPECT_THAT(o.out, Not(HasSubstr("null.json: type")));
  // Four, not five: the null record is no failure.
  EXPECT_THAT(o.err, HasSubstr("Error: 4 item(s) could not be imported:\n"));
}

TEST(ImportFromMovrit3, AMissingSourceFolderEndsBeforeTheStoreIsOpened) {
  cfg::testing::TempProgramData data;
  ::unsetenv("VELKOR_EK");
  const std::string missing = data.path() + "/no-such-folder";
  Outcome o = RunMovrit({"import-from-movrit3", "--from", missing});
  EXPECT_EQ(o.code, 1);
  // The warning comes first because the key is derived before the folder is checked; the command's
  // help follows the error.
  EXPECT_THAT(o.err, StartsWith(std::string(kWarning) + "Error: v3 configuration directory not found: " +
                                missing + "\nImport configuration from a Movrit v3 installation"));
  // Even the "Importing from" line is missing, since ImportAll is not reached.
  EXPECT_EQ(o.out, "");
  // Opening the store would have created this folder.
  EXPECT_FALSE(std::filesystem::exists(cfg::GetConfigFolder()));

  // The default folder lies below ProgramData.
  o = RunMovrit({"import-from-movrit3"});
  EXPECT_THAT(o.err, HasSubstr("not found: " + data.path() + "/Tarvoline.me/MovritV1\n"));
}

}  // namespace
}  // namespace movrit::cmd
