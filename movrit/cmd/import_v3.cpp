/*
 * Imports the item files of a version 3 folder into the version 4 configuration store.
 * RegisterImportFromMovrit3 binds the flags to RunImport, which derives one key, checks the
 * folder, opens the log and the store, and hands over to ImportAll. That runs the four passes of
 * one Importer; each pass lists its files, decrypts and decodes them, filters or skips some and
 * saves the rest. Scripts must be stored before cron jobs, because a job is kept only if its
 * script is found in the store. Failed items gather in the Importer across the passes and decide
 * the exit status.
 */
#include "movrit/cmd/import_v3.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <vector>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/store_internal.h"
#include "movrit/cmd/tree.h"
#include "nakku/json.h"
#include "nakku/utf8.h"
#include "ostrel/uid.h"

namespace movrit::cmd {

namespace fs = std::filesystem;
using cfg::internal::ReadKey;

std::string defaultV3CfgDir() {
  return (fs::path(cfg::GetCommonAppDataFolder()) / "Tarvoline.me" / "MovritV1").string();
}

namespace {

// A variable set to the empty string counts as unset, so DORVIK_EK="" falls through to the next
// name.
std::optional<std::string> NonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

nakku::SealKey v3DeriveKey(const std::optional<std::string>& pass_phrase, std::ostream& err) {
  // The phrase is passed on untrimmed: a trailing space is part of the key text. An empty phrase
  // counts as not given.
  if (pass_phrase && !pass_phrase->empty()) return nakku::DeriveSealKey(*pass_phrase);
  // The order of the names is their precedence, and the first non-empty one ends the search
  // without a warning.
  for (const char* name : {"DORVIK_EK", "VELKOR_EK", kV3PassPhraseEnv}) {
    if (auto v = NonEmptyEnv(name)) return nakku::DeriveSealKey(*v);
  }
  // Printed before any file is read, because a wrong key shows up only later, as a decryption
  // error on each file.
  err << "WARNING: DORVIK_EK is not set.\n"
      << "         Trying the v3 built-in fallback key.\n"
      << "         If v3 used a custom DORVIK_EK value you must set it before running this command.\n";
  return nakku::DeriveSealKey(kV3FallbackPassPhrase);
}

base::Result<std::string> v3Decrypt(std::string_view file, const nakku::SealKey& key) {
  // Unseal takes the nonce from the front of the file, so a shorter file is turned away first: 5
  // bytes against a 12-byte nonce gives this error, and so does an empty file.
  if (file.size() < nakku::kSealNonceSize) return base::Fail(base::Error("ciphertext is too short"));
  std::string plain;
  RETURN_IF_ERROR(nakku::Unseal(key, file, plain));
  return plain;
}

namespace {

// ---- the version 3 records ----

// A record's JSON is an object, or null for an empty record; anything else is the decoder's
// type error rather than an empty record.
void RequireObject(const nakku::Json& j) {
  // It throws because a from_json function has no result to return; the text ends up in the item's
  // error line, as in "type must be object, but is array".
  if (!j.is_object() && !j.is_null())
    throw nlohmann::json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(),
                                             &j);
}

struct v3Script {
  std::string ID;
  // Importer::Scripts filters the value 1 as Blockly; a record without the key is imported.
  int64_t ScriptType = 0;
  std::string Description;
  std::string ScriptCode;
};
// The JSON library finds this overload by argument-dependent lookup, so it must stay in the
// namespace of its record type. The same goes for the other from_json functions below.
void from_json(const nakku::Json& j, v3Script& r) {
  RequireObject(j);
  ReadKey(j, "id", r.ID);
  ReadKey(j, "scriptType", r.ScriptType);
  ReadKey(j, "description", r.Description);
  ReadKey(j, "scriptCode", r.ScriptCode);
}

struct v3Secret {
  std::string Name;
  std::string Secret;
};
void from_json(const nakku::Json& j, v3Secret& r) {
  RequireObject(j);
  ReadKey(j, "name", r.Name);
  ReadKey(j, "secret", r.Secret);
}

// WhiteList is carried over unchanged as the IPAllowList of the stored key.
struct v3APIKey {
  std::string Key;
  std::vector<std::string> WhiteList;
};
void from_json(const nakku::Json& j, v3APIKey& r) {
  RequireObject(j);
  ReadKey(j, "key", r.Key);
  ReadKey(j, "whiteList", r.WhiteList);
}

struct v3Parameter {
  std::string Name;
  std::string Value;
};
void from_json(const nakku::Json& j, v3Parameter& r) {
  RequireObject(j);
  // The keys of a parameter are capitalised here, unlike those of the other records.
  ReadKey(j, "Name", r.Name);
  ReadKey(j, "Value", r.Value);
}

// The record carries no identifier of its own, which is why duplicates are found by comparing
// contents in cronJobAlreadyExists.
struct v3CronJob {
  std::string CronDef;
  std::string JobType;
  std::string FileName;
  std::string ScriptID;
  std::vector<v3Parameter> Params;
  std::string Info;
};
void from_json(const nakku::Json& j, v3CronJob& r) {
  RequireObject(j);
  ReadKey(j, "cronDef", r.CronDef);
  ReadKey(j, "jobType", r.JobType);
  ReadKey(j, "fileName", r.FileName);
  ReadKey(j, "scriptId", r.ScriptID);
  ReadKey(j, "params", r.Params);
  ReadKey(j, "info", r.Info);
}

// ---- reading ----

base::Result<std::string> ReadWhole(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path.string()));
  std::string data;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal can interrupt read before it delivers anything; that is no failure, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::Error::FromErrno(e, "read", path.string()));
    }
    // Zero means end of file.
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Runs read, decrypt and decode in turn and stops at the first failure. Use record only when the
// status is success.
template <class R>
base::Status v3ReadFile(const fs::path& path, R& record, const nakku::SealKey& key) {
  ASSIGN_OR_RETURN(std::string data, ReadWhole(path));
  auto plain = v3Decrypt(data, key);
  // A wrong key is noticed here, when authentication fails, so this message alone names the
  // variable to check; read and decode errors pass through without the prefix.
  if (!plain) return base::Fail(base::Error::Wrap(plain.error(), "decryption failed (check DORVIK_EK): "));
  return nakku::DecodeJSON(*plain, record);
}

// Each item file of a pass raises exactly one of these counters.
struct Counts {
  int imported = 0;
  int existed = 0;
  int filtered = 0;
  int errors = 0;
};

// One kind of item: its folder below the source folder, its words in the output.
struct Kind {
  // Also the prefix in the failure list, as in cfg/scripts/b.json.
  const char* folder;   // below the source folder
  const char* heading;  // "Scripts:"
  const char* word;     // in the summary line
  const char* noun;     // in "cannot read <noun> directory"
};

constexpr Kind kScripts{"cfg/scripts", "Scripts:", "scripts", "scripts"};
constexpr Kind kSecrets{"cfg/meta", "Named secrets:", "secrets", "secrets"};
constexpr Kind kAPIKeys{"cfg/apikeys", "API keys:", "API keys", "API keys"};
constexpr Kind kCronJobs{"cfg/cron", "Cron jobs:", "cron jobs", "cron jobs"};

// The shown form of an API key: never the whole key.
std::string ShownKey(const std::string& key) {
  // Eight characters or fewer show as "..." alone, since a prefix of eight would give them away in
  // full; a key of nine shows its first eight.
  return key.size() > 8 ? key.substr(0, 8) + "..." : "...";
}

// Keeps references to the store and the output stream, so both must outlive it. The passes return
// their own counts but share the failure list.
class Importer {
 public:
  // Imports into store.
  Importer(cfg::Store& store, fs::path from, nakku::SealKey key, std::ostream& out)
      : store_(store), from_(std::move(from)), key_(key), out_(out) {}

  Counts Scripts();
  Counts Secrets();
  Counts APIKeys();
  // Call after Scripts(), or jobs whose scripts are not stored yet are filtered.
  Counts CronJobs();

  // The items (or folders) that failed, for the closing report.
  const std::vector<std::string>& failed() const { return failed_; }

 private:
  // The item files of a kind in ascending name order; none when the folder is missing (nothing
  // printed) or cannot be read (a line printed).
  std::optional<std::vector<fs::path>> ItemFiles(const Kind& kind);
  // Reads one item into record; a failure prints the kind's reading line and counts an error.
  template <class R>
  bool Read(const Kind& kind, const char* reading, const fs::path& file, R& record, Counts& c) {
    base::Status st = v3ReadFile(file, record, key_);
    if (st) return true;
    Line(fmt::format("error reading {} {}: {}", reading, file.filename().string(), st.error().message()));
    Failed(kind, file, c);
    return false;
  }
  // Raises the count and extends the list together; call it once for each failed item.
  void Failed(const Kind& kind, const fs::path& file, Counts& c) {
    ++c.errors;
    failed_.push_back(std::string(kind.folder) + "/" + file.filename().string());
  }
  void Line(std::string_view text) { out_ << "  " << text << "\n"; }

  cfg::Store& store_;
  fs::path from_;
  nakku::SealKey key_;
  std::ostream& out_;
  std::vector<std::string> failed_;
};

std::optional<std::vector<fs::path>> Importer::ItemFiles(const Kind& kind) {
  const fs::path dir = from_ / kind.folder;
  std::error_code ec;
  std::vector<fs::path> files;
  // With an error code the iterator does not throw; a folder that cannot be opened gives the end
  // iterator and sets ec.
  fs::directory_iterator it(dir, ec);
  // An error while advancing also ends the loop, and the files gathered so far are then dropped
  // below.
  for (fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec so that one entry whose type cannot be told does not end the listing.
    // is_directory is then false, the entry stays in the list and reading it reports any problem.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) files.push_back(it->path());
  }
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
    Line(fmt::format("cannot read {} directory: {}", kind.noun, ec.message()));
    failed_.push_back(std::string(kind.folder) + " (directory)");
    return std::nullopt;
  }
  // Directory order is unspecified. Sorting makes the output repeatable and settles which of two
  // clashing items is saved first. Names compare as text, so 10.json comes before 2.json.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return files;
}

Counts Importer::Scripts() {
  Counts c;
  auto files = ItemFiles(kScripts);
  if (!files) return c;
  for (const fs::path& file : *files) {
    v3Script rec;
    if (!Read(kScripts, "script", file, rec, c)) continue;
    // Tested before the lookup, so a Blockly script counts as filtered on every run, never as
    // existing.
    if (rec.ScriptType == 1) {
      Line("filtering Blockly script: " + (rec.Description.empty() ? rec.ID : rec.Description));
      ++c.filtered;
      continue;
    }
    // The ID alone decides: a stored script with the same ID is kept even if its code differs.
    if (cfg::GetScript(store_, rec.ID)) {
      Line("already exists, skipping script: " + rec.Description);
      ++c.existed;
      continue;
    }
    // Only the name is trimmed; the description is stored as read. " Nightly upload " gives the
    // name "Nightly upload", and a blank description gives "Imported script " and the ID.
    std::string name(nakku::TrimAscii(rec.Description));
    if (name.empty()) name = "Imported script " + rec.ID;
    cfg::Script s{.ID = rec.ID, .Name = name, .Description = rec.Description, .Code = rec.ScriptCode};
    if (base::Status st = cfg::SaveScript(store_, s); !st) {
      Line(fmt::format("error saving script {}: {}", name, st.error().message()));
      Failed(kScripts, file, c);
      continue;
    }
    Line("imported script: " + name);
    ++c.imported;
  }
  return c;
}

Counts Importer::Secrets() {
  Counts c;
  auto files = ItemFiles(kSecrets);
  if (!files) return c;
  for (const fs::path& file : *files) {
    v3Secret rec;
    if (!Read(kSecrets, "secret", file, rec, c)) continue;
    const std::string name(nakku::TrimAscii(rec.Name));
    // A secret without a name could not be looked up again, so it counts as an error, not as
    // filtered.
    if (name.empty()) {
      Line("skipping secret with empty name in file " + file.filename().string());
      Failed(kSecrets, file, c);
      continue;
    }
    // Finds secrets saved earlier in this run too, so the first of two files with the same trimmed
    // name wins.
    if (cfg::GetNamedSecret(store_, name)) {
      Line("already exists, skipping secret: " + name);
      ++c.existed;
      continue;
    }
    // The version 3 record has no ID, so a new one is made; repeated runs are recognised by name
    // alone.
    cfg::NamedSecret s{.ID = ostrel::UID(), .Name = name};
    s.Value.Set(rec.Secret);
    if (base::Status st = cfg::SaveNamedSecret(store_, s); !st) {
      Line(fmt::format("error saving secret {}: {}", name, st.error().message()));
      Failed(kSecrets, file, c);
      continue;
    }
    Line("imported secret: " + name);
    ++c.imported;
  }
  return c;
}

Counts Importer::APIKeys() {
  Counts c;
  auto files = ItemFiles(kAPIKeys);
  if (!files) return c;
  for (const fs::path& file : *files) {
    v3APIKey rec;
    if (!Read(kAPIKeys, "API key", file, rec, c)) continue;
    const std::string key(nakku::TrimAscii(rec.Key));
    if (key.empty()) {
      Line("skipping API key with empty value in file " + file.filename().string());
      Failed(kAPIKeys, file, c);
      continue;
    }
    // Once the key is decoded, the output lines use this form, including the error lines.
    const std::string shown = ShownKey(key);
    if (cfg::GetAPIKey(store_, key)) {
      Line("already exists, skipping API key: " + shown);
      ++c.existed;
      continue;
    }
    // The key text itself serves as the ID, which is what GetAPIKey looks up above.
    cfg::APIKey k{
        .ID = key, .Description = "Imported from Movrit v3", .IPAllowList = rec.WhiteList, .Enabled = true};
    if (base::Status st = cfg::SaveAPIKey(store_, k); !st) {
      Line(fmt::format("error saving API key {}: {}", shown, st.error().message()));
      Failed(kAPIKeys, file, c);
      continue;
    }
    Line("imported API key: " + shown);
    ++c.imported;
  }
  return c;
}

// Whether a stored cron job has exactly this name, schedule, script and parameters.
base::Result<bool> cronJobAlreadyExists(cfg::Store& store, const std::string& name,
                                        const std::string& schedule, const std::string& script_id,
                                        const std::map<std::string, std::string>& params) {
  // Loaded anew on each call, so jobs saved earlier in the same run are seen and two identical
  // files store one job.
  ASSIGN_OR_RETURN(std::vector<cfg::CronJob> jobs, cfg::GetAllCronJobs(store));
  // A difference in one field makes it another job: a changed schedule is imported beside the old
  // one. Params are maps, so their order in the file does not matter.
  return std::any_of(jobs.begin(), jobs.end(), [&](const cfg::CronJob& j) {
    return j.Name == name && j.Schedule == schedule && j.ScriptID == script_id && j.Params == params;
  });
}

Counts Importer::CronJobs() {
  Counts c;
  auto files = ItemFiles(kCronJobs);
  if (!files) return c;
  for (const fs::path& file : *files) {
    v3CronJob rec;
    if (!Read(kCronJobs, "cron job", file, rec, c)) continue;
    // Trimmed before use because the later comparison is exact; the same trimming on each run is
    // what lets a second run recognise the job.
    const std::string schedule(nakku::TrimAscii(rec.CronDef)), script_id(nakku::TrimAscii(rec.ScriptID)),
        info(nakku::TrimAscii(rec.Info));
    // The job type matches in either case, so " file " is filtered too. An empty script ID also
    // ends here, as for a record that was JSON null.
    if (nakku::AsciiUpper(nakku::TrimAscii(rec.JobType)) == "FILE" || script_id.empty()) {
      Line("filtering FILE-type cron job (not supported in v4)");
      ++c.filtered;
      continue;
    }
    // Catches jobs of Blockly scripts, which Scripts() never stores, and of scripts that failed to
    // import.
    if (!cfg::GetScript(store_, script_id)) {
      Line("filtering cron job with missing script: " + (info.empty() ? schedule : info));
      ++c.filtered;
      continue;
    }
    const std::string name = info.empty() ? "Imported cron job " + schedule : info;
    std::map<std::string, std::string> params;
    for (const v3Parameter& p : rec.Params) {
      std::string pname(nakku::TrimAscii(p.Name));
      // Values stay untrimmed. If a name occurs twice the later value wins: a=1, then a=2, leaves
      // a=2.
      if (!pname.empty()) params[pname] = p.Value;
    }
    auto exists = cronJobAlreadyExists(store_, name, schedule, script_id, params);
    if (!exists) {
      Line(fmt::format("error checking cron job {}: {}", name, exists.error().message()));
      Failed(kCronJobs, file, c);
      continue;
    }
    if (*exists) {
      Line("already exists, skipping cron job: " + name);
      ++c.existed;
      continue;
    }
    cfg::CronJob job{
        .Name = name, .Schedule = schedule, .ScriptID = script_id, .Params = params, .Enabled = true};
    if (base::Status st = cfg::SaveCronJob(store_, job); !st) {
      Line(fmt::format("error saving cron job {}: {}", name, st.error().message()));
      Failed(kCronJobs, file, c);
      continue;
    }
    Line("imported cron job: " + name);
    ++c.imported;
  }
  return c;
}

struct ImportFlags {
  std::string from;
  std::string pass_phrase;  // empty: not given
};

// Runs the four kinds in order and prints their headings and summaries; returns the failures.
std::vector<std::string> ImportAll(cfg::Store& store, const ImportFlags& flags, const nakku::SealKey& key,
                                   std::ostream& out) {
  Importer im(store, flags.from, key, out);
  out << "Importing from: " << flags.from << "\n\n";
  struct Step {
    const Kind& kind;
    Counts (Importer::*run)();
  };
  // Cron jobs come after scripts because they look their scripts up in the store.
  const Step steps[] = {{kScripts, &Importer::Scripts},
                        {kSecrets, &Importer::Secrets},
                        {kAPIKeys, &Importer::APIKeys},
                        {kCronJobs, &Importer::CronJobs}};
  int errors = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (i > 0) out << "\n";
    out << steps[i].kind.heading << "\n";
    Counts c = (im.*steps[i].run)();
    out << fmt::format("  {}: {} imported, {} already existed, {} filtered, {} errors\n", steps[i].kind.word,
                       c.imported, c.existed, c.filtered, c.errors);
    errors += c.errors;
  }
  out << "\n";
  if (errors == 0) {
    out << "Migration completed successfully.\n";
  } else {
    out << fmt::format("Migration completed with {} error(s). Review the output above for details.\n",
                       errors);
  }
  return im.failed();
}

// The command body; the exit status is 1 when the import could not start or any item failed.
int RunImport(const ImportFlags& flags, const Env& env, CLI::App* app) {
  // For failures before the import starts; it adds the command's help, which the list of failed
  // items at the end does not.
  auto fail = [&](const base::Error& err) {
    env.err << "Error: " << err.message() << "\n" << app->help();
    return 1;
  };
  // Derived first, so the fallback warning precedes even a missing-folder error.
  const nakku::SealKey key =
      v3DeriveKey(flags.pass_phrase.empty() ? std::nullopt : std::optional(flags.pass_phrase), env.err);
  std::error_code ec;
  // Checked before the store is opened, so a mistyped path leaves no new database behind. If the
  // check itself fails, the import goes on and the folder listings report the problem.
  if (!fs::exists(flags.from, ec) && !ec) {
    return fail(base::Errorf("v3 configuration directory not found: {}", flags.from));
  }
  auto log = StdoutLogger();
  if (!log) return fail(log.error());
  auto store =
      OpenStoreSaying(*log, "the Movrit v4 database is locked; stop movrit serve before running this command",
                      "failed to open Movrit v4 database: ");
  if (!store) {
    (*log)->Close();
    return fail(store.error());
  }
  std::vector<std::string> failed = ImportAll(**store, flags, key, env.out);
  // The store was opened with this log, so it is released before the log closes.
  store->reset();
  (*log)->Close();
  if (failed.empty()) return 0;
  env.err << "Error: " << failed.size() << " item(s) could not be imported:\n";
  for (const std::string& f : failed) env.err << "  " << f << "\n";
  return 1;
}

}  // namespace

void RegisterImportFromMovrit3(Tree& t) {
  // Shared because the options and the body refer to the flags after this function has returned;
  // the body's copy keeps them alive. The tree is captured by reference and must outlive the body.
  auto flags = std::make_shared<ImportFlags>();
  // Set before the option is added: the value stays when --from is absent, and default_str only
  // shows it in the help.
  flags->from = defaultV3CfgDir();
  CLI::App* app = t.AddSelfReporting(
      t.root(), "import-from-movrit3", "Import configuration from a Movrit v3 installation",
      "Reads the encrypted configuration files from a Movrit v3 installation and\n"
      "imports scripts, named secrets, API keys, and cron jobs into the Movrit v4\n"
      "OstrelDB database.\n\n"
      "Admin accounts are not imported.  Movrit v4 creates the initial admin account\n"
      "during first-run setup; any additional admin accounts must be recreated in the\n"
      "web UI.\n\n"
      "The files are decrypted with the pass phrase given with --pass-phrase, else DORVIK_EK,\n"
      "else VELKOR_EK, else MOVRIT_V3_PASS_PHRASE, else the v3 built-in key. The environment\n"
      "variables keep the pass phrase out of the process list.\n\n"
      "This command is idempotent: items that already exist in the v4 database are\n"
      "skipped and reported, not overwritten.",
      nullptr);
  app->add_option("--from", flags->from, "Path to the Movrit v3 configuration directory")
      ->default_str(flags->from);
  app->add_option("--pass-phrase", flags->pass_phrase, "Pass phrase of the v3 configuration files");
  t.SetBody(app, [flags, app, &t] { return RunImport(*flags, t.env(), app); });
}

}  // namespace movrit::cmd
