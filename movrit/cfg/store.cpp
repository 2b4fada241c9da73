#include "movrit/cfg/store.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hex.h"
#include "movrit/cfg/secret.h"
#include "movrit/cfg/srv_config.h"
#include "movrit/cfg/store_internal.h"
#include "nakku/crypto.h"
#include "nakku/durable_file.h"
#include "nakku/json.h"
#include "nakku/utf8.h"
#include "ostrel/db/docs/open.h"

namespace movrit::cfg {

const base::ErrorDomain kInvalidRecord{"invalid record"};

base::Error InvalidRecord(std::string message) {
  return base::Error::InDomain(kInvalidRecord, std::move(message));
}

bool IsInvalidRecord(const base::Error& err) {
  return err.domain() == &kInvalidRecord;
}

base::Status CheckRecordName(std::string_view kind, std::string_view name) {
  if (name.empty()) return base::Fail(InvalidRecord(fmt::format("{} name cannot be empty", kind)));
  if (name.find('\0') != std::string_view::npos)
    return base::Fail(InvalidRecord(fmt::format("{} name cannot hold a NUL character", kind)));
  return base::Ok();
}

const base::Error ErrAnotherInstance(
    "another Movrit instance is already running and holds the database lock");

namespace {

constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0600;
constexpr const char* kEntropyFile = ".entropy";
constexpr const char* kTokenFile = "local-run.token";
// The label in front of the entropy in the token signing key; never changes, or every login
// token and device-trust mark issued before becomes invalid.
constexpr std::string_view kJWTLabel = "mvjw";

std::string JoinPath(std::string_view a, std::string_view b) {
  return (std::filesystem::path(a) / b).string();
}

// Creates a folder the store owns and sets it to kFolderMode even when it already existed:
// another writer may have made it first with its own mode (the service's file logger makes the
// log folder and its parents before the store opens), and the databases, the entropy and the
// logs below must not be readable by other local users.
base::Status MakeOwnFolder(const std::string& path) {
  RETURN_IF_ERROR(nakku::MakeFoldersDurably(path, kFolderMode));
  if (::chmod(path.c_str(), kFolderMode) != 0) return base::Fail(base::Error::FromErrno(errno, "chmod", path));
  return base::Ok();
}

base::Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Error::FromErrno(errno ? errno : ENOENT, "open", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Fail(base::Error::FromErrno(EIO, "read", path));
  return ss.str();
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return base::HexEncode(digest);
}

std::string RandomHex32() {
  unsigned char bytes[32];
  nakku::MustRandom(std::span<uint8_t>(bytes, sizeof bytes));
  return base::HexEncode(bytes);
}

// The seed of a new entropy: DORVIK_EK when set, else secure random bytes. The machine
// identifier is not used: other local users can read it, so an entropy derived from it could
// be recomputed by anyone on the machine.
std::string EntropySeed() {
  if (const char* ek = std::getenv("DORVIK_EK"); ek != nullptr && *ek != '\0') return ek;
  return RandomHex32();
}

// Reads the entropy of the folder. When the file is missing or blank a new entropy is derived
// but not yet written: SettleNewEntropy decides, once the databases are open, whether it may be.
// Returns whether the entropy is new.
bool ReadOrDeriveEntropy(internal::State& s) {
  if (auto text = ReadWholeFile(JoinPath(s.folder, kEntropyFile)); text) {
    const std::string_view trimmed = nakku::TrimSpace(*text);
    if (!trimmed.empty()) {
      s.entropy = std::string(trimmed);
      return false;
    }
  }
  s.entropy = Sha256Hex(EntropySeed());
  return true;
}

// The payload of the first encrypted secret found in the body j ({"status":2,"payload":...}
// at any depth), or null.
const std::string* FindEncryptedPayload(const nakku::Json& j) {
  if (j.is_object()) {
    auto status = j.find("status");
    auto payload = j.find("payload");
    if (status != j.end() && payload != j.end() && status->is_number_integer() &&
        status->get<int>() == static_cast<int>(SecretStatus::Encrypted) && payload->is_string() &&
        !payload->get_ref<const std::string&>().empty()) {
      return &payload->get_ref<const std::string&>();
    }
  }
  if (j.is_structured()) {
    for (const auto& v : j) {
      if (const std::string* p = FindEncryptedPayload(v)) return p;
    }
  }
  return nullptr;
}

// The payload of one stored encrypted secret of the configuration database, or "" when none
// is stored.
base::Result<std::string> AnyEncryptedPayload(const Store& store) {
  using namespace internal;
  for (const char* name : {kConfig, kAdmins, kSecrets, kVFSConfigs}) {
    ASSIGN_OR_RETURN(auto c, ConfigCollection(store, name));
    ASSIGN_OR_RETURN(std::vector<nakku::Json> docs, ListAllDocs(*c));
    for (const auto& d : docs) {
      if (const std::string* p = FindEncryptedPayload(d)) return *p;
    }
  }
  return std::string();
}

// A new entropy is written only when no stored secret was encrypted under another one: a new
// entropy beside stored secrets would make every one of them unreadable, the settings' own
// included. The same seed (DORVIK_EK) gives the same entropy again, so a lost file is made anew
// when the entropy derived now opens the stored secrets. The file is durable before any secret
// is encrypted with it.
base::Status SettleNewEntropy(const Store& store) {
  internal::State& s = store.Internals();
  const std::string path = JoinPath(s.folder, kEntropyFile);
  ASSIGN_OR_RETURN(std::string payload, AnyEncryptedPayload(store));
  if (!payload.empty() && !nakku::DecryptString(payload, s.entropy)) {
    s.entropy.clear();
    return base::Fail(base::Errorf(
        "the entropy file {} is missing or empty, but the configuration holds secrets encrypted "
        "with the entropy it held; restore the file (or set DORVIK_EK to the value it was made "
        "from): a new entropy would make every stored secret unreadable",
        path));
  }
  return nakku::WriteFileDurably(path, s.entropy, kFileMode);
}

// The database's lock wait ends with a text naming the lock and its timeout.
bool isLockError(const base::Error& err) {
  if (err.ok()) return false;
  const std::string text = nakku::ToLower(err.message());
  return text.find("lock") != std::string::npos && text.find("timeout") != std::string::npos;
}

constexpr uint64_t kWriteBufferBytes = 8 << 20;

base::Result<ostrel::DatabasePtr> OpenDatabase(const std::string& folder, std::string_view name) {
  // Both databases take small records a few at a time (an operation-log record per job): a
  // small write buffer keeps their unflushed writes to a few MiB instead of the store's 64 MiB
  // default, which a long-running service carried as resident memory.
  auto db = ostrel::db::docs::OpenOrCreate(
      JoinPath(folder, "db"), name,
      {ostrel::db::docs::WithLogger(scribbet::NewDiscard()),
       ostrel::db::docs::WithEngineOption([log = JoinPath(folder, "log")](ostrel::engine::Options& o) {
         o.MemTableSize = kWriteBufferBytes;
         // What the store reports at open (a recovery above all) is kept beside the service log.
         o.InfoLogDir = log;
       })});
  if (!db) {
    if (isLockError(db.error())) return base::Fail(ErrAnotherInstance);
    return base::Fail(db.error());
  }
  return db;
}

base::Status EnsureIndices(ostrel::Collection& c, const std::vector<ostrel::IndexDescription>& descs) {
  RETURN_IF_ERROR(c.EnsureIndices(descs));
  return base::Ok();
}

// The settings in force: the stored record with the smallest id, or a new default record.
base::Status initIfNeeded(Store& store) {
  using namespace internal;
  for (const char* name : {kConfig, kAdmins, kScripts, kAPIKeys, kSecrets, kCronJobs, kVFSConfigs}) {
    RETURN_IF_ERROR(ConfigCollection(store, name));
  }
  RETURN_IF_ERROR(OpLogCollection(store));
  ASSIGN_OR_RETURN(auto config, ConfigCollection(store, kConfig));
  auto run = config->Find()->Limit(1).Run(Bg());
  if (!run && !run.error().Is(ostrel::ErrNotFound)) return base::Fail(run.error());
  if (run) {
    Json docs;
    if (run->cursor->Export()->Decode(docs) && docs.is_array() && !docs.empty()) {
      if (auto current = DecodeRecord<SrvConfig>(docs[0]); current) {
        SetAtomicConfig(store, std::move(*current));
        return base::Ok();
      }
    }
  }
  SrvConfig fresh = newSrvConfig();
  ASSIGN_OR_RETURN(Json body, EncodeRecord(fresh));
  RETURN_IF_ERROR(config->Insert(Bg(), body));
  SetAtomicConfig(store, std::move(fresh));
  return base::Ok();
}

}  // namespace

std::string GetCommonAppDataFolder() {
  const char* base = std::getenv("ProgramData");
  return (base != nullptr && *base != '\0') ? base : "/var/lib";
}

std::string GetConfigFolder() {
  return JoinPath(JoinPath(GetCommonAppDataFolder(), "Tarvoline"), "Movrit");
}

std::string GetLogFolder() {
  return JoinPath(GetConfigFolder(), "log");
}

base::Status CheckFolderOwnership(const std::string& folder) {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::canonical(folder, ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value(), "realpath", folder));
  for (bool own = true;; own = false) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return base::Fail(base::Error::FromErrno(errno, "stat", path.string()));
    const bool sticky = !own && (st.st_mode & S_ISVTX) != 0;
    const bool trusted_group = st.st_gid == 0 || st.st_gid == ::getegid();
    std::string_view fault;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
      fault = "is owned by another user";
    } else if (!sticky && ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && !trusted_group))) {
      fault = "is writable by other users";
    }
    if (!fault.empty()) {
      return base::Fail(base::Errorf(
          "unsafe configuration folder: {} {} (owner {}, mode {:04o}); the configuration folder and every "
          "folder above it must be owned by root or the service's user and not writable by others "
          "(folders with the sticky bit, such as /tmp, excepted above it)",
          path.string(), fault, st.st_uid, st.st_mode & 07777));
    }
    if (!path.has_parent_path() || path == path.parent_path()) return base::Ok();
    path = path.parent_path();
  }
}

Store::Store() : state_(std::make_unique<internal::State>()) {}

Store::~Store() {
  Close();
}

base::Result<std::unique_ptr<Store>> Store::Open(scribbet::LoggerPtr logger) {
  return Open(GetConfigFolder(), std::move(logger));
}

base::Result<std::unique_ptr<Store>> Store::Open(std::string folder, scribbet::LoggerPtr logger) {
  std::unique_ptr<Store> store(new Store());
  internal::State& s = store->Internals();
  s.folder = std::move(folder);
  s.logger = logger ? std::move(logger) : scribbet::NewDiscard();
  for (const std::string& own : {s.folder, JoinPath(s.folder, "log"), JoinPath(s.folder, "db")}) {
    RETURN_IF_ERROR(MakeOwnFolder(own));
  }
  // Another local user who can replace the folder, or one above it, could hand the service
  // their own databases, console files and first-run setup.
  RETURN_IF_ERROR(CheckFolderOwnership(s.folder));
  const bool new_entropy = ReadOrDeriveEntropy(s);
  ASSIGN_OR_RETURN(s.config_db, OpenDatabase(s.folder, "movrit"));
  ASSIGN_OR_RETURN(s.oplog_db, OpenDatabase(s.folder, "movritOpLog"));
  if (new_entropy) RETURN_IF_ERROR(SettleNewEntropy(*store));
  RETURN_IF_ERROR(store->EnsureOpLogIndices());
  RETURN_IF_ERROR(store->EnsureScriptIndices());
  RETURN_IF_ERROR(initIfNeeded(*store));
  return store;
}

void Store::Close() {
  for (const auto& db : {state_->config_db, state_->oplog_db}) {
    if (db) (void)db->Close(internal::Bg());
  }
}

const std::string& Store::Folder() const {
  return state_->folder;
}

std::string Store::LogFolder() const {
  return JoinPath(state_->folder, "log");
}

const scribbet::LoggerPtr& Store::Logger() const {
  return state_->logger;
}

bool IsLockError(const base::Error& err) {
  return err.Is(ErrAnotherInstance);
}

base::Status Store::EnsureOpLogIndices() {
  ASSIGN_OR_RETURN(auto c, internal::OpLogCollection(*this));
  using ostrel::IndexType;
  return EnsureIndices(*c, {
                               {.Name = "idx_startedAt", .Field = "startedAt", .Type = IndexType::General},
                               {.Name = "idx_scriptName", .Field = "scriptName", .Type = IndexType::General},
                               {.Name = "idx_scriptId", .Field = "scriptId", .Type = IndexType::General},
                               {.Name = "idx_outcome", .Field = "outcome", .Type = IndexType::General},
                               {.Name = "idx_jobId", .Field = "jobId", .Type = IndexType::Unique},
                           });
}

base::Status Store::EnsureScriptIndices() {
  ASSIGN_OR_RETURN(auto c, internal::ConfigCollection(*this, internal::kScripts));
  return EnsureIndices(*c, {{.Name = "idx_name", .Field = "name", .Type = ostrel::IndexType::Unique}});
}

const std::string& Store::InstallEntropy() const {
  return state_->entropy;
}

std::array<uint8_t, 32> Store::GetJWTSecret() const {
  std::string input(kJWTLabel);
  input += state_->entropy;
  std::array<uint8_t, 32> out;
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), out.data());
  return out;
}

base::Result<std::string> Store::WriteLocalRunToken(int64_t port, bool tls) {
  unsigned char bytes[32];
  RETURN_IF_ERROR(nakku::ReadRandom(std::span<uint8_t>(bytes, sizeof bytes)));
  std::string token = base::HexEncode(bytes);
  nakku::Json doc;
  doc["token"] = token;
  doc["port"] = port;
  doc["tls"] = tls;
  ASSIGN_OR_RETURN(std::string text, nakku::EncodeJSON(doc));
  // Replaced, not removed and written: a reader finds the old token or the new one, and a
  // power cut leaves one of them whole.
  RETURN_IF_ERROR(nakku::WriteFileDurably(JoinPath(state_->folder, kTokenFile), text, kFileMode));
  return token;
}

base::Result<LocalRunTokenDoc> ReadLocalRunTokenDoc(const std::string& folder) {
  ASSIGN_OR_RETURN(std::string text, ReadWholeFile(JoinPath(folder, kTokenFile)));
  ASSIGN_OR_RETURN(nakku::Json j, nakku::DecodeJSON(text));
  if (!j.is_object()) return base::Fail(base::Errorf("failed to decode {}: not a JSON object", kTokenFile));
  LocalRunTokenDoc doc;
  try {
    internal::ReadKey(j, "token", doc.Token);
    internal::ReadKey(j, "port", doc.Port);
    internal::ReadKey(j, "tls", doc.TLS);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("failed to decode {}: {}", kTokenFile, e.what()));
  }
  return doc;
}

base::Result<LocalRunTokenDoc> Store::ReadLocalRunTokenDoc() const {
  return cfg::ReadLocalRunTokenDoc(state_->folder);
}

void Store::DeleteLocalRunToken() {
  ::unlink(JoinPath(state_->folder, kTokenFile).c_str());
}

}  // namespace movrit::cfg
