// Revoked login tokens (collection "RevokedTokens"), kept so that a logout outlives a restart
// of the service. A record names a token by the SHA-256 of its text, never by the text itself,
// and is dropped once the token would have expired anyway.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "nakku/json.h"

namespace movrit::cfg {

class Store;

struct RevokedToken {
  std::string ID;         // "_id": lower-case hexadecimal SHA-256 of the token text
  int64_t ExpiresAt = 0;  // "expiresAt": Unix seconds after which the record may go
};
void to_json(nakku::Json& j, const RevokedToken& r);
void from_json(const nakku::Json& j, RevokedToken& r);

[[nodiscard]] base::Result<std::vector<RevokedToken>> GetAllRevokedTokens(Store& store);
[[nodiscard]] base::Status SaveRevokedToken(Store& store, const RevokedToken& record);
// Removes every record whose ExpiresAt is at or before now (Unix seconds).
[[nodiscard]] base::Status DeleteRevokedTokensBefore(Store& store, int64_t now);

}  // namespace movrit::cfg
