// Sanitising, validation and lookups of the record kinds: settings, administrators, API keys,
// scripts, cron jobs and VFS definitions.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"

namespace movrit::cfg {
namespace {

using testing::ErrText;
using testing::RawDoc;
using testing::StoreTest;

using RecordsTest = StoreTest;

// Counts with an exact scan, so a test sees a stray document at once. The collection result is
// dereferenced unchecked, so the name must be one the store can open; a count that fails reads as
// 0.
size_t Count(const Store& store, const char* collection) {
  auto c = internal::ConfigCollection(store, collection);
  auto n = (*c)->Count(internal::Bg(), ostrel::CountMode::Exact);
  return n ? static_cast<size_t>(*n) : 0;
}

// Every kind refuses what it must, with its message, and stores nothing.
TEST_F(RecordsTest, ValidationMessages) {
  // The save is a function rather than a ready result, so that each record is built and saved
  // inside the loop, after the count of its collection has been taken.
  struct Case {
    const char* collection;
    std::function<base::Status()> save;
    const char* want;
  };
  // Each record breaks one rule and is otherwise complete enough to reach it. Several values are
  // blanks rather than empty, which shows that trimming comes before the check: a script named " "
  // becomes "" and is refused. The API key "short-key" has 9 characters, well under the limit of
  // 32.
  const Case cases[] = {
      {"Config",
       [this] {
         SrvConfig c = newSrvConfig();
         c.BindTo = " localhost ";
         return SaveConfig(store(), c);
       },
       "bindTo must be a valid IP address"},
      {"Admins",
       [this] {
         Admin a{.Username = "  ", .PasswordHash = "h"};
         return SaveAdmin(store(), a);
       },
       "username cannot be empty"},
      {"Admins",
       [this] {
         Admin a{.Username = "bob"};
         return SaveAdmin(store(), a);
       },
       "password hash cannot be empty"},
      {"APIKeys",
       [this] {
         APIKey k{.ID = "short-key"};
         return SaveAPIKey(store(), k);
       },
       "API key must be at least 32 characters long"},
      {"Scripts",
       [this] {
         Script s{.Name = " ", .Code = "x"};
         return SaveScript(store(), s);
       },
       "script name cannot be empty"},
      {"Scripts",
       [this] {
         Script s{.Name = "a"};
         return SaveScript(store(), s);
       },
       "script code cannot be empty"},
      {"CronJobs",
       [this] {
         CronJob c{.Name = " ", .Schedule = "@daily", .ScriptID = "s"};
         return SaveCronJob(store(), c);
       },
       "cron job name cannot be empty"},
      {"CronJobs",
       [this] {
         CronJob c{.Name = "n", .Schedule = " ", .ScriptID = "s"};
         return SaveCronJob(store(), c);
       },
       "cron job schedule cannot be empty"},
      {"CronJobs",
       [this] {
         CronJob c{.Name = "n", .Schedule = "@daily"};
         return SaveCronJob(store(), c);
       },
       "cron job script ID cannot be empty"},
      {"VFSConfigs",
       [this] {
         VFSConfig v{.Name = "", .Type = "s3"};
         return SaveVFSConfig(store(), v);
       },
       "VFS profile name cannot be empty"},
      {"VFSConfigs",
       [this] {
         VFSConfig v{.Name = "n", .Type = "  "};
         return SaveVFSConfig(store(), v);
       },
       "VFS profile type cannot be empty"},
  };
  for (const auto& c : cases) {
    // Compared with a count taken beforehand and not with zero, because the Config collection
    // already holds the settings document when a test starts.
    const size_t before = Count(store(), c.collection);
    // The whole text is compared, so rewording a message in the code under test breaks this case.
    EXPECT_EQ(ErrText(c.save()), c.want) << c.collection;
    EXPECT_EQ(Count(store(), c.collection), before) << c.want;
  }
}

TEST_F(RecordsTest, SettingsAreSanitisedStoredEncryptedAndMadeCurrent) {
  // The id of the existing settings is reused below so that the save replaces that document; the
  // count of 1 further down depends on it.
  const SrvConfig first = GetAtomicConfig(store());
  SrvConfig c;
  c.ID = first.ID;
  // Out-of-range numbers are replaced by defaults instead of being refused: 70000 is above the
  // highest port, 65535, and comes back as 44399, zero minutes become 60 and -1 jobs become 32. A
  // bad bind address, in contrast, makes the save fail.
  c.Port = 70000;
  c.BindTo = "  10.0.0.5 ";
  c.JWTLifeMinutes = 0;
  c.MaxConcurrentJobs = -1;
  c.AllowCLIRun = true;
  c.SMTPConfig.Password.Set("mail-pass");
  // The save works on the caller's object, which is why the corrected values can be read from c
  // right afterwards.
  ASSERT_TRUE(SaveConfig(store(), c)) << c.BindTo;
  EXPECT_EQ(c.Port, 44399);
  EXPECT_EQ(c.BindTo, "10.0.0.5");
  EXPECT_EQ(c.JWTLifeMinutes, 60);
  EXPECT_EQ(c.MaxConcurrentJobs, 32);
  // Neither this list nor the TLS mode was set on c, so both values come from the defaults filled
  // in while saving.
  EXPECT_EQ(c.MetricsAllowList, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_EQ(c.SMTPConfig.TLSMode, "starttls");

  // Read again through the current settings, not from c, to show that a successful save also
  // publishes the new values to later readers without reopening the store.
  const SrvConfig now = GetAtomicConfig(store());
  EXPECT_EQ(now.BindTo, "10.0.0.5");
  EXPECT_TRUE(now.AllowCLIRun);
  EXPECT_EQ(now.SMTPConfig.Password.Status, SecretStatus::Encrypted);
  EXPECT_EQ(now.SMTPConfig.Password.Get(store()).value_or("?"), "mail-pass");
  const auto raw = RawDoc(store(), "Config", first.ID);
  EXPECT_EQ(raw["bindTo"], "10.0.0.5");
  // The document holds the status as a number, and 2 is how an encrypted secret appears there.
  // Changing that number would change the meaning of stored records.
  EXPECT_EQ(raw["smtpConfig"]["password"]["status"], 2);
  EXPECT_EQ(Count(store(), "Config"), 1u);

  // A refused save leaves both the document and the current settings.
  SrvConfig bad = now;
  // A host name is not an IP address. The change is made on a copy, so that the good settings in
  // now can still serve as the base of the next save.
  bad.BindTo = "example.com";
  EXPECT_FALSE(SaveConfig(store(), bad));
  EXPECT_EQ(GetAtomicConfig(store()).BindTo, "10.0.0.5");
  EXPECT_EQ(RawDoc(store(), "Config", first.ID)["bindTo"], "10.0.0.5");

  // Starts from settings whose password is already encrypted, so this save has to pass the secret
  // through untouched. Encrypting again would make the later read return the first ciphertext
  // instead of "mail-pass". The address "::" shows that IPv6 is accepted too.
  SrvConfig v6 = now;
  v6.BindTo = "::";
  v6.SMTPConfig.TLSMode = "implicit";
  ASSERT_TRUE(SaveConfig(store(), v6));
  EXPECT_EQ(GetAtomicConfig(store()).BindTo, "::");
  EXPECT_EQ(GetAtomicConfig(store()).SMTPConfig.TLSMode, "implicit");
  EXPECT_EQ(GetAtomicConfig(store()).SMTPConfig.Password.Extract(store()),
            "mail-pass");  // not encrypted twice
}

// The general allow-list and the trusted proxies: empty lists in new settings, absent (null)
// when the JSON a record came from had none, and stored as they came.
TEST_F(RecordsTest, SettingsListsMissingFromTheirJSONAreStoredAsNull) {
  const SrvConfig first = GetAtomicConfig(store());
  EXPECT_EQ(RawDoc(store(), "Config", first.ID)["generalAllowList"], nakku::Json::array());
  EXPECT_EQ(RawDoc(store(), "Config", first.ID)["trustedProxies"], nakku::Json::array());

  // The rows separate three inputs: a key that is absent, a key that is null and a key with a
  // list. The first two must both end as null, while an empty list stays an empty list; in the
  // last row one key is filled and the other absent.
  struct Case {
    const char* json;
    nakku::Json general, proxies;
  } cases[] = {
      {R"({"port":8080})", nullptr, nullptr},
      {R"({"generalAllowList":null,"trustedProxies":[]})", nullptr, nakku::Json::array()},
      {R"({"generalAllowList":["10.0.0.0/8"]})", nakku::Json::array({"10.0.0.0/8"}), nullptr},
  };
  for (const auto& c : cases) {
    SrvConfig decoded;
    ASSERT_TRUE(nakku::DecodeJSON(c.json, decoded)) << c.json;
    // None of the JSON texts carries an id, so the existing one is set to make each save land on
    // the document that is read back below.
    decoded.ID = first.ID;
    ASSERT_TRUE(SaveConfig(store(), decoded)) << c.json;
    const nakku::Json raw = RawDoc(store(), "Config", first.ID);
    EXPECT_EQ(raw["generalAllowList"], c.general) << c.json;
    EXPECT_EQ(raw["trustedProxies"], c.proxies) << c.json;
    // The settings held in memory are turned back into JSON as well, since the difference between
    // null and an empty list must survive there and not just in the document.
    EXPECT_EQ(nakku::Json(GetAtomicConfig(store()))["generalAllowList"], c.general) << c.json;
  }
}

// One thread copies the current settings in a loop while the other saves 50 times. The port
// alternates between two known values, so any third value would reveal a half-written or mixed
// copy.
TEST_F(RecordsTest, CurrentSettingsReadWhileSaved) {
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const SrvConfig c = GetAtomicConfig(store());
      // The reader may run before the first save, so the port the store starts with has to be one
      // of the two as well. A failed assertion here returns from the lambda and thus ends just the
      // reader thread.
      ASSERT_TRUE(c.Port == 44399 || c.Port == 8080) << c.Port;
    }
  });
  for (int i = 0; i < 50; ++i) {
    SrvConfig c = GetAtomicConfig(store());
    // Even rounds store 44399 and odd rounds 8080, so the run ends on 8080 after round 49.
    c.Port = i % 2 ? 8080 : 44399;
    ASSERT_TRUE(SaveConfig(store(), c));
  }
  // The flag has to be set before the join, or the reader would loop on and the join would not
  // return.
  stop = true;
  reader.join();
}

TEST_F(RecordsTest, AdministratorsAndPasswords) {
  // The name is trimmed and lowered on saving, "  Alice " becoming "alice", which is what lets the
  // later lookups succeed with other spellings.
  Admin a{.Username = "  Alice ", .ForcePasswordReset = true};  // may start without a password
  // Two different secrets are used so that swapping the active and the pending field would be
  // noticed.
  a.TOTPSecret.Set("JBFHX9CSUMMI2IFV");
  a.TOTPPending.Set("GEZDGNBVGY3TQOJQ");
  ASSERT_TRUE(SaveAdmin(store(), a));
  EXPECT_EQ(a.Username, "alice");
  EXPECT_FALSE(a.CreatedAt.IsZero());
  const auto raw = RawDoc(store(), "Admins", a.ID);
  EXPECT_EQ(raw["username"], "alice");
  EXPECT_EQ(raw["totpSecret"]["status"], 2);
  EXPECT_EQ(raw["totpPending"]["status"], 2);
  // Searches the whole serialised document, not one field, so the pending secret may not turn up
  // in clear under another key either.
  EXPECT_EQ(raw.dump().find("GEZDGNBVGY3TQOJQ"), std::string::npos);
  // The creation time must be stored as an RFC 3339 text: a fraction of a second is optional, but
  // a zone, either Z or a numeric offset, is required.
  EXPECT_TRUE(std::regex_match(raw["createdAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d))")));

  auto found = GetAdmin(store(), "ALICE");
  ASSERT_TRUE(found) << ErrText(found);
  EXPECT_EQ(found->ID, a.ID);
  EXPECT_EQ(found->CreatedAt, a.CreatedAt);
  EXPECT_EQ(found->TOTPSecret.Extract(store()), "JBFHX9CSUMMI2IFV");
  EXPECT_EQ(found->TOTPPending.Extract(store()), "GEZDGNBVGY3TQOJQ");

  // Works on a copy of the stored administrator, whose password was never set, so its counter
  // starts at 0. A refused password must leave the counter alone, and each accepted one adds 1.
  Admin b = *found;
  EXPECT_EQ(ErrText(b.SetPassword("   ")), "password cannot be empty");
  EXPECT_EQ(b.Seq, 0);
  // bcrypt uses no more than 72 bytes of its input. Refusing the 73rd avoids a password whose tail
  // is silently ignored.
  EXPECT_EQ(ErrText(b.SetPassword(std::string(73, 'x'))), "bcrypt: password length exceeds 72 bytes");
  ASSERT_TRUE(b.SetPassword("first"));
  ASSERT_TRUE(b.SetPassword("pass word "));
  // Two accepted changes give 2; the blank and the overlong attempts were not counted.
  EXPECT_EQ(b.Seq, 2);
  // The prefix names the 2b variant of bcrypt with a cost of 10, that is 2^10 = 1024 key expansion
  // rounds.
  EXPECT_TRUE(b.PasswordHash.starts_with("$2b$10$")) << b.PasswordHash;
  // Passwords are not trimmed: the trailing blank belongs to the password, and leaving it out
  // fails. The earlier password stops working as soon as a new one is set.
  EXPECT_TRUE(b.CheckPassword("pass word "));
  EXPECT_FALSE(b.CheckPassword("pass word"));
  EXPECT_FALSE(b.CheckPassword("first"));
  b.ForcePasswordReset = false;
  ASSERT_TRUE(SaveAdmin(store(), b));
  EXPECT_TRUE(GetAdmin(store(), "alice").value().CheckPassword("pass word "));

  // A stored value that is no usable hash must match nothing. The entry "plain" is checked against
  // the same word to rule out a fallback to comparing clear text.
  for (const char* hash : {"", "plain", "$1$abc$def", "*0"}) {
    Admin odd{.PasswordHash = hash};
    EXPECT_FALSE(odd.CheckPassword("")) << hash;
    EXPECT_FALSE(odd.CheckPassword("plain")) << hash;
  }

  // Deleting an unknown administrator reports not found, unlike API keys and scripts, where
  // deleting a missing record succeeds. Deletion goes by name and folds case, so "Alice" removes
  // "alice".
  EXPECT_TRUE(GetAdmin(store(), "nobody").error().Is(ostrel::ErrNotFound));
  EXPECT_TRUE(DeleteAdmin(store(), "nobody").error().Is(ostrel::ErrNotFound));
  ASSERT_TRUE(DeleteAdmin(store(), "Alice"));
  EXPECT_TRUE(GetAllAdmins(store()).value().empty());
}

TEST_F(RecordsTest, RevokedTokensAreKeptUntilTheyExpire) {
  EXPECT_TRUE(GetAllRevokedTokens(store()).value().empty());
  EXPECT_EQ(ErrText(SaveRevokedToken(store(), {})), "revoked token id cannot be empty");
  ASSERT_TRUE(SaveRevokedToken(store(), {"aa", 100}));
  ASSERT_TRUE(SaveRevokedToken(store(), {"bb", 200}));
  ASSERT_TRUE(SaveRevokedToken(store(), {"aa", 150}));  // the same token again replaces its record
  auto all = GetAllRevokedTokens(store());
  ASSERT_TRUE(all) << ErrText(all);
  ASSERT_EQ(all->size(), 2u);
  // Relies on "aa" being listed before "bb". The value 150 shows that the second save replaced the
  // 100 instead of adding a record.
  EXPECT_EQ((*all)[0].ExpiresAt, 150);
  EXPECT_EQ(RawDoc(store(), "RevokedTokens", "bb")["expiresAt"], 200);

  // The cut-off equals the expiry of "aa" on purpose: a record expiring exactly at the given time
  // goes, while "bb" with 200 stays.
  ASSERT_TRUE(DeleteRevokedTokensBefore(store(), 150));
  all = GetAllRevokedTokens(store());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ID, "bb");
}

TEST_F(RecordsTest, APIKeys) {
  // No id is given, so saving generates one of 64 hexadecimal digits, which stand for 32 bytes.
  // The id is the key itself.
  APIKey k{.Description = "  backup robot ", .Enabled = true};
  ASSERT_TRUE(SaveAPIKey(store(), k));
  EXPECT_TRUE(std::regex_match(k.ID, std::regex("[0-9a-f]{64}"))) << k.ID;
  EXPECT_EQ(k.Description, "backup robot");
  const std::string key = k.ID;
  const ostrel::Time created = k.CreatedAt;

  // Saving a loaded record again must keep both its key and its creation time; the new enabled
  // flag is the sole change looked for.
  APIKey again = GetAPIKey(store(), key).value();
  again.Enabled = false;
  ASSERT_TRUE(SaveAPIKey(store(), again));
  EXPECT_EQ(again.ID, key);
  EXPECT_EQ(GetAPIKey(store(), key).value().CreatedAt, created);
  EXPECT_FALSE(GetAPIKey(store(), key).value().Enabled);

  APIKey own{.ID = std::string(32, 'k')};  // a caller's key of the shortest length allowed
  ASSERT_TRUE(SaveAPIKey(store(), own));
  EXPECT_EQ(GetAllAPIKeys(store()).value().size(), 2u);
  EXPECT_TRUE(GetAPIKey(store(), "missing").error().Is(ostrel::ErrNotFound));
  // Deleting a key that does not exist counts as success, so callers may repeat a deletion.
  ASSERT_TRUE(DeleteAPIKey(store(), "missing"));
  ASSERT_TRUE(DeleteAPIKey(store(), own.ID));
  EXPECT_EQ(GetAllAPIKeys(store()).value().size(), 1u);
}

TEST(APIKeyAddress, IsIPAllowed) {
  const struct {
    std::vector<std::string> list;
    const char* address;
    bool want;
  } cases[] = {
      {{}, "203.0.113.9", true},
      {{}, "not an address", true},
      {{"10.0.0.0/8"}, "10.1.2.3", true},
      {{"10.0.0.0/8"}, "192.168.1.1", false},
      {{"10.0.0.0/8"}, "::ffff:10.1.2.3", true},  // IPv4-mapped form
      {{"192.168.1.10"}, "192.168.1.10", true},
      {{"192.168.1.10"}, "192.168.1.11", false},
      {{"::1"}, "0:0:0:0:0:0:0:1", false},  // a plain entry matches only its own text
      {{"2001:db8::/32"}, "2001:db8::5", true},
      {{"garbage", "10.0.0.0/33", "172.16.0.0/12"}, "172.16.4.4", true},  // bad entries skipped
      {{"garbage"}, "garbage", true},
      {{"10.0.0.0/8"}, "not an address", false},
  };
  for (const auto& c : cases) {
    const APIKey k{.IPAllowList = c.list};
    EXPECT_EQ(k.IsIPAllowed(c.address), c.want) << c.address;
  }
}

TEST_F(RecordsTest, ScriptsHaveUniqueExactNames) {
  Script s{.Name = "  Nightly ", .Description = "d", .Code = "console.log(1)"};
  ASSERT_TRUE(SaveScript(store(), s));
  EXPECT_EQ(s.Name, "Nightly");
  // Both times come from a single clock reading on the first save, so they are equal and not
  // merely close.
  EXPECT_EQ(s.CreatedAt, s.LastModified);
  EXPECT_EQ(GetScriptByName(store(), "Nightly").value().ID, s.ID);
  EXPECT_EQ(ErrText(GetScriptByName(store(), "nightly")), "script not found: nightly");

  // The twin has no id and receives a fresh one while saving, so the stored "Nightly" belongs to a
  // different script and the name is taken.
  Script twin{.Name = "Nightly", .Code = "x"};
  auto st = SaveScript(store(), twin);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ErrScriptNameTaken);
  EXPECT_EQ(Count(store(), "Scripts"), 1u);

  // Lets the clock move on, so that the modification time of the next save can differ from the
  // first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Script again = GetScript(store(), s.ID).value();
  // The name lookup finds this very script; since the ids agree, that is no duplicate and the save
  // goes through.
  ASSERT_TRUE(SaveScript(store(), again));
  EXPECT_EQ(again.CreatedAt, s.CreatedAt);
  EXPECT_NE(again.LastModified, s.LastModified);
  EXPECT_EQ(again.Name, "Nightly");

  Script other{.Name = "Other", .Code = "x"};
  ASSERT_TRUE(SaveScript(store(), other));
  other.Name = "Nightly";  // renaming onto a taken name
  EXPECT_EQ(SaveScript(store(), other).error(), ErrScriptNameTaken);
  // The refused rename changed the object in memory but not the stored document, which still has
  // the old name.
  EXPECT_EQ(GetScript(store(), other.ID).value().Name, "Other");

  ASSERT_TRUE(DeleteScript(store(), s.ID));
  // The second deletion of the same id is meant to succeed as well.
  ASSERT_TRUE(DeleteScript(store(), s.ID));
  EXPECT_TRUE(GetScript(store(), s.ID).error().Is(ostrel::ErrNotFound));
  EXPECT_EQ(GetAllScripts(store()).value().size(), 1u);
}

TEST_F(RecordsTest, CronJobs) {
  CronJob c{
      .Name = " nightly ", .Schedule = " 1 2 3 ", .ScriptID = "sid", .Params = {{"a", "1"}, {"b", "2"}}};
  ASSERT_TRUE(SaveCronJob(store(), c));  // the schedule is the scheduler's business
  EXPECT_EQ(c.Name, "nightly");
  EXPECT_EQ(c.Schedule, "1 2 3");
  auto got = GetCronJob(store(), c.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Params, c.Params);
  // The parameters follow the order of the map, which is sorted by name.
  EXPECT_EQ(ParamsFromMap(got->Params), (std::vector<Parameter>{{"a", "1"}, {"b", "2"}}));
  EXPECT_TRUE(ParamsFromMap({}).empty());

  // A stored document without "_id" in its body still gets its id.
  auto coll = internal::ConfigCollection(store(), "CronJobs");
  // Written straight into the collection, past the save function that would have put an id into
  // the record; the collection assigns one and returns it.
  auto id = (*coll)->InsertJSON(internal::Bg(), R"({"name":"raw","schedule":"@hourly","scriptId":"s"})");
  ASSERT_TRUE(id) << ErrText(id);
  EXPECT_EQ(GetCronJob(store(), *id).value().ID, *id);
  // The list takes a different path from the single lookup: it reads the id from the cursor, so
  // the case is checked for both.
  auto all = GetAllCronJobs(store());
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  for (const auto& job : *all) EXPECT_FALSE(job.ID.empty());

  ASSERT_TRUE(DeleteCronJob(store(), c.ID));
  EXPECT_EQ(GetAllCronJobs(store()).value().size(), 1u);
}

TEST_F(RecordsTest, VFSDefinitionsResolveByName) {
  VFSConfig v{.Name = " Archive ", .Type = "  S3 ", .Target = "s3://bucket/base"};
  v.Payload.Set(R"({"access_key":"AK","secret_key":"SK"})");
  v.PassPhrase.Set("phrase");
  ASSERT_TRUE(SaveVFSConfig(store(), v));
  EXPECT_EQ(v.Type, "s3");
  EXPECT_EQ(v.Name, "Archive");
  const auto raw = RawDoc(store(), "VFSConfigs", v.ID);
  EXPECT_EQ(raw["payload"]["status"], 2);
  EXPECT_EQ(raw["passPhrase"]["status"], 2);

  // The name matches without regard to case although it is stored as "Archive". The payload comes
  // back decrypted, while the document above shows it encrypted.
  auto r = GetVFSByName(store(), "ARCHIVE");
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->TypeWord, "S3");
  EXPECT_EQ(r->Target, "s3://bucket/base");
  EXPECT_EQ(r->Payload, R"({"access_key":"AK","secret_key":"SK"})");

  // Types are lowered on saving, so "Azure" is stored as "azure" and then mapped to the engine's
  // own spelling, which is not always the upper-case form: "local" gives "Disk" and "gcs" gives
  // "GCP".
  const struct {
    const char* type;
    const char* word;
  } words[] = {{"local", "Disk"}, {"gcs", "GCP"}, {"sftp", "SFTP"}, {"Azure", "Azure"}, {"FERROX", "FERROX"}};
  for (const auto& w : words) {
    VFSConfig d{.Name = std::string("vfs-") + w.type, .Type = w.type};
    ASSERT_TRUE(SaveVFSConfig(store(), d));
    EXPECT_EQ(GetVFSByName(store(), d.Name).value().TypeWord, w.word);
    EXPECT_EQ(GetVFSByName(store(), d.Name).value().Payload, "");
  }

  // An SFTP login's secrets are refused in the target, which is stored in clear.
  for (const char* target : {"sftp://bob:pw@host/in", "sftp://bob@host/in?privateKeyPass=p"}) {
    // The first target has a password in its user part, the second a key passphrase in its query;
    // both places must be searched.
    VFSConfig clear{.Name = "clear", .Type = "sftp", .Target = target};
    auto saved = SaveVFSConfig(store(), clear);
    ASSERT_FALSE(saved) << target;
    EXPECT_NE(ErrText(saved).find("put it in the payload"), std::string::npos);
  }
  // A host key fingerprint is public, so it may stay in the target. The upper-case type is lowered
  // before the check, so this target is examined like the two above.
  VFSConfig pinned{.Name = "pinned", .Type = "SFTP", .Target = "sftp://bob@host/in?hostKeyFingerprint=MD5:aa:bb"};
  ASSERT_TRUE(SaveVFSConfig(store(), pinned));

  // Saving demands a type but not a known one; an unsupported type shows up when the definition is
  // resolved.
  VFSConfig ftp{.Name = "old", .Type = "ftp"};
  ASSERT_TRUE(SaveVFSConfig(store(), ftp));
  EXPECT_EQ(ErrText(GetVFSByName(store(), "old")), "unsupported VFS type: ftp");
  EXPECT_EQ(ErrText(GetVFSByName(store(), "none")), "VFS profile not found: none");

  // A payload that does not decrypt fails before the type is looked at.
  VFSConfig broken{.Name = "broken", .Type = "ftp", .Payload = {SecretStatus::Encrypted, "AAAA"}};
  ASSERT_TRUE(SaveVFSConfig(store(), broken));
  // The type is unsupported as well, so this message would appear if the type were checked first.
  // Getting another error proves the order.
  EXPECT_NE(ErrText(GetVFSByName(store(), "broken")), "unsupported VFS type: ftp");

  ASSERT_TRUE(DeleteVFSConfig(store(), v.ID));
  EXPECT_FALSE(GetVFSByName(store(), "Archive"));
}

}  // namespace
}  // namespace movrit::cfg
