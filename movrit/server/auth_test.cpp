// Sign-in, login tokens, two-factor sign-in, device trust, administrators and API keys over a
// real server on loopback with its own store.
#include "movrit/server/auth/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <regex>
#include <thread>

#include "base/base64.h"
#include "movrit/cfg/cfg.h"
#include "movrit/server/auth/totp.h"
#include "movrit/server/live_server.h"

namespace movrit::server {
namespace {

using testing::BodyJSON;
using testing::LiveServer;
using testing::Reply;

// Gives the exact body, key order and final newline included. The message is not escaped here, so
// a test that expects a quote in it writes the backslash itself.
std::string Envelope(std::string_view type, std::string_view message) {
  return "{\"type\":\"" + std::string(type) + "\",\"message\":\"" + std::string(message) + "\"}\n";
}
// The form without "type", in which the token check answers; refusals by the handlers themselves
// come in the form of Envelope.
std::string RouterError(std::string_view message) {
  return "{\"message\":\"" + std::string(message) + "\"}\n";
}

// Two logins of one administrator from one address within the same second get the same token
// text (the claims hold whole seconds); tests that tell tokens apart wait for the next second.
void NextSecond() {
  // Polls every 20 ms until the clock shows another second, so the wait is about a second at most.
  int64_t now = UnixNow();
  while (UnixNow() == now) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Signs any claims with the server's own key, so a test token can be wrong in one claim while its
// signature is good.
std::string Token(LiveServer& live, const jwtCustomClaims& c) {
  return SignToken(c, CurrentTokenKey(live.Store())).value();
}

// Claims that the server accepts for a client on loopback: sequence 1 is that of an administrator
// whose password was not changed since, and the audience is the client's address. Tests spoil one
// member at a time.
jwtCustomClaims ClaimsFor(const std::string& user, int64_t seq = 1) {
  int64_t now = UnixNow();
  return {.Seq = seq,
          .Issuer = std::string(kTokenIssuer),
          .Subject = user,
          .Audience = {"127.0.0.1"},
          .ExpiresAt = now + 600,
          .IssuedAt = now};
}

// The code oathtool makes for a base32 secret now.
std::string OathtoolCode(const std::string& secret) {
  // The command takes the present time, so the code must be used soon: the server accepts it for
  // one step beyond its own. Error output is merged in to explain a failure.
  FILE* p = popen(("oathtool --totp --base32 " + secret + " 2>&1").c_str(), "r");
  if (p == nullptr) return {};
  char buf[64] = {};
  std::string out = fgets(buf, sizeof buf, p) ? buf : "";
  EXPECT_EQ(pclose(p), 0) << "oathtool is needed (package oathtool): " << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string SecretOfURI(const std::string& uri) {
  std::smatch m;
  // The pattern is tied to the end of the text, so the secret must be the last parameter and
  // exactly 32 base32 characters. A mismatch is recorded and an empty string returned, and the
  // test goes on.
  EXPECT_TRUE(std::regex_search(uri, m, std::regex("secret=([A-Z2-7]{32})$"))) << uri;
  return m.size() > 1 ? m[1].str() : std::string();
}

// Sends one request per row through the token check. Several causes share the reply "invalid or
// expired jwt", so the log is read at the end to tell them apart.
TEST(Auth, LoginTokenChecks) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string good = live.AdminToken("ops", "pw-1");
  NextSecond();
  std::string revoked = live.SignIn("ops", "pw-1");
  ASSERT_EQ(live.Send("POST", "/v1/adm/logout", {LiveServer::Bearer(revoked)}).status, 200);
  // Starts from good claims and applies one change, so the row's refusal can come from that change
  // alone.
  auto with = [&live](auto change) {
    jwtCustomClaims c = ClaimsFor("ops");
    change(c);
    return Token(live, c);
  };
  // An unsigned token: a header that claims "none", the payload of a real token and an empty
  // signature. It must fail on the named method although its claims are good.
  std::string header_none = base::Base64URLEncode(R"({"alg":"none","typ":"JWT"})");
  // Cuts the middle part out of header.payload.signature: first everything up to the first dot
  // goes, then everything from the next dot on.
  std::string payload = good.substr(good.find('.') + 1);
  payload = payload.substr(0, payload.find('.'));
  jwtCustomClaims other_key = ClaimsFor("ops");
  TokenKey wrong{};
  // An empty body means that the status alone is compared.
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"missing", {}, "/v1/adm/me", 401, RouterError("missing or malformed jwt")},
      {"basic credentials",
       {"Authorization: Basic b3BzOnB3LTE="},
       "/v1/adm/me",
       401,
       RouterError("missing or malformed jwt")},
      {"malformed",
       {"Authorization: Bearer abc.def"},
       "/v1/adm/me",
       401,
       RouterError("invalid or expired jwt")},
      {"expired",
       {LiveServer::Bearer(with([](auto& c) { c.ExpiresAt = UnixNow() - 1; }))},
       "/v1/adm/me",
       401,
       RouterError("invalid or expired jwt")},
      {"wrongly signed",
       {LiveServer::Bearer(SignToken(other_key, wrong).value())},
       "/v1/adm/me",
       401,
       RouterError("invalid or expired jwt")},
      {"alg none",
       {LiveServer::Bearer(header_none + "." + payload + ".")},
       "/v1/adm/me",
       401,
       RouterError("invalid or expired jwt")},
      {"other audience",
       {LiveServer::Bearer(with([](auto& c) { c.Audience = {"192.0.2.1"}; }))},
       "/v1/adm/me",
       401,
       RouterError("login token was issued for another client address; sign in again from this one")},
      {"other issuer",
       {LiveServer::Bearer(with([](auto& c) { c.Issuer = "x"; }))},
       "/v1/adm/me",
       401,
       RouterError("invalid or expired jwt")},
      {"old sequence",
       {LiveServer::Bearer(with([](auto& c) { c.Seq = 0; }))},
       "/v1/adm/me",
       401,
       RouterError("invalid or expired jwt")},
      {"revoked", {LiveServer::Bearer(revoked)}, "/v1/adm/me", 401, RouterError("invalid or expired jwt")},
      {"unknown administrator",
       {LiveServer::Bearer(with([](auto& c) { c.Subject = "ghost"; }))},
       "/v1/adm/me",
       401,
       Envelope("error", "session no longer valid")},
      {"valid", {LiveServer::Bearer(good)}, "/v1/adm/me", 200, ""},
      {"lower-case bearer", {"Authorization: bearer " + good}, "/v1/adm/me", 200, ""},
      {"user name in capitals",
       {LiveServer::Bearer(with([](auto& c) { c.Subject = "OPS"; }))},
       "/v1/adm/me",
       200,
       ""},
      {"revoked header, valid query", {LiveServer::Bearer(revoked)}, "/v1/adm/me?token=" + good, 200, ""},
      {"valid token, unknown route", {LiveServer::Bearer(good)}, "/v1/adm/nosuchroute", 404, ""},
  };
  for (const auto& tc : cases) {
    Reply r = live.Get(tc.target, tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (!tc.body.empty()) {
      EXPECT_EQ(r.body, tc.body) << tc.name;
    }
  }
  // The refusals' causes go to the log only, never the token itself.
  std::string log;
  // Joined into one text because the order of the log lines does not matter here.
  for (const auto& l : live.LogLines()) log += l + "\n";
  for (const char* cause :
       {"revoked token", "invalid token audience", "token signing method is not HS512", "token is expired",
        "token signature is invalid", "token has invalid issuer", "token predates the administrator"}) {
    EXPECT_NE(log.find(cause), std::string::npos) << cause;
  }
  // One row passed this token in the query string, so the check covers logged request targets as
  // well as refusals.
  EXPECT_EQ(log.find(good), std::string::npos);
}

// Two sessions of one administrator are ended in turn, one by header and one by query parameter,
// and both must still be refused once the server has started again on the same store.
TEST(Auth, LogoutRevokesOnlyThatTokenAndSurvivesARestart) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string a = live.AdminToken();
  NextSecond();
  std::string b = live.SignIn("admin", "admin-pass-1");
  Reply out = live.Send("POST", "/v1/adm/logout", {LiveServer::Bearer(a)});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, Envelope("success", "logged out"));
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(a)}).status, 401);
  // The second session goes on, which shows that a logout ends a token and not the account's
  // sequence.
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(b)}).status, 200);
  // A token given as the "token" query parameter is revoked the same way.
  EXPECT_EQ(live.Send("POST", "/v1/adm/logout?token=" + b).status, 200);
  live.Restart();
  ASSERT_TRUE(live.Started());
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(a)}).status, 401);
  // After the restart the memory of the first run is gone, so this refusal rests on the revocation
  // read back from the store.
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(b)}).status, 401);
  NextSecond();
  // A new sign-in works, so the two refusals above are not those of a server that turns everybody
  // away.
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(live.SignIn("admin", "admin-pass-1"))}).status, 200);
}

// Follows a server from its empty state: the status query, a list of refused set-up requests, then
// a race of good ones.
TEST(Auth, FirstRunSetup) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  Reply fresh = live.Get("/init");
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, "{\"type\":\"success\",\"message\":\"\",\"data\":{\"initialized\":false}}\n");
  // The answer changes as soon as an administrator exists, so a cached copy would be wrong from
  // then on.
  EXPECT_EQ(fresh.headers["cache-control"], "no-store, no-cache");
  struct Case {
    std::string body;
    int status;
    std::string message;
  } refused[] = {
      {"{not json", 400,
       "invalid request body: body must be valid JSON: parse error at line 1, column 3: syntax error while "
       "parsing object key - invalid literal; last read: '{no'; expected string literal"},
      {R"({"username":"ops","password":8})", 400,
       R"(invalid request body: member \"password\" must be a string)"},
      {R"({"username":"ops","password":"   "})", 400, "password cannot be empty"},
      {R"({"username":"   ","password":"orchid lantern 42"})", 400, "username cannot be empty"},
      {R"({"username":"ops","password":"a"})", 400, "password must be at least 8 characters"},
      {R"({"username":"ops","password":"sieben7"})", 400, "password must be at least 8 characters"},
      {R"({"username":"ops","password":"Password1"})", 400, "password is too common; choose another"},
      {R"({"username":"ops","password":"12345678"})", 400, "password is too common; choose another"},
      {R"({"username":"a\u0000b","password":"orchid lantern 42"})", 400,
       "user name cannot hold a NUL character"},
      {"[]", 400, "invalid request body: body must be a JSON object"},
      {"null", 400, "invalid request body: body must be a JSON object"},
  };
  // The rows share one server. Had a refused request stored an administrator, the next row would
  // get 409 instead of its own message.
  for (const auto& tc : refused) {
    Reply r = live.Send("POST", "/init", {}, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_EQ(r.body, Envelope("error", tc.message)) << tc.body;
  }
  // Many first-run requests at once: exactly one creates the administrator.
  std::vector<std::future<Reply>> calls;
  for (int i = 0; i < 6; ++i) {
    // std::launch::async gives each request its own thread; the default policy could put the calls
    // off until get() and run them one after another.
    calls.push_back(std::async(std::launch::async, [&live, i] {
      return live.Send("POST", "/init", {},
                       R"({"username":" Ops)" + std::to_string(i) + R"( ","password":"orchid lantern 42"})");
    }));
  }
  int created = 0, conflicts = 0;
  for (auto& f : calls) {
    Reply r = f.get();
    // The comparisons count as 0 or 1. One 201 and five 409 add up to the six calls, so no request
    // ended in another way.
    created += r.status == 201;
    conflicts += r.status == 409 && r.body == Envelope("error", "already initialized");
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(conflicts, 5);
  auto admins = cfg::GetAllAdmins(live.Store()).value();
  ASSERT_EQ(admins.size(), 1u);
  // The names were sent as " Ops0 " to " Ops5 "; the stored one is trimmed and in lower case.
  // Which of the six wins is left open.
  EXPECT_TRUE(std::regex_match(admins[0].Username, std::regex("ops[0-5]"))) << admins[0].Username;
  EXPECT_NE(live.Get("/init").body.find("\"initialized\":true"), std::string::npos);
}

// The password rule holds wherever a password is set: the first administrator, a new one, a
// change of another's password and of one's own. Each refusal says why and changes nothing.
TEST(Auth, WeakPasswordsAreRefusedWhereverOneIsSet) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  const std::string too_easy = "password is too easy to guess: it uses ";
  const std::string advice = "; use a longer one, such as several unrelated words";
  // Some rows turn on normalisation. Four pairs of "e" and an accent count as four characters.
  // U+FDFA is 3 bytes as typed but 33 in NFKC, so three of them make 99 bytes, over the limit of
  // 72.
  const struct Case {
    std::string password;
    std::string message;
  } cases[] = {
      {"aaaaaaaa", too_easy + "repeated characters or parts" + advice},
      {"abcdefgh", too_easy + "a sequence such as abcd or 1234" + advice},
      {"admin123!", too_easy + "common words or names and a sequence such as abcd or 1234" + advice},
      {"password ", "password is too common; choose another"},
      {"\u200b\u200b\u200b\u200b\u200b\u200b\u200b\u200b",
       "password cannot contain control or format characters (such as tabs, zero-width spaces or direction "
       "marks)"},
      {"e\u0301e\u0301e\u0301e\u0301", "password must be at least 8 characters"},
      {"\u0300\u0301\u0302\u0303\u0304\u0305\u0306\u0307",
       "password must be at least 8 characters, not counting white space and combining marks (accents)"},
      {"\ufdfa\ufdfa\ufdfa", "password must be at most 72 bytes once normalised (NFKC): this one is 99"},
  };
  // Built through the JSON library so that quotes and unusual characters in a password are encoded
  // properly.
  auto json = [](nakku::Json j) { return j.dump(); };
  for (const Case& c : cases) {
    Reply r = live.Send("POST", "/init", {}, json({{"username", "ops"}, {"password", c.password}}));
    EXPECT_EQ(r.status, 400) << c.password;
    EXPECT_EQ(r.body, Envelope("error", c.message)) << c.password;
  }
  // The set-up requests were refused without leaving an administrator behind, which the next step
  // needs as its starting point.
  EXPECT_TRUE(cfg::GetAllAdmins(live.Store()).value().empty());

  const std::string good = "orchid lantern 42";
  std::string token = live.AdminToken("ops", good);
  auto adm = [&](std::string method, std::string path, std::string body) {
    return live.Send(std::move(method), "/v1/adm" + path, {LiveServer::Bearer(token)}, std::move(body));
  };
  for (const Case& c : cases) {
    Reply made = adm("POST", "/administrators", json({{"username", "new"}, {"password", c.password}}));
    Reply other = adm("PUT", "/administrators/ops", json({{"password", c.password}}));
    // The current password is right, so the refusal can come from the new one alone.
    Reply own = adm("PUT", "/me/password", json({{"currentPassword", good}, {"newPassword", c.password}}));
    for (const Reply* r : {&made, &other, &own}) {
      EXPECT_EQ(r->status, 400) << c.password;
      EXPECT_EQ(r->body, Envelope("error", c.message)) << c.password;
    }
  }
  auto admins = cfg::GetAllAdmins(live.Store()).value();
  // Still one administrator: none of the refused requests created "new".
  ASSERT_EQ(admins.size(), 1u);
  EXPECT_EQ(admins[0].Seq, 1);  // the password was never changed
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(token)}).status, 200);
  // The old password signs in as before, after refusals on both ways of changing it.
  EXPECT_EQ(live.Login("ops", good).status, 200);
}

// The bcrypt hash of password as typed, as passwords were hashed before they were normalised.
std::string HashAsTyped(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, libcrypt draws the salt itself. The cost is 10.
  EXPECT_NE(crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting), nullptr);
  // The structure must be zeroed before its first use by crypt_rn.
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  EXPECT_NE(hash, nullptr);
  // The result points into the local data, so it is copied before that goes out of scope.
  return hash == nullptr ? std::string() : std::string(hash);
}

// A password is the same however it was typed: composed or decomposed accents, a ligature or
// its letters. A hash made before passwords were normalised still takes the password as typed.
TEST(Auth, PasswordsAreComparedInTheirNormalForm) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  // The same word in two encodings: "u" followed by U+0308, and the single character U+00FC. Both
  // have one normal form.
  const std::string decomposed = "zu\u0308rich-bahnhof", composed = "z\u00fcrich-bahnhof";
  Reply made =
      live.Send("POST", "/init", {}, nakku::Json{{"username", "ops"}, {"password", decomposed}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(live.Login("ops", composed).status, 200);
  EXPECT_EQ(live.Login("ops", decomposed).status, 200);
  // A plain "u" is another letter and not another spelling, so normalising must not drop the
  // accent.
  EXPECT_EQ(live.Login("ops", "zurich-bahnhof").status, 401);

  std::string token = live.SignIn("ops", composed);
  Reply changed =
      live.Send("PUT", "/v1/adm/me/password", {LiveServer::Bearer(token)},
                nakku::Json{{"currentPassword", decomposed}, {"newPassword", "\ufb01le-cabinet-71"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(live.Login("ops", "file-cabinet-71").status, 200);
  EXPECT_EQ(live.Login("ops", "\ufb01le-cabinet-71").status, 200);

  // In the last row the stored hash covers the ligature and the typed text holds the two letters.
  // Neither that text nor its normal form is what was hashed, so the sign-in fails.
  struct Legacy {
    std::string stored;  // the password as it was typed and hashed
    std::string typed;
    int status;
  } legacy[] = {
      {"orchid lantern 42", "orchid lantern 42", 200},      // already in normal form
      {"\ufb01le-cabinet-72", "\ufb01le-cabinet-72", 200},  // typed as it was set
      {"\ufb01le-cabinet-72", "file-cabinet-72", 401},      // never was this text
  };
  for (const Legacy& l : legacy) {
    cfg::Admin a = cfg::GetAdmin(live.Store(), "ops").value();
    // Written straight into the record, since the setters would hash the normal form and the old
    // kind of hash would not be tested.
    a.PasswordHash = HashAsTyped(l.stored);
    ASSERT_TRUE(cfg::SaveAdmin(live.Store(), a));
    EXPECT_EQ(live.Login("ops", l.typed).status, l.status) << l.typed;
  }
}

// Tries the Authorization header in good and bad forms. A header that does not start with exactly
// "Basic " is not an error: the request gets the console page.
TEST(Auth, SignInWithPassword) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  // The password holds a colon, so the split must be at the first one: "ops:pa:ss word" is user
  // "ops" with password "pa:ss word".
  live.AddAdmin("ops", "pa:ss word");
  auto basic = [](std::string_view text) { return "Authorization: Basic " + base::Base64StdEncode(text); };
  struct Case {
    const char* name;
    std::vector<std::string> headers;
    int status;
    std::string message;  // "" for a token reply; "console" for the start page
  } cases[] = {
      {"no credentials", {}, 200, "console"},
      {"scheme in lower case", {"Authorization: basic b3BzOnB3"}, 200, "console"},
      {"not base64", {"Authorization: Basic !!!"}, 400, "invalid credentials encoding"},
      {"no colon", {basic("ops")}, 400, "invalid credentials format"},
      {"unknown user", {basic("nobody:pa:ss word")}, 401, "invalid credentials"},
      {"wrong password", {basic("ops:pa:ss")}, 401, "invalid credentials"},
      {"colon in the password", {basic("ops:pa:ss word")}, 200, ""},
      {"user name in capitals", {basic("OPS:pa:ss word")}, 200, ""},
  };
  for (const auto& tc : cases) {
    Reply r = live.Get("/login", tc.headers);
    EXPECT_EQ(r.status, tc.status) << tc.name << ": " << r.body;
    if (tc.message == "console") {
      EXPECT_NE(r.body.find("<title>Tarvoline Movrit Management</title>"), std::string::npos) << tc.name;
    } else if (!tc.message.empty()) {
      EXPECT_EQ(r.body, Envelope("error", tc.message)) << tc.name;
    } else {
      nakku::Json j = BodyJSON(r);
      EXPECT_TRUE(j.contains("token")) << tc.name;
      // Two-factor sign-in is off for this account, so there is no code for a trusted device to
      // skip.
      EXPECT_FALSE(j.contains("trustToken")) << tc.name;
    }
  }
  // A token of a login typed in capitals carries the stored account's name, and an id of its own.
  std::string token = live.SignIn("OPS", "pa:ss word");
  auto claims = ParseToken(token, CurrentTokenKey(live.Store()), UnixNow());
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->Subject, "ops");
  EXPECT_TRUE(std::regex_match(claims->ID, std::regex("[0-9a-f]{32}"))) << claims->ID;
  // The token names the client's address as its audience, which ties it to that address.
  EXPECT_EQ(claims->Audience, std::vector<std::string>{"127.0.0.1"});
  // 3600 seconds are the 60 minutes of the token life in the configuration.
  EXPECT_EQ(claims->ExpiresAt - claims->IssuedAt, 3600);
}

// Two counts are at work, one for the user name and one for the client address. The test fills
// each in turn and checks that the other name or address stays free.
TEST(Auth, RepeatedFailuresAreSlowedDown) {
  // Behind a trusted proxy on loopback, X-Real-IP stands for other client addresses.
  LiveServer live([](cfg::SrvConfig& c) { c.TrustedProxies = {"127.0.0.1"}; });
  ASSERT_TRUE(live.Started());
  live.AddAdmin("ops", "right");
  live.AddAdmin("dev", "right");
  auto from = [](std::string ip) { return std::vector<std::string>{"X-Real-IP: " + ip}; };
  // Uses up exactly the failures that are free, each still answered with 401; the next attempt is
  // the first to be held back.
  for (int i = 0; i < LoginThrottle::kPerUser.free_failures; ++i) {
    ASSERT_EQ(live.Login("ops", "wrong", from("192.0.2.1")).status, 401) << i;
  }
  // The user is held back from every address, even with the right password.
  for (std::string ip : {"192.0.2.1", "198.51.100.2"}) {
    // The throttle is asked before the password is checked, so even the right one gets 429.
    Reply r = live.Login("ops", "right", from(ip));
    EXPECT_EQ(r.status, 429) << ip;
    EXPECT_TRUE(std::regex_match(r.body, std::regex(R"(\{"type":"error","message":"too many failed sign-in )"
                                                    R"(attempts; try again in [1-5] seconds"\}\n)")))
        << r.body;
    EXPECT_FALSE(r.headers["retry-after"].empty());
  }
  // The same address still gets in under another name: its own count is not used up by these
  // failures.
  EXPECT_EQ(live.Login("dev", "right", from("192.0.2.1")).status, 200);
  // One address trying many names is held back for every name.
  for (int i = 0; i < LoginThrottle::kPerAddress.free_failures - 1; ++i) {
    // One failure short of the limit for the address. The names differ, so no single name reaches
    // its own limit.
    ASSERT_EQ(live.Login("guess" + std::to_string(i), "x", from("203.0.113.5")).status, 401) << i;
  }
  // A successful sign-in does not count against the address. If it did, the next attempt would
  // already be held back.
  EXPECT_EQ(live.Login("dev", "right", from("203.0.113.5")).status, 200);  // handed back
  // This failure is the last free one of the address, so the next request from there gets 429
  // although the password is right.
  EXPECT_EQ(live.Login("dev", "wrong", from("203.0.113.5")).status, 401);
  EXPECT_EQ(live.Login("dev", "right", from("203.0.113.5")).status, 429);
  // From another address "dev" signs in, so the 429 above came from the address and not from the
  // name.
  EXPECT_EQ(live.Login("dev", "right", from("203.0.113.6")).status, 200);
}

// The name is looked up case-insensitively, so every spelling of it is the same account: it
// shares the account's count of failures and signs in as the stored name.
TEST(Auth, VariantsOfANameShareItsThrottle) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  live.AddAdmin("victims", "right");
  // The long s and the dotless i are letters that some ways of folding case turn into "s" and "i",
  // and others do not.
  const std::string variants[] = {"VICTIMS", "Victims", "victim\u017f" /* long s */,
                                  "v\u0131ctims" /* dotless i */};
  for (const std::string& v : variants) {
    std::string token = live.SignIn(v, "right");
    auto claims = ParseToken(token, CurrentTokenKey(live.Store()), UnixNow());
    if (!claims) continue;  // a spelling the look-up does not fold to the account: nothing to share
    EXPECT_EQ(claims->Subject, "victims") << v;
  }
  // The failures are made under the stored name alone, so a refusal of the other spellings shows
  // that they use the same count.
  for (int i = 0; i < LoginThrottle::kPerUser.free_failures; ++i) {
    ASSERT_EQ(live.Login("victims", "wrong").status, 401) << i;
  }
  for (const std::string& v : variants) {
    Reply r = live.Login(v, "right");
    EXPECT_NE(r.status, 200) << v;
    // A 401 would mean that the password was checked, so the spelling had a count of its own.
    EXPECT_NE(r.status, 401) << v << " got fresh guesses";
  }
}

// Two sign-ins within one second get tokens of their own: ending one leaves the other, and a
// sign-in after a logout is not handed the revoked token.
TEST(Auth, EachSignInHasItsOwnToken) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  live.AddAdmin("ops", "right");
  std::string a = live.SignIn("ops", "right"), b = live.SignIn("ops", "right");
  ASSERT_NE(a, b);
  // Revocation goes by the token's text, so equal tokens would end together.
  EXPECT_EQ(live.Send("POST", "/v1/adm/logout", {LiveServer::Bearer(a)}).status, 200);
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(a)}).status, 401);
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(b)}).status, 200);
  // If this were the same text as the revoked token, the administrator would be locked out until
  // the second changed.
  std::string c = live.SignIn("ops", "right");
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(c)}).status, 200);
}

// Opens two sessions, lets one of them change the password and expects both to end.
TEST(Auth, PasswordChangeEndsEarlierTokens) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string first = live.AdminToken("ops", "old-pw"), second = live.SignIn("ops", "old-pw");
  auto change = [&](const std::string& token, std::string body) {
    return live.Send("PUT", "/v1/adm/me/password", {LiveServer::Bearer(token)}, std::move(body));
  };
  // The new password "x" is too short as well, but the wrong current password is reported because
  // it is checked first.
  Reply wrong = change(first, R"({"currentPassword":"nope","newPassword":"x"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, Envelope("error", "current password is incorrect"));
  EXPECT_EQ(change(first, R"({"currentPassword":"old-pw","newPassword":"  "})").body,
            Envelope("error", "password cannot be empty"));
  // The same token is used again, so the two refusals before it have not ended the session.
  Reply ok = change(first, R"({"currentPassword":"old-pw","newPassword":"copper kettle 9"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, Envelope("success", "password changed"));
  // The loop includes the token that made the change: the caller has to sign in again too.
  for (const auto& t : {first, second})
    EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(t)}).status, 401);
  EXPECT_EQ(live.Login("ops", "old-pw").status, 401);
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(live.SignIn("ops", "copper kettle 9"))}).status, 200);
}

// Compares whole reply texts, so both the members shown and their order are fixed by this test.
TEST(Auth, Profile) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string t = live.AdminToken("ops", "pw");
  // The name typed in capitals leads to the same record, and the reply below shows the stored
  // spelling.
  std::string caps = live.SignIn("OPS", "pw");
  Reply put = live.Send("PUT", "/v1/adm/me", {LiveServer::Bearer(caps)}, R"({"email":"  ops@example.org "})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(
      put.body,
      R"({"type":"success","message":"","data":{"username":"ops","email":"ops@example.org","totpEnabled":false}})"
      "\n");
  // An absent email counts as empty: the request replaces the value and does not merge.
  EXPECT_EQ(live.Send("PUT", "/v1/adm/me", {LiveServer::Bearer(t)}, "{}").body,
            R"({"type":"success","message":"","data":{"username":"ops","email":"","totpEnabled":false}})"
            "\n");
  // Here the message starts directly with the parse error, whereas "/init" puts "invalid request
  // body: " in front.
  Reply bad = live.Send("PUT", "/v1/adm/me", {LiveServer::Bearer(t)}, "{oops");
  EXPECT_EQ(bad.status, 400);
  EXPECT_TRUE(nakku::DecodeJSON(bad.body)
                  .value()
                  .value("message", "")
                  .starts_with("body must be valid JSON: parse error at line 1, column 2"))
      << bad.body;
}

// Walks one account through the whole cycle: enrolment, sign-in with a code, device trust, a
// change to a new secret, and removal. The steps build on each other, so their order matters.
TEST(Auth, TwoFactorLifeCycleAndDeviceTrust) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string t = live.AdminToken("ops", "pw");
  auto adm = [&](std::string method, std::string path, std::string body = {}) {
    return live.Send(std::move(method), "/v1/adm" + path, {LiveServer::Bearer(t)}, std::move(body));
  };
  auto code_body = [](const std::string& code) { return R"({"code":")" + code + R"("})"; };

  // The code is well formed, so the refusal is about the missing setup and not about the code.
  Reply none = adm("POST", "/me/totp/confirm", code_body("123456"));
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, Envelope("error", "no pending 2FA setup; generate a QR code first"));

  std::string first = SecretOfURI(BodyJSON(adm("GET", "/qrcode"))["data"]["url"]);
  // A second QR code is asked for before the first is confirmed; it takes the first one's place as
  // the pending secret.
  Reply qr = adm("GET", "/qrcode");
  std::string uri = BodyJSON(qr)["data"]["url"];
  EXPECT_TRUE(uri.starts_with(
      "otpauth://totp/"
      "Tarvoline%20Movrit:ops?algorithm=SHA1&digits=6&issuer=Tarvoline%20Movrit&period=30&secret="))
      << uri;
  std::string secret = SecretOfURI(uri);
  ASSERT_NE(first, secret);
  // This failed attempt must leave the pending secret in place, because the confirm below still
  // uses it.
  EXPECT_EQ(adm("POST", "/me/totp/confirm", code_body(OathtoolCode(first))).status, 401);  // replaced
  EXPECT_EQ(live.Login("ops", "pw").status, 200);  // pending: no code asked yet
  // Dropping the first digit leaves five, which are refused for their length before any code is
  // computed.
  EXPECT_EQ(
      adm("POST", "/me/totp/confirm", code_body(TOTPCode(secret, std::time(nullptr)).value().substr(1))).body,
      Envelope("error", "invalid verification code"));
  // The code comes from oathtool, an implementation apart from ours, with a space around it.
  Reply on = adm("POST", "/me/totp/confirm", code_body(" " + OathtoolCode(secret)));
  EXPECT_EQ(on.body, Envelope("success", "2FA enabled"));
  // The confirm emptied the pending slot. With nothing pending and two-factor sign-in on, even a
  // correct code gets the 409 message.
  EXPECT_EQ(adm("POST", "/me/totp/confirm", code_body(OathtoolCode(secret))).body,
            Envelope("error", "2FA is already enabled"));

  // The code is computed when the lambda is called, so each request carries a current one.
  auto code = [&](const std::string& s) { return "X-OTP: " + TOTPCode(s, std::time(nullptr)).value(); };
  EXPECT_EQ(live.Login("ops", "pw").body, Envelope("error", "OTP required"));
  // 428 tells the client that the password was right and a code is still wanted; a wrong code gets
  // 401 instead.
  EXPECT_EQ(live.Login("ops", "pw").status, 428);
  EXPECT_EQ(live.Login("ops", "pw", {"X-OTP: 000000"}).body, Envelope("error", "invalid OTP"));
  // A trust token is handed out on request alone: without X-Trust-Device the reply lacks it,
  // although the code was good.
  EXPECT_FALSE(BodyJSON(live.Login("ops", "pw", {code(secret)})).contains("trustToken"));
  nakku::Json trusted = BodyJSON(live.Login("ops", "pw", {code(secret), "X-Trust-Device: true"}));
  ASSERT_TRUE(trusted.contains("trustToken")) << trusted.dump();
  std::string trust = trusted["trustToken"];

  // The trust token skips the code for this administrator, and brings no new one.
  nakku::Json skipped =
      BodyJSON(live.Login("ops", "pw", {"X-Trust-Token: " + trust, "X-Trust-Device: true"}));
  EXPECT_TRUE(skipped.contains("token"));
  // Trust is not renewed by using it. Otherwise a device could put off its next code without end.
  EXPECT_FALSE(skipped.contains("trustToken"));
  // It belongs to the account, whatever case the name is typed in.
  EXPECT_EQ(live.Login("OPS", "pw", {"X-Trust-Token: " + trust}).status, 200);

  // A new enrolment leaves the secret in force until it is confirmed.
  std::string next = SecretOfURI(BodyJSON(adm("GET", "/qrcode"))["data"]["url"]);
  // Two-factor sign-in is still on while the new secret waits, so a sign-in without a code is
  // asked for one.
  EXPECT_EQ(live.Login("ops", "pw").status, 428);
  EXPECT_EQ(live.Login("ops", "pw", {code(secret)}).status, 200);
  EXPECT_EQ(adm("POST", "/me/totp/confirm", code_body(TOTPCode(next, std::time(nullptr)).value())).status,
            200);
  // After the confirm the new secret is the one in force.
  EXPECT_EQ(live.Login("ops", "pw", {code(next)}).status, 200);

  // Switching it off needs the password or a current code.
  struct Case {
    std::string body;
    int status;
  } removals[] = {{"", 400}, {R"({"currentPassword":"wrong"})", 401}, {R"({"code":"000000"})", 401}};
  for (const auto& tc : removals) EXPECT_EQ(adm("DELETE", "/me/totp", tc.body).status, tc.status) << tc.body;
  // The current code alone is enough; no password is sent.
  EXPECT_EQ(adm("DELETE", "/me/totp", code_body(TOTPCode(next, std::time(nullptr)).value())).status, 204);
  EXPECT_EQ(adm("DELETE", "/me/totp").status, 204);  // already off
  // With two-factor sign-in off the X-OTP header is not looked at, so an arbitrary code does no
  // harm.
  EXPECT_EQ(live.Login("ops", "pw", {"X-OTP: 000000", "X-Trust-Device: true"}).status, 200);
  EXPECT_FALSE(BodyJSON(live.Login("ops", "pw", {"X-Trust-Device: true"})).contains("trustToken"));
  // Reads the record from the store, because the replies do not show whether the secret itself was
  // cleared.
  auto raw = cfg::GetAdmin(live.Store(), "ops").value();
  EXPECT_FALSE(raw.TOTPEnabled);
  EXPECT_EQ(raw.TOTPSecret.Status, cfg::SecretStatus::Empty);
}

// The trust token is tried on another account, on a new account of the same name and after a
// password change. In each case 428 means that the password passed and the code is asked for
// again.
TEST(Auth, DeviceTrustServesOnlyItsAdministrator) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  // Creates the account, takes the secret from the QR code and confirms it, so the account ends
  // with two-factor sign-in on. The secret is returned for later codes.
  auto enrol = [&](const std::string& user) {
    std::string t = live.AdminToken(user, "pw");
    auto url =
        BodyJSON(live.Get("/v1/adm/qrcode", {LiveServer::Bearer(t)}))["data"]["url"].get<std::string>();
    std::string secret = SecretOfURI(url);
    std::string body = R"({"code":")" + TOTPCode(secret, std::time(nullptr)).value() + R"("})";
    EXPECT_EQ(live.Send("POST", "/v1/adm/me/totp/confirm", {LiveServer::Bearer(t)}, body).status, 200);
    return secret;
  };
  std::string alice = enrol("alice");
  // Bob needs two-factor sign-in too: without it his login would succeed whatever trust token came
  // along, and the check below would prove nothing.
  enrol("bob");
  std::string otp = "X-OTP: " + TOTPCode(alice, std::time(nullptr)).value();
  std::string trust = BodyJSON(live.Login("alice", "pw", {otp, "X-Trust-Device: true"}))["trustToken"];
  ASSERT_FALSE(trust.empty());
  EXPECT_EQ(live.Login("alice", "pw", {"X-Trust-Token: " + trust}).status, 200);
  EXPECT_EQ(live.Login("bob", "pw", {"X-Trust-Token: " + trust}).status, 428);
  // alice removed and made anew under the same name: the old device is not trusted.
  ASSERT_TRUE(cfg::DeleteAdmin(live.Store(), "alice"));
  // The new record has the same name and password but another id, and the id is part of what the
  // signature covers.
  std::string again = enrol("alice");
  EXPECT_EQ(live.Login("alice", "pw", {"X-Trust-Token: " + trust}).status, 428);
  // A password change ends the trust of every device.
  std::string otp2 = "X-OTP: " + TOTPCode(again, std::time(nullptr)).value();
  std::string trust2 = BodyJSON(live.Login("alice", "pw", {otp2, "X-Trust-Device: true"}))["trustToken"];
  auto a = cfg::GetAdmin(live.Store(), "alice").value();
  // Even setting the same password raises the sequence, and that ends the trust. SetPassword takes
  // the short "pw" that the password rule would refuse.
  ASSERT_TRUE(a.SetPassword("pw"));
  ASSERT_TRUE(cfg::SaveAdmin(live.Store(), a));
  EXPECT_EQ(live.Login("alice", "pw", {"X-Trust-Token: " + trust2}).status, 428);
}

// Checks which address the server believes when requests come through a proxy, both for the allow
// list and for the address in a login token.
TEST(Auth, ForwardedForSpoofingIsRefused) {
  LiveServer live([](cfg::SrvConfig& c) {
    // The test client connects from loopback, so that address has to be trusted for its
    // X-Forwarded-For header to count.
    c.TrustedProxies = {"127.0.0.1"};
    c.GeneralAllowList = {"203.0.113.0/24"};
  });
  ASSERT_TRUE(live.Started());
  live.AddAdmin("ops", "pw");
  auto xff = [](std::string v) { return "X-Forwarded-For: " + v; };
  EXPECT_EQ(live.Get("/init", {xff("203.0.113.9")}).status, 200);
  // The client wrote the allowed address itself; the proxy appended the one it saw.
  EXPECT_EQ(live.Get("/init", {xff("203.0.113.9, 192.0.2.1")}).status, 403);
  // Without the header the client is loopback itself, which is outside the allowed block.
  EXPECT_EQ(live.Get("/init").status, 403);
  std::string token = live.SignIn("ops", "pw", {xff("203.0.113.9")});
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(token), xff("203.0.113.9")}).status, 200);
  // The second address is inside the allowed block, so this is not the 403 of the allow list: the
  // token was issued to the first address and fails with 401.
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(token), xff("203.0.113.10")}).status, 401);
}

// Covers creating, reading, changing and deleting administrators, and what each change does to
// sessions that are open at the time.
TEST(Auth, Administrators) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string t = live.AdminToken("admin", "pw");
  auto adm = [&](std::string method, std::string path, std::string body = {}) {
    return live.Send(std::move(method), "/v1/adm" + path, {LiveServer::Bearer(t)}, std::move(body));
  };
  Reply made =
      adm("POST", "/administrators", R"({"username":"  Ops ","email":"o@x","password":"velvet-harbor-19"})");
  EXPECT_EQ(made.status, 201);
  nakku::Json view = BodyJSON(made)["data"];
  EXPECT_EQ(view["username"], "ops");
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  // An exact list in order, so a field added to the reply by mistake, such as the password hash,
  // fails the test.
  EXPECT_EQ(keys, (std::vector<std::string>{"_id", "username", "email", "totpEnabled", "forcePasswordReset",
                                            "seq", "createdAt"}));
  struct Case {
    std::string method, path, body;
    int status;
    std::string message;
  } cases[] = {
      {"POST", "/administrators", R"({"username":"x","password":"  "})", 400, "password cannot be empty"},
      {"POST", "/administrators", R"({"username":" ","password":"orchid lantern 42"})", 400,
       "username cannot be empty"},
      {"POST", "/administrators", R"({"username":"new","password":"pw"})", 400,
       "password must be at least 8 characters"},
      {"POST", "/administrators", R"({"username":"new","password":"qwerty123"})", 400,
       "password is too common; choose another"},
      {"PUT", "/administrators/ops", R"({"password":"short"})", 400,
       "password must be at least 8 characters"},
      {"POST", "/administrators", R"({"username":"OPS","password":"orchid lantern 42"})", 409,
       "an administrator with that user name already exists"},
      {"GET", "/administrators/nobody", "", 404, "not found"},
      {"PUT", "/administrators/nobody", "{}", 404, "not found"},
      {"DELETE", "/administrators/nobody", "", 404, "not found"},
  };
  // Each row must be refused. The count of two administrators further down shows that none of the
  // refused names was stored.
  for (const auto& tc : cases) {
    Reply r = adm(tc.method, tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.method << " " << tc.path << " " << tc.body;
    EXPECT_EQ(r.body, Envelope("error", tc.message)) << tc.method << " " << tc.path;
  }
  EXPECT_EQ(BodyJSON(adm("GET", "/administrators/OPS"))["data"]["email"], "o@x");
  // The empty object clears the email but leaves the password alone, as the next sign-in shows.
  EXPECT_EQ(BodyJSON(adm("PUT", "/administrators/ops", "{}"))["data"]["email"], "");
  EXPECT_EQ(live.Login("ops", "velvet-harbor-19").status, 200);  // a blank password keeps the old one
  std::string ops = live.SignIn("ops", "velvet-harbor-19");
  EXPECT_EQ(adm("PUT", "/administrators/ops", R"({"password":"quiet-maple-road"})").status, 200);
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(ops)}).status, 401);  // its logins ended

  Reply list = adm("GET", "/administrators");
  // The two are "admin" and "ops".
  EXPECT_EQ(BodyJSON(list)["data"].size(), 2u);
  EXPECT_EQ(list.body.find("passwordHash"), std::string::npos);
  EXPECT_EQ(list.body.find("totpSecret"), std::string::npos);
  EXPECT_EQ(list.body.find("totpPending"), std::string::npos);

  std::string ops_token = live.SignIn("ops", "quiet-maple-road");
  // An administrator may delete the own account while another one remains.
  EXPECT_EQ(live.Send("DELETE", "/v1/adm/administrators/ops", {LiveServer::Bearer(ops_token)}).status, 204);
  // The token itself is still good, so the refusal comes from the missing record and has the form
  // of a handler's reply.
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(ops_token)}).body,
            Envelope("error", "session no longer valid"));
  Reply last = adm("DELETE", "/administrators/admin");
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.body, Envelope("error", "the last administrator cannot be deleted"));
  // The refused deletion changed nothing: the last administrator is still signed in.
  EXPECT_EQ(live.Get("/v1/adm/me", {LiveServer::Bearer(t)}).status, 200);
}

// Covers keys made by the server and keys chosen by the client, the checks on both, and the
// masking of keys in the log.
TEST(Auth, APIKeys) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string t = live.AdminToken();
  auto adm = [&](std::string method, std::string path, std::string body = {}) {
    return live.Send(std::move(method), "/v1/adm" + path, {LiveServer::Bearer(t)}, std::move(body));
  };
  // An empty object gets a generated key of 64 hex digits. It starts out disabled and with an
  // empty address list, so it must be switched on before use.
  Reply made = adm("POST", "/apikeys", "{}");
  EXPECT_EQ(made.status, 201);
  nakku::Json k = BodyJSON(made)["data"];
  std::string key = k["_id"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
  EXPECT_EQ(k["enabled"], false);
  EXPECT_EQ(k["ipAllowList"], nakku::Json::array());

  // 40 characters, above the minimum of 32 for a key chosen by the client.
  std::string own(40, 'k');
  EXPECT_EQ(adm("POST", "/apikeys", R"({"_id":")" + own + R"(","enabled":true})").status, 201);
  EXPECT_EQ(BodyJSON(adm("GET", "/apikeys/" + own))["data"]["enabled"], true);
  Reply short_key = adm("POST", "/apikeys", R"({"_id":"short"})");
  EXPECT_EQ(short_key.status, 400);
  EXPECT_EQ(short_key.body, Envelope("error", "API key must be at least 32 characters long"));
  // The length rule holds for a key named in the path as well, not just for "_id" in a body.
  EXPECT_EQ(adm("PUT", "/apikeys/short", "{}").status, 400);

  std::string fresh(48, 'n');
  // PUT creates a key that does not exist yet. The path decides its id and the "_id" in the body
  // is ignored; the description is trimmed.
  Reply put =
      adm("PUT", "/apikeys/" + fresh, R"({"_id":"ignored-ignored-ignored-ignored-x","description":" d "})");
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(BodyJSON(put)["data"]["_id"], fresh);
  EXPECT_EQ(BodyJSON(put)["data"]["description"], "d");
  EXPECT_EQ(adm("GET", "/apikeys/" + std::string(40, 'z')).body, Envelope("error", "not found"));
  // The generated key, the chosen one and the one made by PUT; the refused short key is not among
  // them.
  EXPECT_EQ(BodyJSON(adm("GET", "/apikeys"))["data"].size(), 3u);
  EXPECT_EQ(adm("DELETE", "/apikeys/" + fresh).status, 204);
  EXPECT_EQ(adm("DELETE", "/apikeys/" + fresh).status, 204);  // gone already

  // An ipAllowList entry that is no address or block would match nobody: refused, nothing stored.
  for (const char* entry : {"10.1.2.*", "127.0.0.1/33", "127.0.0.l", ""}) {
    // A good address stands before the bad entry, so the test shows that one bad entry refuses the
    // whole list.
    std::string list = nakku::Json::array({"192.0.2.7", entry}).dump();
    Reply bad = adm("POST", "/apikeys", R"({"_id":")" + std::string(36, 'b') + R"(","ipAllowList":)" + list + "}");
    EXPECT_EQ(bad.status, 400) << entry;
    // The entry is quoted as JSON, so even the empty one is visible in the message, as "".
    EXPECT_EQ(BodyJSON(bad)["message"], "ipAllowList: " + nakku::Json(entry).dump() +
                                            " is neither an IP address nor a CIDR block (such as 192.0.2.7 or "
                                            "10.0.0.0/8)");
    EXPECT_EQ(adm("PUT", "/apikeys/" + own, R"({"ipAllowList":)" + list + "}").status, 400) << entry;
  }
  // The refused POST stored no key, and the line below shows that the refused PUT left the list as
  // it was.
  EXPECT_EQ(adm("GET", "/apikeys/" + std::string(36, 'b')).status, 404);
  EXPECT_EQ(BodyJSON(adm("GET", "/apikeys/" + own))["data"]["ipAllowList"], nakku::Json::array());
  // The list takes a single IPv4 address and an IPv6 block side by side.
  Reply blocks = adm("PUT", "/apikeys/" + own, R"({"enabled":true,"ipAllowList":["127.0.0.1","::1/128"]})");
  EXPECT_EQ(blocks.status, 200) << blocks.body;

  // Keys never reach the request log, neither in paths nor in the X-API-Key header.
  live.Get("/v1/adm/apikeys/" + key, {LiveServer::Bearer(t), "X-API-Key: " + own});
  // The outcome of this request does not matter; it is sent so that a key in the header of another
  // route passes through the log.
  live.Send("POST", "/v1/jobs", {"X-API-Key: " + own}, "{}");
  bool masked = false;
  for (const auto& line : live.LogLines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find(own), std::string::npos) << line;
    // At least one masked line must be found. Without this the checks above would also pass if the
    // request had not been logged at all.
    masked = masked || line.find("\"path\":\"/v1/adm/apikeys/***\"") != std::string::npos;
  }
  EXPECT_TRUE(masked);
}

}  // namespace
}  // namespace movrit::server
