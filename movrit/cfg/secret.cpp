/*
 * Keeps values encrypted under a store's installation entropy and manages the named secrets
 * scripts ask for. A value enters through Set in clear, is sealed by Encrypt just before
 * SaveNamedSecret stores it, and stays sealed in the records the lookups return. GetSecretValue is
 * the step that opens it, on a copy, so the stored record is not touched. Sealing and opening need
 * the same entropy, which both take from the Store passed in.
 */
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

// These keys are the stored form of a secret: renaming one would leave existing records unread
// under the new key.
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

// Skipping anything not Plain makes repeated saves harmless: a sealed payload is never sealed
// twice. Payload and Status change only after sealing has succeeded, so they cannot disagree.
base::Status Secret::Encrypt(const Store& store) {
  if (Status != SecretStatus::Plain || Payload.empty()) return base::Ok();
  ASSIGN_OR_RETURN(std::string sealed, nakku::EncryptString(Payload, store.InstallEntropy()));
  Payload = std::move(sealed);
  Status = SecretStatus::Encrypted;
  return base::Ok();
}

base::Status Secret::Decrypt(const Store& store) {
  if (Status != SecretStatus::Encrypted) return base::Ok();
  ASSIGN_OR_RETURN(std::string plain, nakku::DecryptString(Payload, store.InstallEntropy()));
  Payload = std::move(plain);
  Status = SecretStatus::Plain;
  return base::Ok();
}

// The switch has no default because an enum can hold a number outside its names: status 7 falls
// past the cases to the error.
base::Result<std::string> Secret::Get(const Store& store) const {
  switch (Status) {
    case SecretStatus::Empty:
      return std::string();
    case SecretStatus::Plain:
      return Payload;
    case SecretStatus::Encrypted:
      return nakku::DecryptString(Payload, store.InstallEntropy());
  }
  return base::Fail(ErrUnknownSecretStatus);
}

void Secret::BlankOut() {
  Status = SecretStatus::Empty;
  Payload.clear();
}

// A caller cannot tell an empty secret from one that failed to open; use Get where that matters.
std::string Secret::Extract(const Store& store) const {
  return Get(store).value_or(std::string());
}

base::Result<std::vector<NamedSecret>> GetAllNamedSecrets(Store& store) {
  return ListAll<NamedSecret>(store, kSecrets);
}

base::Result<NamedSecret> GetNamedSecretByID(Store& store, const std::string& id) {
  return GetByID<NamedSecret>(store, kSecrets, id);
}

// Scans the whole list in id order, so among names equal but for case the smallest id wins. The
// match points into the local list and is therefore returned as a copy.
base::Result<NamedSecret> GetNamedSecret(Store& store, const std::string& name) {
  ASSIGN_OR_RETURN(auto all, GetAllNamedSecrets(store));
  if (const NamedSecret* s = FirstWithNameFold(all, &NamedSecret::Name, name)) return *s;
  return base::Fail(base::Errorf("secret not found: {}", name));
}

// The id goes first, so a secret named like another secret's id cannot hide that one.
base::Result<NamedSecret> ResolveNamedSecret(Store& store, const std::string& id_or_name) {
  if (auto byID = GetNamedSecretByID(store, id_or_name); byID) return byID;
  return GetNamedSecret(store, id_or_name);
}

base::Result<std::string> GetSecretValue(Store& store, const std::string& name) {
  ASSIGN_OR_RETURN(NamedSecret s, GetNamedSecret(store, name));
  return s.Value.Get(store);
}

// Works on the caller's record, which comes back with its id, trimmed name and sealed value.
// Trimming precedes the name check so that a name of blanks counts as empty, and encryption
// precedes the upsert so that clear text is not stored.
base::Status SaveNamedSecret(Store& store, NamedSecret& record) {
  if (record.ID.empty()) record.ID = NewID();
  record.Name = std::string(nakku::TrimSpace(record.Name));
  RETURN_IF_ERROR(CheckRecordName("secret", record.Name));
  RETURN_IF_ERROR(record.Value.Encrypt(store));
  return UpsertRecord(store, kSecrets, record);
}

base::Status DeleteNamedSecret(Store& store, const std::string& id) {
  return DeleteByID(store, kSecrets, id);
}

}  // namespace movrit::cfg
