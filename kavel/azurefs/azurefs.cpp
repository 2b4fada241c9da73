#include "kavel/azurefs/azurefs.h"

#include "base/base64.h"
#include "kavel/azurefs/azure_store.h"
#include "kavel/kavel/errors.h"
#include "kavel/objstore/object_fs.h"
#include "kavel/objstore/settings.h"
#include "kavel/objstore/wire.h"
#include "nakku/utf8.h"

namespace kavel::azurefs {

namespace {

void ApplyURL(AzureSettings& s, const std::string& target) {
  auto u = objstore::ParseURL(target);
  if (!u || u->scheme != "azblob") return;
  if (!u->host.empty()) {
    if (!u->user.empty()) {
      s.container = u->user;
      s.endpoint = u->host;
    } else {
      s.container = u->host;
    }
  }
  if (!u->path.empty()) s.container_path = objstore::CleanBucketPath(u->path);
  if (auto v = u->First("accountName"); !v.empty()) s.account_name = v;
  if (auto v = u->First("insecure"); !v.empty()) s.insecure_skip_verify = v == "true";
  int64_t n = 0;
  if (objstore::ParseDecimal(u->First("uploadConcurrency"), n)) s.upload_concurrency = int(n);
  if (objstore::ParseDecimal(u->First("downloadConcurrency"), n)) s.download_concurrency = int(n);
}

}  // namespace

base::Result<AzurePayload> ValidAzurePayloadFromString(std::string_view json) {
  AzurePayload p;
  ASSIGN_OR_RETURN(auto obj, objstore::PayloadObject::Parse("azure", json));
  RETURN_IF_ERROR(obj.Text("account_name", p.account_name));
  RETURN_IF_ERROR(obj.Text("account_key", p.account_key));
  RETURN_IF_ERROR(obj.Text("container_name", p.container_name));
  RETURN_IF_ERROR(obj.Text("endpoint", p.endpoint));
  RETURN_IF_ERROR(obj.Flag("insecure", p.insecure));
  RETURN_IF_ERROR(obj.Integer("upload_concurrency", p.upload_concurrency));
  RETURN_IF_ERROR(obj.Integer("download_concurrency", p.download_concurrency));
  RETURN_IF_ERROR(obj.Text("sas_token", p.sas_token));
  RETURN_IF_ERROR(obj.Text("encryption_pass", p.encryption_pass));
  if (nakku::TrimSpace(json).empty()) p.upload_concurrency = p.download_concurrency = 3;
  return p;
}

Option WithPermissionChecker(PermissionCheckerPtr checker) {
  return [checker = std::move(checker)](AzureSettings& s) { s.perms = checker; };
}
Option WithLogCallback(LogCB cb) {
  return [cb = std::move(cb)](AzureSettings& s) { s.log_cb = cb; };
}
Option WithURL(std::string target) {
  return [target = std::move(target)](AzureSettings& s) { ApplyURL(s, target); };
}
Option WithAccountName(std::string v) {
  return [v = std::move(v)](AzureSettings& s) { s.account_name = v; };
}
Option WithAccountKey(std::string v) {
  return [v = std::move(v)](AzureSettings& s) { s.account_key = v; };
}
Option WithContainerName(std::string v) {
  return [v = std::move(v)](AzureSettings& s) { s.container = v; };
}
Option WithSASToken(std::string v) {
  return [v = std::move(v)](AzureSettings& s) { s.sas_token = v.starts_with("?") ? v.substr(1) : v; };
}
Option WithEndpoint(std::string v) {
  return [v = std::move(v)](AzureSettings& s) { s.endpoint = v; };
}
Option WithInsecureSkipVerify(bool v) {
  return [v](AzureSettings& s) { s.insecure_skip_verify = v; };
}
Option WithUploadConcurrency(int64_t n) {
  return [n](AzureSettings& s) { s.upload_concurrency = int(n); };
}
Option WithDownloadConcurrency(int64_t n) {
  return [n](AzureSettings& s) { s.download_concurrency = int(n); };
}
Option WithEncryption(std::string pass) {
  return [pass = std::move(pass)](AzureSettings& s) {
    if (pass.empty()) {
      s.cpk_key.clear();
      s.cpk_key_hash.clear();
      return;
    }
    const std::string key = objstore::Sha256Raw(pass);
    s.cpk_key = base::Base64StdEncode(key);
    s.cpk_key_hash = base::Base64StdEncode(objstore::Sha256Raw(key));
  };
}

base::Result<AzureSettings> BuildSettings(std::span<const Option> options) {
  AzureSettings s;
  for (const auto& opt : options) opt(s);
  base::Error invalid;
  if (s.account_name.empty())
    invalid = ErrEmptyAccountName;
  else if (s.account_key.empty() && s.sas_token.empty())
    invalid = ErrEmptyAccountKey;
  else if (s.container.empty())
    invalid = ErrEmptyContainer;
  else if (!s.perms)
    invalid = ErrNilPermChecker;
  if (!invalid.ok()) {
    CallLog(s.log_cb, scribbet::SeverityError, "vfs-azure", "azurefs.New", "validateOptions", invalid, Time{},
            0, 0);
    return base::Fail(invalid);
  }
  s.container_path = objstore::CleanBucketPath(s.container_path);
  if (s.endpoint.empty()) s.endpoint = std::string(kDefaultEndpoint);
  if (s.sas_token.empty() && !base::Base64StdDecode(s.account_key)) {
    base::Error bad("decode account key failed: the account key is not base64");
    CallLog(s.log_cb, scribbet::SeverityError, "vfs-azure", "azurefs.New", "makeAzureClient", bad, Time{}, 0,
            0);
    return base::Fail(bad);
  }
  return s;
}

base::Result<VirtualFSPtr> New(std::span<const Option> options) {
  ASSIGN_OR_RETURN(AzureSettings s, BuildSettings(options));
  auto store = std::make_unique<AzureStore>(s);
  objstore::Dialect d{objstore::Flavor::Azure, "vfs-azure", "vfs-azure-dir", "azureAbsPath"};
  auto fs = std::make_shared<objstore::ObjectFS>(d, s.perms, s.container_path, std::move(store));
  fs->SetLogCB(s.log_cb);
  return VirtualFSPtr(fs);
}

}  // namespace kavel::azurefs
