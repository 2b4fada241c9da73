// Secrets: stored values that are kept encrypted under the installation entropy, and named
// secrets that scripts ask for by name (collection "Secrets").
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "nakku/json.h"

namespace movrit::cfg {

enum class SecretStatus : int {
  Empty = 0,      // no value; the payload is empty
  Plain = 1,      // the payload is the value itself
  Encrypted = 2,  // the payload is the value encrypted under the installation entropy
};

class Store;

// "unknown secret status"
extern const base::Error ErrUnknownSecretStatus;

struct Secret {
  SecretStatus Status = SecretStatus::Empty;
  std::string Payload;

  // A value given in clear: status Plain, or Empty for an empty value.
  void Set(std::string_view value);
  // A Plain, non-empty payload becomes its encrypted form; anything else stays. On error the
  // record is unchanged.
  [[nodiscard]] base::Status Encrypt(const Store& store);
  // An Encrypted payload becomes the value in clear; on error the record is unchanged.
  [[nodiscard]] base::Status Decrypt(const Store& store);
  // The value in clear; the record is not changed.
  [[nodiscard]] base::Result<std::string> Get(const Store& store) const;
  // Status Empty, no payload.
  void BlankOut();
  // Get, with an error read as the empty text.
  std::string Extract(const Store& store) const;

  friend bool operator==(const Secret&, const Secret&) = default;
};
void to_json(nakku::Json& j, const Secret& s);
void from_json(const nakku::Json& j, Secret& s);
// The first member of j that a secret ({"status", "payload"}) does not have; empty when none.
std::string UnknownMember(const nakku::Json& j, std::type_identity<Secret>);

struct NamedSecret {
  std::string ID;       // "_id"
  std::string Name;     // "name": compared without regard to case
  Secret Value;         // "value": stored encrypted
  std::string Comment;  // "comment"
};
void to_json(nakku::Json& j, const NamedSecret& s);
void from_json(const nakku::Json& j, NamedSecret& s);

// Every named secret, in ascending id order.
[[nodiscard]] base::Result<std::vector<NamedSecret>> GetAllNamedSecrets(Store& store);
[[nodiscard]] base::Result<NamedSecret> GetNamedSecretByID(Store& store, const std::string& id);
// The first secret whose name equals name without regard to case; "secret not found: <name>".
[[nodiscard]] base::Result<NamedSecret> GetNamedSecret(Store& store, const std::string& name);
// By id, else by name.
[[nodiscard]] base::Result<NamedSecret> ResolveNamedSecret(Store& store, const std::string& id_or_name);
// The value in clear of the secret of that name (what scripts receive).
[[nodiscard]] base::Result<std::string> GetSecretValue(Store& store, const std::string& name);
// Fills a missing id, trims the name, refuses an empty one ("secret name cannot be empty"),
// encrypts the value and stores the record.
[[nodiscard]] base::Status SaveNamedSecret(Store& store, NamedSecret& record);
[[nodiscard]] base::Status DeleteNamedSecret(Store& store, const std::string& id);

}  // namespace movrit::cfg
