#include "movrit/server/auth/auth.h"

#include <algorithm>

#include "base/hex.h"
#include "movrit/cfg/store.h"
#include "nakku/crypto.h"
#include "ostrel/errors.h"

namespace movrit::server {

namespace {

constexpr const char* kUserKey = "jwtUsername";
constexpr const char* kAdminKey = "jwtAdmin";
constexpr const char* kTokenKey = "jwtToken";  // what a logout of this request revokes
constexpr const char* kExpiresKey = "jwtExpires";

const base::Error ErrRevoked("revoked token");
const base::Error ErrStale("token predates the administrator's current password or account");

// What a logout revokes: the token's id, or the whole text of a token issued without one.
std::string RevocationName(const jwtCustomClaims& claims, const std::string& token) {
  return claims.ID.empty() ? token : "jti:" + claims.ID;
}

// Seconds since 1970 of a record time; the zero time is the earliest.
int64_t UnixSeconds(const ostrel::Time& t) {
  return t.IsZero() ? INT64_MIN : t.unix_seconds;
}

}  // namespace

TokenKey CurrentTokenKey(const cfg::Store& store) {
  return store.GetJWTSecret();
}

Auth::Auth(Options options)
    : options_(std::move(options)),
      console_(options_.ui_dir),
      throttle_(options_.per_user, options_.per_address),
      revoked_(*options_.store) {}

Auth::~Auth() {
  Stop();
}

base::Status Auth::Start(const base::ContextPtr& ctx) {
  RETURN_IF_ERROR(revoked_.Load(UnixNow()));
  revoked_.Start(ctx);
  return base::Ok();
}

void Auth::Stop() {
  revoked_.Stop();
}

base::Status Auth::CheckToken(web::Ctx& c, const std::string& token) {
  int64_t now = UnixNow();
  ASSIGN_OR_RETURN(jwtCustomClaims claims, ParseToken(token, CurrentTokenKey(ConfigStore()), now));
  const std::string revocation = RevocationName(claims, token);
  if (revoked_.IsRevoked(revocation, now)) return base::Fail(ErrRevoked);
  if (std::find(claims.Audience.begin(), claims.Audience.end(), c.RealIP()) == claims.Audience.end()) {
    return base::Fail(ErrTokenAudience);
  }
  // A missing administrator is the gate's to answer; one whose password changed since the
  // login, or who was made anew under the same name, no longer owns this token.
  if (auto admin = cfg::GetAdmin(ConfigStore(), claims.Subject)) {
    if (admin->Seq != claims.Seq || claims.IssuedAt < UnixSeconds(admin->CreatedAt)) {
      return base::Fail(ErrStale);
    }
    c.Set(kAdminKey, std::move(*admin));
  }
  c.Set(kUserKey, claims.Subject);
  c.Set(kTokenKey, revocation);
  c.Set(kExpiresKey, claims.ExpiresAt);
  return base::Ok();
}

base::Status Auth::AdminExists(web::Ctx& c, const std::string& username) {
  if (c.Get(kAdminKey) != nullptr) return base::Ok();
  RETURN_IF_ERROR(cfg::GetAdmin(ConfigStore(), username));
  return base::Ok();
}

base::Result<cfg::Admin> Auth::Caller(const web::Ctx& c) const {
  if (const std::any* v = c.Get(kAdminKey)) {
    if (const auto* a = std::any_cast<cfg::Admin>(v)) return *a;
  }
  return cfg::GetAdmin(ConfigStore(), c.GetString(kUserKey));
}

base::Status Auth::RevokeCurrent(const web::Ctx& c) {
  std::string token = c.GetString(kTokenKey);
  const std::any* exp = c.Get(kExpiresKey);
  if (token.empty() || exp == nullptr) return base::Ok();
  return revoked_.Revoke(token, std::any_cast<int64_t>(*exp));
}

void Auth::SpendPasswordCheck(std::string_view password) {
  std::call_once(dummy_once_, [this] {
    uint8_t random[16];
    nakku::MustRandom(random);
    (void)dummy_.SetPassword(base::HexEncode(random));
  });
  (void)dummy_.CheckPassword(password);
}

HandlerSet Auth::Handlers() {
  HandlerSet set;
  AddSignInHandlers(*this, set);
  AddProfileHandlers(*this, set);
  AddAdminHandlers(*this, set);
  return set;
}

}  // namespace movrit::server
