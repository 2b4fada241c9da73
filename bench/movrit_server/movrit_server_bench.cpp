// Requests per second and p99 latency of the web server under wrk on loopback (64
// connections): the embedded console's start page and its largest script, asked for as a
// browser asks ("Accept-Encoding: gzip, deflate, br"), beside nginx serving the same files with
// their gzip copies (gzip_static), and a JSON route through the administration group's checks. Repetitions() alternating
// pairs (bench/common/rows.h); targets beside nginx: 0.9 of its requests per second, p99 at most
// 1.5 times its p99.
//
//   bench/movrit_server/run.sh            (installs nginx and wrk when missing, builds, runs)
//   MOVRIT_BENCH_SECONDS=20 ...           (length of each wrk run; default 10, 1 when quick)
//   MOVRIT_BENCH_ROWS=script ...          (only the rows whose names hold one of the parts listed)
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/processes.h"
#include "bench/common/served_movrit.h"
#include "bench/common/wrk.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cmd/serve.h"
#include "movrit/server/server.h"
#include "movrit/service/service.h"
#include "ui/ui.h"

namespace fs = std::filesystem;

namespace {

bool WaitForPort(int port) {
  for (int i = 0; i < 200; ++i) {
    if (base::testing::LoopbackPortOpen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// nginx in the foreground with the Debian package's defaults that matter here: as many
// workers as processors, sendfile, access log on; the gzip copy of a file is sent to clients
// that take gzip (gzip_static), as the console's build leaves one beside its larger files.
pid_t StartNginx(const std::string& nginx, const fs::path& dir, uint16_t port) {
  fs::create_directories(dir / "www");
  std::ofstream(dir / "nginx.conf") << fmt::format(
      "daemon off;\nworker_processes auto;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
      "events {{ worker_connections 1024; }}\n"
      "http {{\n  types {{ image/svg+xml svg; text/html html; text/javascript js; }}\n"
      "  default_type application/octet-stream;\n"
      "  access_log {0}/access.log;\n  sendfile on;\n  tcp_nopush on;\n  keepalive_requests 1000000;\n"
      "  gzip_static on;\n  gzip_vary on;\n"
      "  client_body_temp_path {0}/body;\n  proxy_temp_path {0}/proxy;\n  fastcgi_temp_path {0}/fastcgi;\n"
      "  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
      "  server {{ listen 127.0.0.1:{1}; root {0}/www; }}\n}}\n",
      dir.string(), port);
  pid_t pid = fork();
  if (pid == 0) {
    execl(nginx.c_str(), nginx.c_str(), "-c", (dir / "nginx.conf").c_str(), "-p", dir.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

}  // namespace

int main() {
  auto wrk = bench::FindProgram("wrk");
  auto nginx = bench::FindProgram("nginx");
  if (!wrk || !nginx) {
    std::cerr << "wrk and nginx are needed: run bench/movrit_server/run.sh, which installs them\n";
    return 1;
  }
  const int seconds = bench::WrkSeconds(10);
  auto served = bench::ServedMovrit::Start();
  if (!served) return 1;
  const fs::path dir = served->dir();
  const uint16_t our_port = served->port();

  // The embedded console written out for nginx as the same bytes, gzip copies included; the
  // largest script is the one a first visit waits for.
  const fs::path www = dir / "nginx" / "www";
  std::string script;
  size_t script_size = 0, script_gz = 0;
  for (const auto& f : ui::Files()) {
    fs::create_directories((www / f.name).parent_path());
    std::ofstream(www / f.name, std::ios::binary) << f.data;
    if (f.name.ends_with(".js") && f.data.size() > script_size) {
      script = std::string(f.name);
      script_size = f.data.size();
    }
  }
  for (const auto& f : ui::Files()) {
    if (f.name == script + ".gz") script_gz = f.data.size();
  }
  auto free_port = base::testing::FreeLoopbackPort();
  if (!free_port) return 1;
  const uint16_t nginx_port = static_cast<uint16_t>(*free_port);
  pid_t nginx_pid = StartNginx(*nginx, dir / "nginx", nginx_port);
  if (!WaitForPort(nginx_port) || !WaitForPort(our_port)) {
    std::cerr << "a server did not come up\n";
    return 1;
  }

  const std::string browser = "Accept-Encoding: gzip, deflate, br";
  std::cout << fmt::format("wrk -t4 -c64 -d{}s on loopback; {} ({} bytes, gzip {} bytes)\n", seconds, script,
                           script_size, script_gz);
  bench::SetSize(fmt::format("wrk -t4 -c64 for {} s", seconds));
  struct Asset {
    std::string what, path;
  };
  const Asset rows[] = {{"console start page", "/"}, {"console largest script (gzip)", "/" + script}};
  for (const Asset& row : rows) {
    if (!bench::RowWanted(row.what)) continue;
    const std::string ours_url = fmt::format("http://127.0.0.1:{}{}", our_port, row.path);
    const std::string peer_url = fmt::format("http://127.0.0.1:{}{}", nginx_port, row.path);
    bench::Wrk(*wrk, ours_url, 2, browser);  // warm-up
    bench::Wrk(*wrk, peer_url, 2, browser);
    bench::WrkSeries ours, peer;
    for (int round = 0; round < bench::Repetitions(); ++round) {
      ours.Add(bench::Wrk(*wrk, ours_url, seconds, browser));
      peer.Add(bench::Wrk(*wrk, peer_url, seconds, browser));
    }
    (void)bench::Report({row.what, "req/s", "nginx", bench::AtLeast(0.9)}, ours.rps, peer.rps);
    (void)bench::Report({row.what + " p99", "ms", "nginx", bench::AtMost(1.5)}, ours.p99_ms, peer.p99_ms);
  }
  bench::WrkSeries json;
  long non2xx = 0;
  const bool json_wanted = bench::RowWanted("JSON route /v1/adm/info (checks)");
  for (int round = 0; json_wanted && round < bench::Repetitions(); ++round) {
    const bench::WrkFigures f =
        bench::Wrk(*wrk, fmt::format("http://127.0.0.1:{}/v1/adm/info", our_port), seconds,
                   "Authorization: Bearer eyJhbGciOiJIUzUxMiJ9.e30.c2lnbmF0dXJl");
    json.Add(f);
    non2xx += f.non2xx;
  }
  if (json_wanted) {
    (void)bench::Report({"JSON route /v1/adm/info (checks)", "req/s", "", {}}, json.rps);
    (void)bench::Report({"JSON route /v1/adm/info (checks) p99", "ms", "", {}}, json.p99_ms);
  }
  if (non2xx > 0) {
    std::cout << "  (a token that does not verify, answered 401: this measures the allow-list and token\n"
                 "   checks, the JSON error reply and the request log; bench/movrit_auth signs in)\n";
  }

  kill(nginx_pid, SIGQUIT);
  waitpid(nginx_pid, nullptr, 0);
  return 0;
}
