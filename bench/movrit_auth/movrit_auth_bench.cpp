// The price of signing in and of being signed in, each beside its peer from the same run:
// - authenticated GETs per second through the whole chain (request log, recovery, metrics,
//   browser checks, allow-list, login-token check, administrator gate, handler) under wrk on
//   loopback at 64 connections, beside the same server's public GET "/init", which reads the
//   same administrator records without a token;
// - one sign-in over HTTP (GET /login with a password) beside one bare bcrypt hash of cost 10
//   through libcrypt: a sign-in should cost little more than its hash.
// Each row is Repetitions() alternating pairs (bench/common/rows.h).
//
//   bench/movrit_auth/run.sh              (installs wrk when missing, builds, runs)
//   MOVRIT_BENCH_SECONDS=20 ...           (length of each wrk run; default 10, 1 when quick)
#include <crypt.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "base/base64.h"
#include "bench/common/served_movrit.h"
#include "bench/common/wrk.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cmd/serve.h"
#include "movrit/server/server.h"
#include "base/testing/http_client.h"
#include "nakku/json.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace webtest = movrit::server::web::testing;

namespace {

// Milliseconds per call of fn, over n calls.
template <class Fn>
double MillisEach(int n, Fn fn) {
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / n;
}

double BareBcryptMillis(int n) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting) == nullptr) return 0;
  auto data = std::make_unique<crypt_data>();
  return MillisEach(n, [&] { (void)crypt_rn("bench password", setting, data.get(), sizeof(crypt_data)); });
}

}  // namespace

int main() {
  auto wrk = bench::FindProgram("wrk");
  if (!wrk) {
    std::cerr << "wrk is needed: run bench/movrit_auth/run.sh, which installs it\n";
    return 1;
  }
  const int seconds = bench::WrkSeconds(10);
  auto served = bench::ServedMovrit::Start();
  if (!served) return 1;
  const std::string base = served->BaseURL();
  const std::string token = served->InitAndSignIn();
  if (token.empty()) return 1;
  const std::string bearer = "Authorization: Bearer " + token;
  auto login = [&] { return webtest::Get(base + "/login", {bench::ServedMovrit::BasicAuthorization()}); };

  std::cout << fmt::format("wrk -t4 -c64 -d{}s on loopback\n", seconds);
  bench::SetSize(fmt::format("wrk -t4 -c64 for {} s", seconds));
  bench::Wrk(*wrk, base + "/v1/adm/me", 2, bearer);  // warm-up
  bench::WrkSeries ours, peer;
  long refused = 0;
  for (int round = 0; round < bench::Repetitions(); ++round) {
    const bench::WrkFigures o = bench::Wrk(*wrk, base + "/v1/adm/me", seconds, bearer);
    refused += o.non2xx;
    ours.Add(o);
    peer.Add(bench::Wrk(*wrk, base + "/init", seconds));
  }
  if (refused > 0) std::cout << fmt::format("GET /v1/adm/me: {} refused!\n", refused);
  (void)bench::Report({"GET /v1/adm/me with a login token", "req/s", "GET /init", {}}, ours.rps, peer.rps);
  (void)bench::Report({"GET /v1/adm/me with a login token p99", "ms", "GET /init", {}}, ours.p99_ms,
                      peer.p99_ms);

  const int n = bench::Sized(40, 10);
  bench::SetSize(fmt::format("{} sign-ins a round", n));
  (void)BareBcryptMillis(3);
  (void)bench::Pairs(
      {"one sign-in (GET /login, password)", "ms", "bcrypt cost 10", {}},
      [&] { return MillisEach(n, [&] { (void)login(); }); }, [&] { return BareBcryptMillis(n); });

  return 0;
}
