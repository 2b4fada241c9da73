// The configuration store: the configuration folder, the installation entropy, the two
// databases ("movrit" for the configuration, "movritOpLog" for the operation log) and the
// local run token file through which the running service and the run command find each other.
//
// A Store is one opened configuration folder; every record operation (secret.h, srv_config.h,
// admins.h, scripts.h, oplog.h, revoked_tokens.h) takes the store it works on, so stores of
// several folders can be open in one process. Its operations may be called from any thread:
// the databases order concurrent writes themselves.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "scribbet/logger.h"

namespace movrit::cfg {

// "another Movrit instance is already running and holds the database lock": Open's error when
// another process holds a database's lock file past the database's lock wait.
extern const base::Error ErrAnotherInstance;

// The domain of a record refused by its checks before anything is stored (an empty or
// malformed name, a setting out of its range): the caller's input, not the store, is wrong.
extern const base::ErrorDomain kInvalidRecord;
[[nodiscard]] base::Error InvalidRecord(std::string message);
[[nodiscard]] bool IsInvalidRecord(const base::Error& err);
// Refuses an empty name (after trimming) and one holding a NUL character, naming kind
// ("script", "secret", ...).
[[nodiscard]] base::Status CheckRecordName(std::string_view kind, std::string_view name);

// The common application data folder: $ProgramData when set and not empty, else /var/lib.
// Computed from the environment on every call.
std::string GetCommonAppDataFolder();
// <common application data folder>/Tarvoline/Movrit.
std::string GetConfigFolder();
// The configuration folder's "log" folder.
std::string GetLogFolder();

namespace internal {
struct State;
}

// The record of the local run token file "local-run.token".
struct LocalRunTokenDoc {
  std::string Token;  // 64 lower-case hexadecimal characters
  int64_t Port = 0;   // the web server's TCP port
  bool TLS = false;   // whether the web server listens with TLS
};

// That check alone, for folder (which must exist).
[[nodiscard]] base::Status CheckFolderOwnership(const std::string& folder);
// True when err is, or wraps, ErrAnotherInstance.
bool IsLockError(const base::Error& err);

// Reads and decodes the token file of the configuration folder; a read or decode error is
// returned. Needs no open store: the run command reads it to find the service.
[[nodiscard]] base::Result<LocalRunTokenDoc> ReadLocalRunTokenDoc(const std::string& folder);

class Store {
 public:
  // Opens the store of folder (a configuration folder): folders (folder, its "log" and "db" set
  // to 0750 even when they existed with another mode; missing parents made at 0750), the
  // entropy file, both databases, their indexes and the default settings record on first
  // start. ErrAnotherInstance when a database is locked by another process; any other failure
  // comes back unchanged.
  //
  // A missing or blank entropy file is made anew (durably, before any secret is encrypted with
  // it) only when no stored secret was encrypted under another entropy; otherwise Open fails
  // with a message naming the file and writes nothing.
  //
  // The folder and every folder above it must be owned by root or the effective user and not
  // writable by other users (group-writable only for root's or the effective group; a sticky
  // folder such as /tmp is allowed above the configuration folder): otherwise Open fails with
  // a message naming the folder, before any database is opened.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(std::string folder,
                                                                 scribbet::LoggerPtr logger);
  // The store of GetConfigFolder().
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> Open(scribbet::LoggerPtr logger);

  // Closes the store.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the configuration database, then the operation-log database; harmless twice.
  void Close();

  // The configuration folder and its "log" folder.
  const std::string& Folder() const;
  std::string LogFolder() const;
  // The logger Open was given (a discarding one when it was given none).
  const scribbet::LoggerPtr& Logger() const;

  // Creates the operation log's indexes (startedAt, scriptName, scriptId, outcome, unique
  // jobId) when missing.
  [[nodiscard]] base::Status EnsureOpLogIndices();
  // Creates the unique script-name index when missing.
  [[nodiscard]] base::Status EnsureScriptIndices();

  // The installation entropy: 64 lower-case hexadecimal characters from ".entropy"; the key
  // text of every encrypted Secret.
  const std::string& InstallEntropy() const;
  // The signing key of the web server's login tokens: SHA-256 of a fixed label and the entropy.
  std::array<uint8_t, 32> GetJWTSecret() const;

  // Makes a new token, replaces the token file with it (mode 0600) and returns it.
  [[nodiscard]] base::Result<std::string> WriteLocalRunToken(int64_t port, bool tls);
  // ReadLocalRunTokenDoc of the store's folder.
  [[nodiscard]] base::Result<LocalRunTokenDoc> ReadLocalRunTokenDoc() const;
  // Removes the token file; errors (a missing file included) are ignored.
  void DeleteLocalRunToken();

  // The store's state, for the record operations of this package.
  internal::State& Internals() const { return *state_; }

 private:
  Store();

  std::unique_ptr<internal::State> state_;
};

}  // namespace movrit::cfg
