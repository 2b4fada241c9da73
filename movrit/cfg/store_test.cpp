/*
 * Exercises the store against real folders, files and databases in a temporary ProgramData folder,
 * from the first start through restarts, damaged entropy files, bad folder ownership and a second
 * process. The opening tests hold their own store pointer and close it before they reopen the
 * folder, because an open store keeps its databases locked; the tests on the StoreTest fixture use
 * the store it supplies. Several tests change the environment or the umask, which belong to the
 * whole process, so they cannot run side by side in threads and must put those values back before
 * an assertion can leave the test.
 */
#include "movrit/cfg/store.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "base/hex.h"
#include "nakku/durable_file.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"

namespace movrit::cfg {
namespace {

using testing::ErrText;
using testing::StoreTest;
using testing::TempProgramData;

// Returns an empty string for a file that cannot be opened as well as for an empty one, so callers
// cannot tell the two apart. Binary mode keeps line ends as they are stored.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The stream is a temporary, so it is flushed and closed by the end of
// the statement and the next open sees the new text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type but keeps the sticky and set-id bits: a regular file with st_mode
// 0100600 gives 0600. When stat fails the zeroed struct yields 0, next to the reported failure.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Works out the expected entropy of a seed apart from the store's own code, over the text's bytes
// without a terminating NUL.
std::string Sha256Hex(const std::string& text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return base::HexEncode(d);
}

// Counts in exact mode, because the tests compare the number with an exact expectation. A failed
// count is reported and gives -1, which no expected count equals.
int64_t CountDocs(const Store& store, const char* collection) {
  auto c = internal::ConfigCollection(store, collection);
  EXPECT_TRUE(c);
  auto n = (*c)->Count(internal::Bg(), ostrel::CountMode::Exact);
  EXPECT_TRUE(n) << ErrText(n);
  return n.value_or(-1);
}

// Lists a folder for a failure message; directory_iterator promises no order, so don't compare the
// result with a fixed list.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

// regex_match has to cover the whole string, so 64 digits followed by a line end, or upper-case
// digits, are refused.
bool IsLowerHex64(const std::string& s) {
  return std::regex_match(s, std::regex("[0-9a-f]{64}"));
}

// An empty ProgramData must count as unset. Taken literally it would give "/Tarvoline/Movrit" at
// the file system root, not the path under /var/lib.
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
  std::unique_ptr<Store> store;
  TempProgramData data;
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the umask
  auto st = Store::Open(scribbet::NewDiscard());
  if (st) store = std::move(*st);
  ::umask(old_umask);
  // Asserted only now that the umask is back: a failing ASSERT returns from the test at once and
  // would leave the later tests running with umask 0.
  ASSERT_TRUE(st) << ErrText(st);

  const std::string folder = GetConfigFolder();
  EXPECT_EQ(ModeOf(data.path() + "/Tarvoline"), 0750u);
  EXPECT_EQ(ModeOf(folder), 0750u);
  EXPECT_EQ(ModeOf(folder + "/log"), 0750u);
  EXPECT_EQ(ModeOf(folder + "/db"), 0750u);
  EXPECT_EQ(ModeOf(folder + "/.entropy"), 0600u);
  const std::string entropy = ReadFile(folder + "/.entropy");
  EXPECT_TRUE(IsLowerHex64(entropy)) << "'" << entropy << "'";  // no line end either
  // The store must hand out the same text the file holds, or secrets saved in this run could not
  // be read after a restart.
  EXPECT_EQ(store->InstallEntropy(), entropy);

  EXPECT_EQ(CountDocs(*store, "Config"), 1);
  const SrvConfig current = GetAtomicConfig(*store);
  EXPECT_EQ(current.ID.size(), 27u);
  EXPECT_EQ(current.Port, 44399);
  EXPECT_EQ(current.SMTPConfig.TLSMode, "");  // the defaults are stored unsanitised
  // Reads the stored JSON itself, since a decoded record could hide a member that is missing or
  // was changed on the way in.
  const auto raw = testing::RawDoc(*store, "Config", current.ID);
  EXPECT_EQ(raw["smtpConfig"]["tlsMode"], "");
  EXPECT_EQ(raw["generalAllowList"], nakku::Json::array());
  EXPECT_EQ(raw["corsConfig"]["maxAgeSeconds"], 86400);
  // Every collection exists after the first start.
  auto names = store->Internals().config_db->ListCollections();
  ASSERT_TRUE(names);
  // Compared as sets because the order of the names does not matter here. OpLog is absent from the
  // list as it lives in the other database.
  EXPECT_EQ(
      std::set<std::string>(names->begin(), names->end()),
      (std::set<std::string>{"APIKeys", "Admins", "Config", "CronJobs", "Scripts", "Secrets", "VFSConfigs"}));
  // Closes the store while data still exists. Locals are destroyed in reverse order, so without
  // this line data would go first and the databases would still be open.
  store.reset();
}

// Another writer (the service's file logger, an older version, a hand-made folder) may have
// made the folders first at its own mode: Open brings the ones it owns to 0750 and leaves the
// parents it did not make alone.
TEST(StoreOpen, TightensFoldersThatExistWithAWiderMode) {
  std::unique_ptr<Store> store;
  TempProgramData data;
  const std::string folder = data.path() + "/Tarvoline/Movrit";
  // Fixes the mode of the parent that create_directories makes: 0777 without the bits of 022 is
  // 0755, the value expected for Tarvoline at the end.
  const mode_t old_umask = ::umask(022);
  for (const std::string& f : {folder, folder + "/log", folder + "/db"}) {
    std::filesystem::create_directories(f);
    ASSERT_EQ(::chmod(f.c_str(), 0755), 0) << f;
  }
  // The configuration folder itself starts out writable by everyone. Open must tighten such a
  // folder and go on, whereas a parent in that state makes it refuse.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  auto st = Store::Open(scribbet::NewDiscard());
  if (st) store = std::move(*st);
  ::umask(old_umask);
  ASSERT_TRUE(st) << ErrText(st);
  store.reset();

  for (const std::string& f : {folder, folder + "/log", folder + "/db"}) EXPECT_EQ(ModeOf(f), 0750u) << f;
  EXPECT_EQ(ModeOf(data.path() + "/Tarvoline"), 0755u);
}

// Everything derived from the folder must survive a restart. The signing key is computed from the
// entropy, so a changed entropy would also make the login tokens already handed out invalid.
TEST(StoreOpen, RestartReusesEntropyAndSettings) {
  std::unique_ptr<Store> store;
  TempProgramData data;
  ASSERT_TRUE(store = testing::OpenStore());
  const std::string entropy = store->InstallEntropy();
  const std::string id = GetAtomicConfig(*store).ID;
  const auto jwt = store->GetJWTSecret();
  store.reset();
  store.reset();  // a second close does nothing
  ASSERT_TRUE(store = testing::OpenStore());
  EXPECT_EQ(store->InstallEntropy(), entropy);
  EXPECT_EQ(GetAtomicConfig(*store).ID, id);
  EXPECT_EQ(store->GetJWTSecret(), jwt);
  // Still one record: the default settings are written on the first start and must not be added
  // again on the next.
  EXPECT_EQ(CountDocs(*store, "Config"), 1);
  store.reset();
}

// Covers where the entropy comes from, in order of precedence: a file with text wins, then
// DORVIK_EK, whose SHA-256 in hexadecimal becomes the entropy. Each case prepares a fresh folder,
// opens it once and checks both the value in memory and, where written is true, the file.
TEST(StoreOpen, EntropyFileAndSeed) {
  std::unique_ptr<Store> store;
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> prepare;
    std::function<void(const std::string& entropy)> check;
    // False for the "short-entropy" case: the file keeps its line end while the store holds the
    // trimmed text, so the two differ by one character.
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
    // Made by hand before the open, so that prepare has a folder in which to put its entropy file.
    std::filesystem::create_directories(GetConfigFolder());
    c.prepare(GetConfigFolder());
    auto st = Store::Open(scribbet::NewDiscard());
    if (st) store = std::move(*st);
    ::unsetenv("DORVIK_EK");
    // DORVIK_EK is already cleared at this point, so a failure here cannot pass the seed on to the
    // next test.
    ASSERT_TRUE(st) << ErrText(st);
    c.check(store->InstallEntropy());
    if (c.written) {
      EXPECT_EQ(ReadFile(GetConfigFolder() + "/.entropy"), store->InstallEntropy());
    }
    store.reset();
  }
}

// A lost or emptied entropy file beside stored secrets is never silently made anew: the open
// refuses, names the file and writes nothing, so restoring the file brings every secret back.
// Only an entropy that opens the stored secrets again (the same DORVIK_EK) is written.
TEST(StoreOpen, ALostEntropyFileBesideStoredSecretsRefusesToOpen) {
  std::unique_ptr<Store> store;
  struct Kind {
    // The functions capture the store pointer by reference and so work on whichever store is open
    // when they run: save on the first one, read on the one opened last.
    std::function<void()> save;  // stores one encrypted secret
    std::function<std::string()> read;
    std::string value;
  };
  struct Case {
    const char* name;
    Kind kind;
    std::function<void(const std::string& file)> lose;
    const char* seed_again;  // DORVIK_EK at the second open, or null
    bool opens;
  };
  // A secret that cannot be decrypted reads as an empty string through value_or, which differs
  // from the expected value and fails the case.
  const Kind named{[&] {
                     NamedSecret s;
                     s.Name = "db-password";
                     s.Value.Set("hunter2");
                     ASSERT_TRUE(SaveNamedSecret(*store, s));
                   },
                   [&] { return GetSecretValue(*store, "db-password").value_or(""); }, "hunter2"};
  // The mail password sits inside the settings record and not in the Secrets collection, so the
  // check for existing secrets has to look there too.
  const Kind mail{[&] {
                    SrvConfig c = GetAtomicConfig(*store);
                    c.SMTPConfig.Password.Set("mail-password");
                    ASSERT_TRUE(SaveConfig(*store, c));
                  },
                  [&] { return GetAtomicConfig(*store).SMTPConfig.Password.Get(*store).value_or(""); },
                  "mail-password"};
  auto remove = [](const std::string& f) { std::filesystem::remove(f); };
  auto blank = [](const std::string& f) { WriteFile(f, ""); };
  const Case cases[] = {
      {"named secret, file removed", named, remove, nullptr, false},
      {"named secret, file emptied", named, blank, nullptr, false},
      {"settings' mail password, file removed", mail, remove, nullptr, false},
      {"another seed makes another entropy", named, remove, "other seed", false},
      {"the same seed makes the same entropy again", named, remove, "installation seed", true},
  };
  // Each case goes through three opens: one with a known seed to store a secret, one after the
  // entropy is lost, and one with the entropy file in place again. The last must be able to read
  // the secret.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProgramData data;
    ::setenv("DORVIK_EK", "installation seed", 1);
    ASSERT_TRUE(store = testing::OpenStore());
    ::unsetenv("DORVIK_EK");
    c.kind.save();
    // The first store has to be closed before the file is lost and the folder is opened again.
    store.reset();
    const std::string file = GetConfigFolder() + "/.entropy";
    const std::string kept = ReadFile(file);
    c.lose(file);
    // Reads as an empty string whether the file was removed or emptied. The comparison after a
    // refused open therefore shows that no new entropy text has been put there.
    const std::string lost = ReadFile(file);

    if (c.seed_again != nullptr) ::setenv("DORVIK_EK", c.seed_again, 1);
    auto st = Store::Open(scribbet::NewDiscard());
    if (st) store = std::move(*st);
    ::unsetenv("DORVIK_EK");
    store.reset();
    if (c.opens) {
      EXPECT_TRUE(st) << ErrText(st);
      // Hashing the same seed gives the same 64 characters, so the file is written again with its
      // former content.
      EXPECT_EQ(ReadFile(file), kept);
    } else {
      EXPECT_EQ(ErrText(st),
                "the entropy file " + file +
                    " is missing or empty, but the configuration holds secrets encrypted with the entropy it "
                    "held; restore the file (or set DORVIK_EK to the value it was made from): a new entropy "
                    "would make every stored secret unreadable");
      EXPECT_EQ(ReadFile(file), lost);  // nothing written
      // Plays the part of the administrator who restores the file from a backup.
      WriteFile(file, kept);
    }
    // DORVIK_EK is not set for this open, so the entropy comes from the file alone.
    ASSERT_TRUE(store = testing::OpenStore());
    EXPECT_EQ(c.kind.read(), c.kind.value);
    store.reset();
  }
}

// The databases' own logs sit beside the service log, so a recovery at open is on record.
TEST(StoreOpen, TheDatabasesLogBesideTheServiceLog) {
  // Opens the folder twice so that the second open finds existing databases to recover, then looks
  // for the recovery message in the log of each.
  std::unique_ptr<Store> store;
  TempProgramData data;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(store = testing::OpenStore());
    store.reset();
  }
  // For "movrit" the name looked for ends in "_db_6d6f76726974_LOG". The part before it depends on
  // the temporary folder, so only the end is compared, which also passes over files with a further
  // suffix after "_LOG".
  for (const std::string name : {"movrit", "movritOpLog"}) {
    // Named after the database's folder: db/<hex of the name>.
    const std::string db = "_db_" + base::HexEncode(std::string_view(name)) + "_LOG";
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator(GetLogFolder())) {
      if (e.path().filename().string().ends_with(db)) found = e.path().string();
    }
    ASSERT_FALSE(found.empty()) << db << " in " << ::testing::PrintToString(Names(GetLogFolder()));
    EXPECT_NE(ReadFile(found).find("Recovering from manifest file"), std::string::npos) << found;
  }
}

// Each pass has its own ProgramData folder and no seed, so the entropy has to be made at random.
// Equal values would mean that two installations share the key text of their secrets.
TEST(StoreOpen, RandomEntropyDiffersBetweenInstallations) {
  std::unique_ptr<Store> store;
  std::string first;
  for (int i = 0; i < 2; ++i) {
    TempProgramData data;
    ASSERT_TRUE(store = testing::OpenStore());
    if (i == 0) {
      first = store->InstallEntropy();
    } else {
      EXPECT_NE(store->InstallEntropy(), first);
    }
    store.reset();
  }
}

// The configuration folder and the folders above it must be the service's own: another user's,
// or one other users may write (but for a sticky folder above it), is refused before any
// database is opened. The owner and group cases need root, as the service runs.
TEST(StoreOpen, RefusesFoldersOtherUsersCouldReplace) {
  std::unique_ptr<Store> store;
  struct Case {
    const char* what;
    // Receives the ProgramData folder, which is a parent, and the configuration folder, so a case
    // can spoil either one.
    std::function<void(const std::string& data, const std::string& config)> change;
    const char* fault;  // null: opens
  } cases[] = {
      {"private", [](const std::string&, const std::string&) {}, nullptr},
      {"world-writable parent", [](const std::string& d, const std::string&) { ::chmod(d.c_str(), 0777); },
       "is writable by other users"},
      {"sticky parent", [](const std::string& d, const std::string&) { ::chmod(d.c_str(), 01777); }, nullptr},
      {"parent of another user",
       [](const std::string& d, const std::string&) { ASSERT_EQ(::chown(d.c_str(), 65534, 0), 0); },
       "is owned by another user"},
      {"folder of another user",
       [](const std::string&, const std::string& c) { ASSERT_EQ(::chown(c.c_str(), 65534, 0), 0); },
       "is owned by another user"},
      {"parent writable by another group",
       [](const std::string& d, const std::string&) {
         // Mode 0770 gives other users nothing, so the refusal can only come from the group,
         // 65534, being neither root's nor the effective one.
         ASSERT_EQ(::chown(d.c_str(), 0, 65534), 0);
         ::chmod(d.c_str(), 0770);
       },
       "is writable by other users"},
  };
  for (const auto& c : cases) {
    // The cases are picked by the word "another" in their name, because chown to a different owner
    // or group needs root. A new case of that kind must carry the word, or it will fail for an
    // ordinary user.
    if (::geteuid() != 0 && std::string_view(c.what).find("another") != std::string_view::npos) continue;
    TempProgramData data;
    const std::string config = GetConfigFolder();
    // Makes the folders at a mode that passes the check, so the change that follows is the single
    // fault in the case.
    ASSERT_TRUE(nakku::MakeFoldersDurably(config, 0750));
    c.change(data.path(), config);
    auto st = Store::Open(scribbet::NewDiscard());
    if (st) store = std::move(*st);
    // Closes a store that did open before its temporary folder goes away; after a refused open the
    // pointer is null and this does nothing.
    store.reset();
    if (c.fault == nullptr) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.what;
    // The fixed prefix marks the ownership check as the source of the error, as opposed to a
    // failure of the file system or of a database.
    EXPECT_TRUE(st.error().message().starts_with("unsafe configuration folder: ")) << st.error().message();
    EXPECT_NE(st.error().message().find(c.fault), std::string::npos) << st.error().message();
    EXPECT_FALSE(std::filesystem::exists(config + "/db/movrit")) << c.what;
    ::chown(data.path().c_str(), 0, 0);
    ::chmod(data.path().c_str(), 0700);
  }
}

TEST(StoreOpen, UnwritableFolderIsAnError) {
  std::unique_ptr<Store> store;
  TempProgramData data;
  // A regular file in the path stops folder creation even for root, whom permission bits would not
  // hold back, so the test gives the same result for either user.
  WriteFile(data.path() + "/Tarvoline", "a file where the folder should be");
  auto st = Store::Open(scribbet::NewDiscard());
  if (st) store = std::move(*st);
  ASSERT_FALSE(st);
  // The system error code must come through unchanged, so that a caller can tell the cause without
  // reading the text.
  EXPECT_EQ(st.error().code(), ENOTDIR) << st.error().message();
}

// With several settings records the one with the lowest id is used. The id of zeros sorts ahead of
// the generated one, so the choice after a restart is certain.
TEST(StoreOpen, SmallestSettingsIdBecomesCurrent) {
  std::unique_ptr<Store> store;
  TempProgramData data;
  ASSERT_TRUE(store = testing::OpenStore());
  SrvConfig other = newSrvConfig();
  other.ID = "000000000000000000000000000";
  other.Port = 1234;
  auto c = internal::ConfigCollection(*store, "Config");
  ASSERT_TRUE(c);
  // Inserts straight into the collection, which leaves the first record in place and the settings
  // held in memory untouched; the new record is looked at when the store is opened again.
  ASSERT_TRUE((*c)->Insert(internal::Bg(), nakku::Json(other)));
  store.reset();
  ASSERT_TRUE(store = testing::OpenStore());
  EXPECT_EQ(GetAtomicConfig(*store).ID, other.ID);
  EXPECT_EQ(GetAtomicConfig(*store).Port, 1234);
  // The record that was not chosen is kept: opening does not tidy up extra settings.
  EXPECT_EQ(CountDocs(*store, "Config"), 2);
  store.reset();
}

// Runs the probe program: a second process opening the store of this ProgramData.
std::pair<int, std::string> RunProbe() {
  // The child inherits the environment, and with it ProgramData, so it opens the same folder. Only
  // its standard output is captured.
  FILE* p = ::popen(MOVRIT_CFG_OPEN_PROBE, "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  // The exit code is valid only after a normal exit; a probe ended by a signal gives -1, which
  // neither expected code matches.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// A separate program is used because the error concerns a lock held by another process. The probe
// answers with exit code 3 and the bare error text when locked, and with 0 when it could open the
// store.
TEST(StoreOpen, SecondProcessGetsErrAnotherInstance) {
  std::unique_ptr<Store> store;
  TempProgramData data;
  ASSERT_TRUE(store = testing::OpenStore());
  auto [code, text] = RunProbe();  // waits out the database's lock timeout
  EXPECT_EQ(code, 3) << text;
  EXPECT_EQ(text, "another Movrit instance is already running and holds the database lock");
  store.reset();
  // Closing the store must release the lock at once, while this process is still running.
  std::tie(code, text) = RunProbe();
  EXPECT_EQ(code, 0) << text;
}

// The error is recognised by its identity and not by its text: wrapping keeps it, while a new
// error with the very same message is not a lock error.
TEST(StoreOpen, IsLockErrorSeesThroughWrapping) {
  EXPECT_TRUE(IsLockError(ErrAnotherInstance));
  EXPECT_TRUE(IsLockError(base::Wrapf(ErrAnotherInstance, "serve: ")));
  EXPECT_FALSE(
      IsLockError(base::Error("another Movrit instance is already running and holds the database lock")));
  EXPECT_FALSE(IsLockError(base::Error()));
}

TEST_F(StoreTest, LocalRunTokenRoundTrip) {
  const std::string path = GetConfigFolder() + "/local-run.token";
  auto token = store().WriteLocalRunToken(44399, false);
  ASSERT_TRUE(token) << ErrText(token);
  EXPECT_TRUE(IsLowerHex64(*token));
  EXPECT_EQ(ModeOf(path), 0600u);
  // Compares the bytes of the file, which fixes the member names, their order and the absence of
  // white space and of a final line end.
  EXPECT_EQ(ReadFile(path), "{\"token\":\"" + *token + "\",\"port\":44399,\"tls\":false}");
  auto doc = store().ReadLocalRunTokenDoc();
  ASSERT_TRUE(doc) << ErrText(doc);
  EXPECT_EQ(doc->Token, *token);
  EXPECT_EQ(doc->Port, 44399);
  EXPECT_FALSE(doc->TLS);

  // A second write must replace the first: a new token with the new port and TLS flag, and nothing
  // left of the old record.
  auto second = store().WriteLocalRunToken(8443, true);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *token);
  doc = store().ReadLocalRunTokenDoc();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Token, *second);
  EXPECT_EQ(doc->Port, 8443);
  EXPECT_TRUE(doc->TLS);

  store().DeleteLocalRunToken();
  store().DeleteLocalRunToken();  // nothing there: no complaint
  EXPECT_FALSE(store().ReadLocalRunTokenDoc());
  // Text that is not JSON must come back as an error, unlike the incomplete but valid object tried
  // next.
  WriteFile(path, "not json");
  EXPECT_FALSE(store().ReadLocalRunTokenDoc());
  WriteFile(path, "{\"port\":5}");  // a missing key keeps its zero value
  doc = store().ReadLocalRunTokenDoc();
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
  // Reduces a list of any record type with an ID member to its ids, so one loop can check all six
  // lists; an error is passed on unchanged.
  auto ids_of = [](auto&& r) -> base::Result<std::vector<std::string>> {
    if (!r) return base::Fail(r.error());
    std::vector<std::string> ids;
    for (const auto& rec : *r) ids.push_back(rec.ID);
    return ids;
  };
  const Case cases[] = {
      {"Admins", [&] { return ids_of(GetAllAdmins(store())); }},
      {"APIKeys", [&] { return ids_of(GetAllAPIKeys(store())); }},
      {"Secrets", [&] { return ids_of(GetAllNamedSecrets(store())); }},
      {"Scripts", [&] { return ids_of(GetAllScripts(store())); }},
      {"CronJobs", [&] { return ids_of(GetAllCronJobs(store())); }},
      {"VFSConfigs", [&] { return ids_of(GetAllVFSConfigs(store())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.collection);
    // Writes to the collection directly and so skips the checks of the save functions. Each record
    // type must then decode from "_id" and "name" alone.
    auto coll = internal::ConfigCollection(store(), c.collection);
    ASSERT_TRUE(coll);
    ostrel::JsonValues docs;
    // 7 and 1500 share no factor, so each id from 0 to 1499 comes up exactly once, but out of
    // order: i = 1 gives id00007 and i = 215 gives id00005, as 1505 % 1500 is 5. A list in
    // insertion order would therefore fail.
    for (int i = 0; i < kRecords; ++i) {
      docs.push_back({{"_id", fmt::format("id{:05d}", (i * 7) % kRecords)}, {"name", fmt::format("n{}", i)}});
    }
    ASSERT_TRUE((*coll)->InsertMany(internal::Bg(), docs));
    auto ids = c.list_ids();
    ASSERT_TRUE(ids) << ErrText(ids);
    // An ASSERT, since the loop below indexes up to kRecords and a shorter list would be read past
    // its end.
    ASSERT_EQ(ids->size(), static_cast<size_t>(kRecords));
    for (int i = 0; i < kRecords; ++i) EXPECT_EQ((*ids)[i], fmt::format("id{:05d}", i));
  }
}

// A collection without documents must give a successful, empty list and not a "not found" error.
TEST_F(StoreTest, EmptyListsAreEmpty) {
  auto admins = GetAllAdmins(store());
  ASSERT_TRUE(admins);
  EXPECT_TRUE(admins->empty());
  auto cron = GetAllCronJobs(store());
  ASSERT_TRUE(cron);
  EXPECT_TRUE(cron->empty());
}

}  // namespace
}  // namespace movrit::cfg
