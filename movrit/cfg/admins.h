// Administrators (collection "Admins", bcrypt password hashes) and API keys (collection
// "APIKeys", the key being the document id).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "movrit/cfg/secret.h"
#include "nakku/json.h"
#include "ostrel/time.h"

namespace movrit::cfg {

class Store;

struct Admin {
  std::string ID;
  std::string Username;  // stored trimmed and in lower case
  std::string PasswordHash;
  std::string Email;
  bool TOTPEnabled = false;
  Secret TOTPSecret;  // stored encrypted
  // A new secret waiting for its first code; the one in force stays until it is confirmed.
  Secret TOTPPending;  // stored encrypted
  bool ForcePasswordReset = false;
  int64_t Seq = 0;  // raised on every password change; login tokens carry it
  ostrel::Time CreatedAt;

  // Sets a password an administrator chose: judges it by CheckNewPassword (password_rules.h)
  // against this record's user name, then SetPassword. The one way the server sets passwords.
  [[nodiscard]] base::Status SetNewPassword(std::string_view password);
  // Hashes the normalised form of password (NormalizePassword; bcrypt, cost 10) into
  // PasswordHash and raises Seq, without judging it; the record is not saved. "password cannot
  // be empty" for a blank password; the record is unchanged on error.
  [[nodiscard]] base::Status SetPassword(std::string_view password);
  // True when the normalised form of password matches PasswordHash, or, for a hash made
  // before passwords were normalised, the text as typed does.
  bool CheckPassword(std::string_view password) const;
  void sanitize();
};
void to_json(nakku::Json& j, const Admin& a);
void from_json(const nakku::Json& j, Admin& a);

struct APIKey {
  std::string ID;  // the key itself
  std::string Description;
  std::vector<std::string> IPAllowList;  // addresses or CIDR blocks; empty allows all
  bool Enabled = false;
  ostrel::Time CreatedAt;

  // True when the allow list is empty, an entry equals address exactly, or a CIDR entry
  // holds it.
  bool IsIPAllowed(std::string_view address) const;
  void sanitize();
};
void to_json(nakku::Json& j, const APIKey& k);
void from_json(const nakku::Json& j, APIKey& k);

// The shortest key a caller may choose; generated keys are 64 hexadecimal characters.
inline constexpr size_t kMinAPIKeyLength = 32;

[[nodiscard]] base::Result<std::vector<Admin>> GetAllAdmins(Store& store);
// The first administrator whose user name equals username without regard to case; the
// database's "document not found" error when none does.
[[nodiscard]] base::Result<Admin> GetAdmin(Store& store, const std::string& username);
// Sanitises, validates ("username cannot be empty", "password hash cannot be empty" unless a
// reset is forced), encrypts the TOTP secrets and stores the record.
[[nodiscard]] base::Status SaveAdmin(Store& store, Admin& record);
// Deletes the administrator of that user name ("document not found" when none).
[[nodiscard]] base::Status DeleteAdmin(Store& store, const std::string& username);

[[nodiscard]] base::Result<std::vector<APIKey>> GetAllAPIKeys(Store& store);
[[nodiscard]] base::Result<APIKey> GetAPIKey(Store& store, const std::string& key);
// Makes a key when the id is empty, trims the description, refuses a caller-chosen key shorter
// than kMinAPIKeyLength, and stores the record.
[[nodiscard]] base::Status SaveAPIKey(Store& store, APIKey& record);
[[nodiscard]] base::Status DeleteAPIKey(Store& store, const std::string& key);

}  // namespace movrit::cfg
