// Stored scripts (collection "Scripts", unique names), cron jobs ("CronJobs") and named
// virtual file system definitions ("VFSConfigs").
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "movrit/cfg/secret.h"
#include "nakku/json.h"
#include "ostrel/time.h"

namespace movrit::cfg {

class Store;

// "a script with that name already exists"
extern const base::Error ErrScriptNameTaken;

struct Script {
  std::string ID;
  std::string Name;  // unique; compared exactly
  std::string Description;
  std::string Code;
  ostrel::Time CreatedAt;
  ostrel::Time LastModified;

  void sanitize();
  // "script name cannot be empty", "script code cannot be empty" or ErrScriptNameTaken.
  [[nodiscard]] base::Status validate(Store& store) const;
};
void to_json(nakku::Json& j, const Script& s);
void from_json(const nakku::Json& j, Script& s);

struct CronJob {
  std::string ID;
  std::string Name;
  std::string Schedule;  // parsed only by the scheduler
  std::string ScriptID;
  std::map<std::string, std::string> Params;
  bool Enabled = false;

  void sanitize();
};
void to_json(nakku::Json& j, const CronJob& c);
void from_json(const nakku::Json& j, CronJob& c);

// One script parameter as jobs receive them.
struct Parameter {
  std::string Name;
  std::string Value;
  friend bool operator==(const Parameter&, const Parameter&) = default;
};
void to_json(nakku::Json& j, const Parameter& p);
void from_json(const nakku::Json& j, Parameter& p);

struct VFSConfig {
  std::string ID;
  std::string Name;  // compared without regard to case
  std::string Description;
  std::string Type;  // "local", "s3", "gcs", "sftp", "azure" or "ferrox"
  std::string Target;
  Secret Payload;  // the back-end's JSON payload, stored encrypted
  bool Encrypt = false;
  Secret PassPhrase;  // stored encrypted
  ostrel::Time LastModified;

  void sanitize();
};
void to_json(nakku::Json& j, const VFSConfig& c);
void from_json(const nakku::Json& j, VFSConfig& c);

// A stored definition resolved for the script engine's file-system factory.
struct VFSByName {
  std::string TypeWord;  // "Disk", "S3", "GCP", "SFTP", "Azure" or "FERROX"
  std::string Target;
  std::string Payload;  // in clear
};

[[nodiscard]] base::Result<std::vector<Script>> GetAllScripts(Store& store);
[[nodiscard]] base::Result<Script> GetScript(Store& store, const std::string& id);
// The script of exactly that name; "script not found: <name>" when none.
[[nodiscard]] base::Result<Script> GetScriptByName(Store& store, const std::string& name);
[[nodiscard]] base::Status SaveScript(Store& store, Script& record);
[[nodiscard]] base::Status DeleteScript(Store& store, const std::string& id);

[[nodiscard]] base::Result<std::vector<CronJob>> GetAllCronJobs(Store& store);
[[nodiscard]] base::Result<CronJob> GetCronJob(Store& store, const std::string& id);
[[nodiscard]] base::Status SaveCronJob(Store& store, CronJob& record);
[[nodiscard]] base::Status DeleteCronJob(Store& store, const std::string& id);
// One parameter per map entry, in the map's order.
std::vector<Parameter> ParamsFromMap(const std::map<std::string, std::string>& params);

[[nodiscard]] base::Result<std::vector<VFSConfig>> GetAllVFSConfigs(Store& store);
[[nodiscard]] base::Result<VFSConfig> GetVFSConfig(Store& store, const std::string& id);
[[nodiscard]] base::Status SaveVFSConfig(Store& store, VFSConfig& record);
[[nodiscard]] base::Status DeleteVFSConfig(Store& store, const std::string& id);
// The first definition whose name equals name without regard to case, with its payload in
// clear: "VFS profile not found: <name>", "unsupported VFS type: <type>" or a decryption error.
[[nodiscard]] base::Result<VFSByName> GetVFSByName(Store& store, const std::string& name);

}  // namespace movrit::cfg
