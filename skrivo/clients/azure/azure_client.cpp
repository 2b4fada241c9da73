/*
 * Turns the script's settings into a ready Blob API object for one container. Configure fills the
 * public fields from the URL and then the payload; Connect checks them and copies what the API
 * needs into AzureSettings. Later changes to the account, key, token or container have no effect
 * until Connect runs again. Connect sends nothing, so a well-formed but wrong key shows up only at
 * the first real request.
 */
#include "skrivo/clients/azure/azure_client.h"

#include "base/base64.h"
#include "nakku/path.h"
#include "skrivo/clients/azure/azure_api.h"
#include "skrivo/clients/objstore/url.h"

namespace skrivo::clients::azure {

AzureClient::AzureClient(std::shared_ptr<ClientOptions> options)
    : ObjectClient(objstore::Dialect::kAzure, "AzureClient", std::move(options)) {}

AzureClient::~AzureClient() = default;

std::shared_ptr<AzureClient> NewAzureClient(std::shared_ptr<ClientOptions> options) {
  return std::make_shared<AzureClient>(std::move(options));
}

AzureClient& AzureClient::Configure(const std::string& url, const std::optional<std::string>& payload) {
  if (auto u = objstore::ParseClientUrl(url); u && objstore::SchemeIs(*u, "azblob")) {
    // "azblob://container@endpoint" is not settled: the host is then the endpoint, not a container.
    if (!u->has_user && !u->host.empty()) Container = u->host;
    if (!u->path.empty() && u->path != "/") ContainerPath = nakku::CleanLocalPath(u->path);
  }
  // Applied after the URL, so a container_name in the payload replaces the URL's container.
  ApplyPayload(payload.value_or(""));
  return *this;
}

void AzureClient::ApplyPayload(const std::string& text) {
  const nakku::Json j = ParsePayload(text);
  // Empty or unreadable values are skipped, so a payload can't clear a field. A payload that isn't
  // an object sets no fields here, but ReadClientPayload still gets it.
  if (j.is_object()) {
    auto set_text = [&](const char* name, std::string& field) {
      std::string v;
      if (auto it = j.find(name); it != j.end() && payload::ReadText(*it, v) && !v.empty()) field = v;
    };
    set_text("account_name", AccountName);
    set_text("account_key", AccountKey);
    set_text("sas_token", SASToken);
    set_text("container_name", Container);
    set_text("endpoint", ServiceURL);
    set_text("encryption_pass", EncryptionPass);
  }
  ApplyToOptions(ReadClientPayload(j), *Options);
}

bool AzureClient::Connect() {
  const std::string where = W("Connect");
  if (AccountName.empty()) {
    log().Error(where, "AccountName is empty");
    return false;
  }
  if (Container.empty()) {
    log().Error(where, "Container is empty");
    return false;
  }
  if (RefuseEncryptionPass(EncryptionPass)) return false;
  if (!AccountKey.empty()) {
    // Checked here because AzureApi::Sign would send requests unsigned with a key it can't decode.
    if (auto key = base::Base64StdDecode(AccountKey); !key) {
      log().Error(where, "NewSharedKeyCredential: " + key.error().message());
      return false;
    }
  }
  std::string service = ServiceURL.empty() ? "https://" + AccountName + "." + kBlobDomainSuffix : ServiceURL;
  if (service.find("://") == std::string::npos) {
    log().Error(where, "create client: " + service + " is not a URL with a scheme");
    return false;
  }
  while (service.ends_with('/')) service.pop_back();
  std::string sas = SASToken;
  // AzureApi::Make puts its own "?" or "&" before the token.
  if (sas.starts_with('?')) sas.erase(0, 1);
  // The token is still passed on below, but Make adds it only when the key is empty.
  if (!AccountKey.empty() && !sas.empty()) {
    log().Warn(where, "SASToken is not used: requests are signed with AccountKey");
  }
  AzureSettings s;
  s.service_url = service;
  s.account = AccountName;
  s.account_key = AccountKey;
  s.sas = sas;
  s.container = Container;
  s.sync_copy_limit = sync_copy_limit_;
  api_ = NewAzureApi(context(), std::move(s));
  log().Info(where, "Azure Blob client ready, container=" + Container);
  return true;
}

}  // namespace skrivo::clients::azure
