/*
 * Keeps revoked tokens as one document per token id, so revoking again overwrites the expiry, and
 * expired ones go when a caller asks for a sweep.
 */
#include "movrit/cfg/revoked_tokens.h"

#include "movrit/cfg/json_fields.h"
#include "movrit/cfg/store_internal.h"

namespace movrit::cfg {

using namespace internal;

namespace {

constexpr const char* kRevokedTokens = "RevokedTokens";
constexpr auto kRevokedFields =
    std::tuple{F("_id", &RevokedToken::ID), F("expiresAt", &RevokedToken::ExpiresAt)};

}  // namespace

MOVRIT_CFG_JSON_FIELDS(RevokedToken, kRevokedFields)

base::Result<std::vector<RevokedToken>> GetAllRevokedTokens(Store& store) {
  return ListAll<RevokedToken>(store, kRevokedTokens);
}

base::Status SaveRevokedToken(Store& store, const RevokedToken& record) {
  if (record.ID.empty()) return base::Fail(base::Error("revoked token id cannot be empty"));
  return UpsertRecord(store, kRevokedTokens, record);
}

base::Status DeleteRevokedTokensBefore(Store& store, int64_t now) {
  ASSIGN_OR_RETURN(auto all, GetAllRevokedTokens(store));
  // The sweep works on a list read beforehand. A failed deletion ends it, but records already
  // removed stay removed, so a later call can finish the rest.
  for (const RevokedToken& r : all) {
    if (r.ExpiresAt <= now) RETURN_IF_ERROR(DeleteByID(store, kRevokedTokens, r.ID));
  }
  return base::Ok();
}

}  // namespace movrit::cfg
