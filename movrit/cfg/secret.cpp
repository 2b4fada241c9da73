#include "movrit/cfg/secret.h"

#include "movrit/cfg/json_fields.h"
#include "movrit/cfg/store.h"
#include "movrit/cfg/store_internal.h"
#include "nakku/crypto.h"
#include "nakku/utf8.h"

namespace movrit::cfg {

using namespace internal;

const base::Error ErrUnknownSecretStatus("unknown secret status");

namespace {

constexpr auto kSecretFields = std::tuple{F("status", &Secret::Status), F("payload", &Secret::Payload)};
constexpr auto kNamedSecretFields =
    std::tuple{F("_id", &NamedSecret::ID), F("name", &NamedSecret::Name), F("value", &NamedSecret::Value),
               F("comment", &NamedSecret::Comment)};

}  // namespace

MOVRIT_CFG_JSON_FIELDS(Secret, kSecretFields)
MOVRIT_CFG_JSON_FIELDS(NamedSecret, kNamedSecretFields)

void Secret::Set(std::string_view value) {
  Status = value.empty() ? SecretStatus::Empty : SecretStatus::Plain;
  Payload = std::string(value);
}

base::Status Secret::Encrypt() {
  if (Status != SecretStatus::Plain || Payload.empty()) return base::Ok();
  ASSIGN_OR_RETURN(std::string sealed, nakku::EncryptString(Payload, InstallEntropy()));
  Payload = std::move(sealed);
  Status = SecretStatus::Encrypted;
  return base::Ok();
}

base::Status Secret::Decrypt() {
  if (Status != SecretStatus::Encrypted) return base::Ok();
  ASSIGN_OR_RETURN(std::string plain, nakku::DecryptString(Payload, InstallEntropy()));
  Payload = std::move(plain);
  Status = SecretStatus::Plain;
  return base::Ok();
}

base::Result<std::string> Secret::Get() const {
  switch (Status) {
    case SecretStatus::Empty:
      return std::string();
    case SecretStatus::Plain:
      return Payload;
    case SecretStatus::Encrypted:
      return nakku::DecryptString(Payload, InstallEntropy());
  }
  return base::Fail(ErrUnknownSecretStatus);
}

void Secret::BlankOut() {
  Status = SecretStatus::Empty;
  Payload.clear();
}

std::string Secret::Extract() const {
  return Get().value_or(std::string());
}

base::Result<std::vector<NamedSecret>> GetAllNamedSecrets() {
  return ListAll<NamedSecret>(kSecrets);
}

base::Result<NamedSecret> GetNamedSecretByID(const std::string& id) {
  return GetByID<NamedSecret>(kSecrets, id);
}

base::Result<NamedSecret> GetNamedSecret(const std::string& name) {
  ASSIGN_OR_RETURN(auto all, GetAllNamedSecrets());
  if (const NamedSecret* s = FirstWithNameFold(all, &NamedSecret::Name, name)) return *s;
  return base::Fail(base::Errorf("secret not found: {}", name));
}

base::Result<NamedSecret> ResolveNamedSecret(const std::string& id_or_name) {
  if (auto byID = GetNamedSecretByID(id_or_name); byID) return byID;
  return GetNamedSecret(id_or_name);
}

base::Result<std::string> GetSecretValue(const std::string& name) {
  ASSIGN_OR_RETURN(NamedSecret s, GetNamedSecret(name));
  return s.Value.Get();
}

base::Status SaveNamedSecret(NamedSecret& record) {
  if (record.ID.empty()) record.ID = NewID();
  record.Name = std::string(nakku::TrimSpace(record.Name));
  RETURN_IF_ERROR(CheckRecordName("secret", record.Name));
  RETURN_IF_ERROR(record.Value.Encrypt());
  return UpsertRecord(kSecrets, record);
}

base::Status DeleteNamedSecret(const std::string& id) {
  return DeleteByID(kSecrets, id);
}

}  // namespace movrit::cfg
