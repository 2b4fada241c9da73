#include "movrit/cfg/store.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "base/hex.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"

namespace movrit::cfg {
namespace {

using testing::ErrText;
using testing::StoreTest;
using testing::TempProgramData;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return base::HexEncode(d);
}

int64_t CountDocs(const char* collection) {
  auto c = internal::ConfigCollection(collection);
  EXPECT_TRUE(c);
  auto n = (*c)->Count(internal::Bg(), ostrel::CountMode::Exact);
  EXPECT_TRUE(n) << ErrText(n);
  return n.value_or(-1);
}

bool IsLowerHex64(const std::string& s) {
  return std::regex_match(s, std::regex("[0-9a-f]{64}"));
}

TEST(ConfigFolder, FromProgramDataOrVarLib) {
  TempProgramData data;
  EXPECT_EQ(GetConfigFolder(), data.path() + "/Tarvoline/Movrit");
  EXPECT_EQ(GetLogFolder(), data.path() + "/Tarvoline/Movrit/log");
  ::setenv("ProgramData", "", 1);
  EXPECT_EQ(GetConfigFolder(), "/var/lib/Tarvoline/Movrit");
  ::unsetenv("ProgramData");
  EXPECT_EQ(GetConfigFolder(), "/var/lib/Tarvoline/Movrit");
}

TEST(StoreOpen, FirstStartMakesFoldersEntropyAndOneSettingsRecord) {
  TempProgramData data;
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the umask
  auto st = Open(scribbet::NewDiscard());
  ::umask(old_umask);
  ASSERT_TRUE(st) << ErrText(st);

  const std::string folder = GetConfigFolder();
  EXPECT_EQ(ModeOf(data.path() + "/Tarvoline"), 0750u);
  EXPECT_EQ(ModeOf(folder), 0750u);
  EXPECT_EQ(ModeOf(folder + "/log"), 0750u);
  EXPECT_EQ(ModeOf(folder + "/db"), 0750u);
  EXPECT_EQ(ModeOf(folder + "/.entropy"), 0600u);
  const std::string entropy = ReadFile(folder + "/.entropy");
  EXPECT_TRUE(IsLowerHex64(entropy)) << "'" << entropy << "'";  // no line end either
  EXPECT_EQ(InstallEntropy(), entropy);

  EXPECT_EQ(CountDocs("Config"), 1);
  const SrvConfig current = GetAtomicConfig();
  EXPECT_EQ(current.ID.size(), 27u);
  EXPECT_EQ(current.Port, 44399);
  EXPECT_EQ(current.SMTPConfig.TLSMode, "");  // the defaults are stored unsanitised
  const auto raw = testing::RawDoc("Config", current.ID);
  EXPECT_EQ(raw["smtpConfig"]["tlsMode"], "");
  EXPECT_EQ(raw["generalAllowList"], nakku::Json::array());
  EXPECT_EQ(raw["corsConfig"]["maxAgeSeconds"], 86400);
  // Every collection exists after the first start.
  auto names = internal::S().config_db->ListCollections();
  ASSERT_TRUE(names);
  EXPECT_EQ(
      std::set<std::string>(names->begin(), names->end()),
      (std::set<std::string>{"APIKeys", "Admins", "Config", "CronJobs", "Scripts", "Secrets", "VFSConfigs"}));
  Close();
}

// Another writer (the service's file logger, an older version, a hand-made folder) may have
// made the folders first at its own mode: Open brings the ones it owns to 0750 and leaves the
// parents it did not make alone.
TEST(StoreOpen, TightensFoldersThatExistWithAWiderMode) {
  TempProgramData data;
  const std::string folder = data.path() + "/Tarvoline/Movrit";
  const mode_t old_umask = ::umask(022);
  for (const std::string& f : {folder, folder + "/log", folder + "/db"}) {
    std::filesystem::create_directories(f);
    ASSERT_EQ(::chmod(f.c_str(), 0755), 0) << f;
  }
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto st = Open(scribbet::NewDiscard());
  ::umask(old_umask);
  ASSERT_TRUE(st) << ErrText(st);
  Close();

  for (const std::string& f : {folder, folder + "/log", folder + "/db"}) EXPECT_EQ(ModeOf(f), 0750u) << f;
  EXPECT_EQ(ModeOf(data.path() + "/Tarvoline"), 0755u);
}

TEST(StoreOpen, RestartReusesEntropyAndSettings) {
  TempProgramData data;
  ASSERT_TRUE(Open(scribbet::NewDiscard()));
  const std::string entropy = InstallEntropy();
  const std::string id = GetAtomicConfig().ID;
  const auto jwt = GetJWTSecret();
  Close();
  Close();  // a second close does nothing
  ASSERT_TRUE(Open(scribbet::NewDiscard()));
  EXPECT_EQ(InstallEntropy(), entropy);
  EXPECT_EQ(GetAtomicConfig().ID, id);
  EXPECT_EQ(GetJWTSecret(), jwt);
  EXPECT_EQ(CountDocs("Config"), 1);
  Close();
}

TEST(StoreOpen, EntropyFileAndSeed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> prepare;
    std::function<void(const std::string& entropy)> check;
    bool written = true;  // the file holds the entropy afterwards
  };
  const Case cases[] = {
      {"blank file is replaced", [](const std::string& f) { WriteFile(f + "/.entropy", " \t\r\n"); },
       [](const std::string& e) { EXPECT_TRUE(IsLowerHex64(e)) << e; }},
      {"any other text is used as it is, trimmed",
       [](const std::string& f) { WriteFile(f + "/.entropy", "short-entropy\n"); },
       [](const std::string& e) { EXPECT_EQ(e, "short-entropy"); }, false},
      {"DORVIK_EK seeds a missing file",
       [](const std::string&) { ::setenv("DORVIK_EK", "installation seed", 1); },
       [](const std::string& e) { EXPECT_EQ(e, Sha256Hex("installation seed")); }},
      {"DORVIK_EK does not replace an existing file",
       [](const std::string& f) {
         WriteFile(f + "/.entropy", std::string(64, 'a'));
         ::setenv("DORVIK_EK", "installation seed", 1);
       },
       [](const std::string& e) { EXPECT_EQ(e, std::string(64, 'a')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProgramData data;
    std::filesystem::create_directories(GetConfigFolder());
    c.prepare(GetConfigFolder());
    auto st = Open(scribbet::NewDiscard());
    ::unsetenv("DORVIK_EK");
    ASSERT_TRUE(st) << ErrText(st);
    c.check(InstallEntropy());
    if (c.written) {
      EXPECT_EQ(ReadFile(GetConfigFolder() + "/.entropy"), InstallEntropy());
    }
    Close();
  }
}

TEST(StoreOpen, RandomEntropyDiffersBetweenInstallations) {
  std::string first;
  for (int i = 0; i < 2; ++i) {
    TempProgramData data;
    ASSERT_TRUE(Open(scribbet::NewDiscard()));
    if (i == 0) {
      first = InstallEntropy();
    } else {
      EXPECT_NE(InstallEntropy(), first);
    }
    Close();
  }
}

TEST(StoreOpen, UnwritableFolderIsAnError) {
  TempProgramData data;
  WriteFile(data.path() + "/Tarvoline", "a file where the folder should be");
  auto st = Open(scribbet::NewDiscard());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), ENOTDIR) << st.error().message();
}

TEST(StoreOpen, SmallestSettingsIdBecomesCurrent) {
  TempProgramData data;
  ASSERT_TRUE(Open(scribbet::NewDiscard()));
  SrvConfig other = newSrvConfig();
  other.ID = "000000000000000000000000000";
  other.Port = 1234;
  auto c = internal::ConfigCollection("Config");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Insert(internal::Bg(), nakku::Json(other)));
  Close();
  ASSERT_TRUE(Open(scribbet::NewDiscard()));
  EXPECT_EQ(GetAtomicConfig().ID, other.ID);
  EXPECT_EQ(GetAtomicConfig().Port, 1234);
  EXPECT_EQ(CountDocs("Config"), 2);
  Close();
}

// Runs the probe program: a second process opening the store of this ProgramData.
std::pair<int, std::string> RunProbe() {
  FILE* p = ::popen(MOVRIT_CFG_OPEN_PROBE, "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(StoreOpen, SecondProcessGetsErrAnotherInstance) {
  TempProgramData data;
  ASSERT_TRUE(Open(scribbet::NewDiscard()));
  auto [code, text] = RunProbe();  // waits out the database's lock timeout
  EXPECT_EQ(code, 3) << text;
  EXPECT_EQ(text, "another Movrit instance is already running and holds the database lock");
  Close();
  std::tie(code, text) = RunProbe();
  EXPECT_EQ(code, 0) << text;
}

TEST(StoreOpen, IsLockErrorSeesThroughWrapping) {
  EXPECT_TRUE(IsLockError(ErrAnotherInstance));
  EXPECT_TRUE(IsLockError(base::Wrapf(ErrAnotherInstance, "serve: ")));
  EXPECT_FALSE(
      IsLockError(base::Error("another Movrit instance is already running and holds the database lock")));
  EXPECT_FALSE(IsLockError(base::Error()));
}

TEST_F(StoreTest, LocalRunTokenRoundTrip) {
  const std::string path = GetConfigFolder() + "/local-run.token";
  auto token = WriteLocalRunToken(44399, false);
  ASSERT_TRUE(token) << ErrText(token);
  EXPECT_TRUE(IsLowerHex64(*token));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ReadFile(path), "{\"token\":\"" + *token + "\",\"port\":44399,\"tls\":false}");
  auto doc = ReadLocalRunTokenDoc();
  ASSERT_TRUE(doc) << ErrText(doc);
  EXPECT_EQ(doc->Token, *token);
  EXPECT_EQ(doc->Port, 44399);
  EXPECT_FALSE(doc->TLS);

  auto second = WriteLocalRunToken(8443, true);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *token);
  doc = ReadLocalRunTokenDoc();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Token, *second);
  EXPECT_EQ(doc->Port, 8443);
  EXPECT_TRUE(doc->TLS);

  DeleteLocalRunToken();
  DeleteLocalRunToken();  // nothing there: no complaint
  EXPECT_FALSE(ReadLocalRunTokenDoc());
  WriteFile(path, "not json");
  EXPECT_FALSE(ReadLocalRunTokenDoc());
  WriteFile(path, "{\"port\":5}");  // a missing key keeps its zero value
  doc = ReadLocalRunTokenDoc();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Token, "");
  EXPECT_EQ(doc->Port, 5);
}

// Lists read past the database's default result limit of 1000.
TEST_F(StoreTest, ListsReturnEveryRecord) {
  constexpr int kRecords = 1500;
  struct Case {
    const char* collection;
    std::function<base::Result<std::vector<std::string>>()> list_ids;
  };
  auto ids_of = [](auto&& r) -> base::Result<std::vector<std::string>> {
    if (!r) return base::Fail(r.error());
    std::vector<std::string> ids;
    for (const auto& rec : *r) ids.push_back(rec.ID);
    return ids;
  };
  const Case cases[] = {
      {"Admins", [&] { return ids_of(GetAllAdmins()); }},
      {"APIKeys", [&] { return ids_of(GetAllAPIKeys()); }},
      {"Secrets", [&] { return ids_of(GetAllNamedSecrets()); }},
      {"Scripts", [&] { return ids_of(GetAllScripts()); }},
      {"CronJobs", [&] { return ids_of(GetAllCronJobs()); }},
      {"VFSConfigs", [&] { return ids_of(GetAllVFSConfigs()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    auto coll = internal::ConfigCollection(c.collection);
    ASSERT_TRUE(coll);
    ostrel::JsonValues docs;
    for (int i = 0; i < kRecords; ++i) {
      docs.push_back({{"_id", fmt::format("id{:05d}", (i * 7) % kRecords)}, {"name", fmt::format("n{}", i)}});
    }
    ASSERT_TRUE((*coll)->InsertMany(internal::Bg(), docs));
    auto ids = c.list_ids();
    ASSERT_TRUE(ids) << ErrText(ids);
    ASSERT_EQ(ids->size(), static_cast<size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) EXPECT_EQ((*ids)[i], fmt::format("id{:05d}", i));
  }
}

TEST_F(StoreTest, EmptyListsAreEmpty) {
  auto admins = GetAllAdmins();
  ASSERT_TRUE(admins);
  EXPECT_TRUE(admins->empty());
  auto cron = GetAllCronJobs();
  ASSERT_TRUE(cron);
  EXPECT_TRUE(cron->empty());
}

}  // namespace
}  // namespace movrit::cfg
