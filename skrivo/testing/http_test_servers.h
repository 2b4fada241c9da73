// Real HTTP servers for tests and benchmarks, on loopback with their own folder and settings:
// nginx (plain and TLS with a generated self-signed certificate, also listening on 127.0.0.2
// as "another host") and tinyproxy. Start fails when the program is missing.
#pragma once

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/testing/processes.h"
#include "kavel/localfs/test_util.h"

namespace skrivo::testing {

inline bool ProgramExists(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

// nginx with these locations (on every address it listens on):
//   /echo       proxies to /sink, so the request body is read; the reply body lists method,
//               credentials, content type, user agent, accept, via, host and X-Test, and the
//               header X-Body carries the request body
//   /json       {"a":1} as application/json
//   /status/404 404; /status/799 799
//   /cookie     two Set-Cookie headers
//   /redir-other  302 to /echo on 127.0.0.2; /redir-same  302 to /echo; /redir307-other and
//               /redir307-same the same with 307;
//   /loop       redirects to itself forever
//   /chunked/   files served without a length (transfer-coded)
//   /dav/       PUT and DELETE store and remove files under www/dav
//   anything else: files under www
class NginxServer {
 public:
  static base::Result<std::unique_ptr<NginxServer>> Start() {
    if (!ProgramExists("/usr/sbin/nginx"))
      return base::Fail(base::Error("nginx is not installed (deps/packages.txt)"));
    auto s = std::unique_ptr<NginxServer>(new NginxServer());
    std::filesystem::create_directories(s->www() + "/dav");
    std::filesystem::create_directories(s->www() + "/chunked");
    RETURN_IF_ERROR(s->MakeCertificate());
    // A port found free can be taken by a parallel test before nginx binds it, and then the
    // other test's server answers on it; start again on new ports until nginx itself holds them.
    base::Status started = base::Ok();
    for (int attempt = 0; attempt < 5; ++attempt) {
      started = s->Launch();
      if (started) return s;
      s->child_.reset();
    }
    return base::Fail(started.error());
  }

  std::string www() const { return dir_.path() + "/www"; }

 private:
  // nginx writes its pid file only once its sockets are bound.
  base::Status Launch() {
    ASSIGN_OR_RETURN(http_port, base::testing::FreeLoopbackPort());
    ASSIGN_OR_RETURN(https_port, base::testing::FreeLoopbackPort());
    std::string pid_file = dir_.path() + "/nginx.pid";
    std::filesystem::remove(pid_file);
    WriteConfig();
    ASSIGN_OR_RETURN(child_, base::testing::ServerProcess::Start(
                                 {"/usr/sbin/nginx", "-p", dir_.path(), "-c", dir_.path() + "/nginx.conf",
                                  "-e", dir_.path() + "/error.log"},
                                 dir_.path() + "/nginx.out"));
    for (int i = 0; i < 200 && !std::filesystem::exists(pid_file); ++i) {
      if (!child_->Running()) return base::Fail(base::Error("nginx exited at start"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!std::filesystem::exists(pid_file)) return base::Fail(base::Error("nginx did not start"));
    RETURN_IF_ERROR(child_->WaitListening(http_port, 5000, "nginx"));
    return child_->WaitListening(https_port, 5000, "nginx");
  }

 public:
  std::string http() const { return fmt::format("http://127.0.0.1:{}", http_port); }
  std::string https() const { return fmt::format("https://127.0.0.1:{}", https_port); }
  std::string other_host() const { return fmt::format("http://127.0.0.2:{}", http_port); }

  int http_port = 0;
  int https_port = 0;

 private:
  NginxServer() = default;

  base::Status MakeCertificate() {
    const std::string cmd = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
        "subjectAltName=IP:127.0.0.1 "
        "-keyout {0}/key.pem -out {0}/cert.pem >/dev/null 2>&1",
        dir_.path());
    if (std::system(cmd.c_str()) != 0) return base::Fail(base::Error("openssl could not make a certificate"));
    return base::Ok();
  }

  void WriteConfig() {
    const std::string& d = dir_.path();
    std::ofstream(d + "/nginx.conf") << fmt::format(R"(
daemon off;
master_process off;
worker_processes 1;
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  client_max_body_size 0;
  client_body_buffer_size 4m;
  default_type application/octet-stream;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{http};
    listen 127.0.0.2:{http};
    listen 127.0.0.1:{https} ssl;
    ssl_certificate {d}/cert.pem;
    ssl_certificate_key {d}/key.pem;
    root {d}/www;
    location = /echo {{
      proxy_pass http://127.0.0.1:{http}/sink;
      proxy_set_header Host $http_host;
      add_header X-Body $request_body always;
    }}
    location = /sink {{
      default_type text/plain;
      return 200 "method=$request_method\nauth=$http_authorization\nctype=$content_type\nua=$http_user_agent\naccept=$http_accept\nvia=$http_via\nhost=$host\nx=$http_x_test\n";
    }}
    location = /json {{ default_type application/json; return 200 '{{"a":1}}'; }}
    location = /status/404 {{ default_type text/plain; return 404 "missing"; }}
    location = /status/799 {{ return 799; }}
    location = /cookie {{
      add_header Set-Cookie "a=1; Path=/; HttpOnly";
      add_header Set-Cookie "b=\"q v\"; Max-Age=0; SameSite=Lax; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Odd";
      default_type text/plain;
      return 200 "ok";
    }}
    location = /redir-other {{ return 302 http://127.0.0.2:{http}/echo; }}
    location = /redir-same {{ return 302 /echo; }}
    location = /redir307-other {{ return 307 http://127.0.0.2:{http}/echo; }}
    location = /redir307-same {{ return 307 /echo; }}
    location = /loop {{ return 302 /loop; }}
    location /chunked/ {{ sub_filter 'x' 'y'; sub_filter_once off; sub_filter_types *; }}
    location /dav/ {{ dav_methods PUT DELETE; create_full_put_path on; }}
  }}
}}
)",
                                                    fmt::arg("d", d), fmt::arg("http", http_port),
                                                    fmt::arg("https", https_port));
  }

  kavel::localfs::testing::TempDir dir_;
  std::unique_ptr<base::testing::ServerProcess> child_;
};

// tinyproxy on a free loopback port; it adds a Via header to what it forwards.
class TinyproxyServer {
 public:
  static base::Result<std::unique_ptr<TinyproxyServer>> Start() {
    if (!ProgramExists("/usr/bin/tinyproxy"))
      return base::Fail(base::Error("tinyproxy is not installed (deps/packages.txt)"));
    auto s = std::unique_ptr<TinyproxyServer>(new TinyproxyServer());
    ASSIGN_OR_RETURN(s->port, base::testing::FreeLoopbackPort());
    const std::string conf = s->dir_.path() + "/tinyproxy.conf";
    std::ofstream(conf) << fmt::format(
        "User nobody\nGroup nogroup\nPort {}\nListen 127.0.0.1\nTimeout 30\nMaxClients 50\nAllow 127.0.0.1\n"
        "LogLevel Error\nLogFile \"{}/tinyproxy.log\"\n",
        s->port, s->dir_.path());
    ::chmod(s->dir_.path().c_str(), 0777);
    ASSIGN_OR_RETURN(s->child_, base::testing::ServerProcess::Start({"/usr/bin/tinyproxy", "-d", "-c", conf},
                                                                    s->dir_.path() + "/tinyproxy.out"));
    RETURN_IF_ERROR(s->child_->WaitListening(s->port, 5000, "tinyproxy"));
    return s;
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}", port); }
  int port = 0;

 private:
  TinyproxyServer() = default;
  kavel::localfs::testing::TempDir dir_;
  std::unique_ptr<base::testing::ServerProcess> child_;
};

}  // namespace skrivo::testing
