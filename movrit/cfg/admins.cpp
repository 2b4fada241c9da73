/*
 * Keeps administrators and API keys in the configuration store, and decides whether a password or
 * a caller's address matches such a record. Both record types follow one path: a save first lets
 * the record fill in its id and creation time and tidy its text, then validates it and upserts it
 * under that id. The caller's record is changed on the way. Passwords are set and checked on the
 * record in memory, so a new hash lasts only once the administrator is saved.
 */
#include "movrit/cfg/admins.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

#include "base/hex.h"
#include "movrit/cfg/json_fields.h"
#include "movrit/cfg/password_rules.h"
#include "movrit/cfg/store.h"
#include "movrit/cfg/store_internal.h"
#include "nakku/crypto.h"
#include "nakku/ipnet.h"
#include "nakku/utf8.h"

namespace movrit::cfg {

using namespace internal;

namespace {

// The keys are the stored format: after a rename, values saved under the old key are no longer
// read and the member keeps its default.
constexpr auto kAdminFields = std::tuple{F("_id", &Admin::ID),
                                         F("username", &Admin::Username),
                                         F("passwordHash", &Admin::PasswordHash),
                                         F("email", &Admin::Email),
                                         F("totpEnabled", &Admin::TOTPEnabled),
                                         F("totpSecret", &Admin::TOTPSecret),
                                         F("forcePasswordReset", &Admin::ForcePasswordReset),
                                         F("seq", &Admin::Seq),
                                         F("createdAt", &Admin::CreatedAt),
                                         F("totpPending", &Admin::TOTPPending)};
constexpr auto kAPIKeyFields = std::tuple{F("_id", &APIKey::ID), F("description", &APIKey::Description),
                                          F("ipAllowList", &APIKey::IPAllowList),
                                          F("enabled", &APIKey::Enabled), F("createdAt", &APIKey::CreatedAt)};

}  // namespace

// Expanded outside the unnamed namespace, because these define the to_json and from_json that the
// header declares.
MOVRIT_CFG_JSON_FIELDS(Admin, kAdminFields)
MOVRIT_CFG_JSON_FIELDS(APIKey, kAPIKeyFields)

namespace {

// Cost 10 means 2^10 = 1024 rounds. Raising it affects new hashes only, since a check takes the
// cost from the stored hash.
constexpr int kBcryptCost = 10;

// The bcrypt hash of password with a fresh salt.
base::Result<std::string> BcryptHash(std::string_view password) {
  // bcrypt takes no account of bytes past the 72nd, so two longer passwords with the same start
  // would share a hash. The limit counts bytes, not characters.
  if (password.size() > kMaxPasswordBytes) {
    return base::Fail(base::Error("bcrypt: password length exceeds 72 bytes"));
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library draws the salt from the system itself.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return base::Fail(base::Error::FromErrno(errno, "crypt_gensalt"));
  }
  // crypt_data is tens of kilobytes, too large to put on the stack lightly.
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* hash = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  if (hash == nullptr || hash[0] == '*') return base::Fail(base::Error::FromErrno(errno, "crypt"));
  return std::string(hash);
}

// 60 characters are 7 of prefix and cost ("$2b$10$"), 22 of salt and 31 of digest.
bool IsBcryptHash(std::string_view hash) {
  return hash.size() == 60 &&
         (hash.starts_with("$2b$") || hash.starts_with("$2a$") || hash.starts_with("$2y$"));
}

}  // namespace

base::Status Admin::SetNewPassword(std::string_view password) {
  ASSIGN_OR_RETURN(std::string normal, CheckNewPassword(password, Username));
  return SetPassword(normal);
}

base::Status Admin::SetPassword(std::string_view password) {
  if (nakku::TrimSpace(password).empty()) return base::Fail(base::Error("password cannot be empty"));
  ASSIGN_OR_RETURN(std::string normal, NormalizePassword(password));
  ASSIGN_OR_RETURN(PasswordHash, BcryptHash(normal));
  // Reached only when normalising and hashing have both succeeded, so a failed change does not
  // move the number.
  ++Seq;
  return base::Ok();
}

namespace {

bool MatchesHash(std::string_view password, const std::string& hash) {
  if (password.size() > kMaxPasswordBytes) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  // The stored hash doubles as the setting: its prefix, cost and salt make the same password give
  // the same text.
  const char* got = crypt_rn(pw.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  // The comparison below reads hash.size() bytes from both sides, so the lengths must agree first.
  if (got == nullptr || std::string_view(got).size() != hash.size()) return false;
  return CRYPTO_memcmp(got, hash.data(), hash.size()) == 0;
}

}  // namespace

bool Admin::CheckPassword(std::string_view password) const {
  // An administrator saved with a forced reset may have no hash yet; no password matches then.
  if (!IsBcryptHash(PasswordHash)) return false;
  auto normal = NormalizePassword(password);
  if (normal && MatchesHash(*normal, PasswordHash)) return true;
  // A password set before passwords were normalised was hashed as typed.
  return (!normal || *normal != password) && MatchesHash(password, PasswordHash);
}

void Admin::sanitize() {
  if (ID.empty()) ID = NewID();
  Username = nakku::ToLower(nakku::TrimSpace(Username));
  if (CreatedAt.IsZero()) CreatedAt = NowLocal();
}

bool APIKey::IsIPAllowed(std::string_view address) const {
  if (IPAllowList.empty()) return true;
  for (const std::string& entry : IPAllowList) {
    if (entry == address) return true;
    // A plain address matches only its own text; only blocks compare by value.
    if (entry.find('/') == std::string::npos) continue;
    // A fresh list for each entry: one that yields no block is passed over and the later entries
    // still count.
    nakku::IPNetList block;
    block.Add({std::string_view(entry)});
    if (!block.IsEmpty() && block.Contains(address)) return true;
  }
  return false;
}

void APIKey::sanitize() {
  if (ID.empty()) {
    unsigned char bytes[32];
    nakku::MustRandom(std::span<uint8_t>(bytes, sizeof bytes));
    // 32 random bytes become 64 hexadecimal characters, well above kMinAPIKeyLength.
    ID = base::HexEncode(bytes);
  }
  Description = std::string(nakku::TrimSpace(Description));
  if (CreatedAt.IsZero()) CreatedAt = NowLocal();
}

base::Result<std::vector<Admin>> GetAllAdmins(Store& store) {
  return ListAll<Admin>(store, kAdmins);
}

base::Result<Admin> GetAdmin(Store& store, const std::string& username) {
  // Reads the whole collection, as records are keyed by id and not by user name.
  ASSIGN_OR_RETURN(auto all, GetAllAdmins(store));
  if (const Admin* a = FirstWithNameFold(all, &Admin::Username, username)) return *a;
  return base::Fail(ostrel::ErrNotFound);
}

base::Status SaveAdmin(Store& store, Admin& record) {
  // Must come before the checks: a user name of blanks is trimmed to empty here and then refused.
  record.sanitize();
  if (record.Username.empty()) return base::Fail(InvalidRecord("username cannot be empty"));
  RETURN_IF_ERROR(CheckRecordName("user", record.Username));
  if (record.PasswordHash.empty() && !record.ForcePasswordReset) {
    return base::Fail(base::Error("password hash cannot be empty"));
  }
  // Both secrets are encrypted in the caller's record, before the write, and a failure of either
  // stores nothing.
  RETURN_IF_ERROR(record.TOTPSecret.Encrypt(store));
  RETURN_IF_ERROR(record.TOTPPending.Encrypt(store));
  return UpsertRecord(store, kAdmins, record);
}

base::Status DeleteAdmin(Store& store, const std::string& username) {
  ASSIGN_OR_RETURN(Admin a, GetAdmin(store, username));
  return DeleteByID(store, kAdmins, a.ID);
}

base::Result<std::vector<APIKey>> GetAllAPIKeys(Store& store) {
  return ListAll<APIKey>(store, kAPIKeys);
}

// Looks up by the key alone; Enabled and the allow list are left to the caller.
base::Result<APIKey> GetAPIKey(Store& store, const std::string& key) {
  return GetByID<APIKey>(store, kAPIKeys, key);
}

base::Status SaveAPIKey(Store& store, APIKey& record) {
  // A short key can be guessed; only keys the store makes, or as long, are accepted.
  if (!record.ID.empty() && record.ID.size() < kMinAPIKeyLength) {
    return base::Fail(base::Errorf("API key must be at least {} characters long", kMinAPIKeyLength));
  }
  // An empty id passes the length check because it is filled in here; a chosen key of 31
  // characters has already been refused, one of 32 goes on.
  record.sanitize();
  return UpsertRecord(store, kAPIKeys, record);
}

base::Status DeleteAPIKey(Store& store, const std::string& key) {
  return DeleteByID(store, kAPIKeys, key);
}

}  // namespace movrit::cfg
