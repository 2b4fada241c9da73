// One movrit service for the web server benchmarks, set up as movrit serve runs it: a temporary
// data folder (ProgramData), the configuration store on a free loopback port, the service's own
// rotating logger (every request logged to its file) and the server started. The destructor
// stops the server, closes the log and the store, and removes the folder.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "movrit/cfg/cfg.h"
#include "movrit/cmd/serve.h"
#include "movrit/server/server.h"
#include "base/testing/http_client.h"
#include "nakku/json.h"

namespace bench {

class ServedMovrit {
 public:
  // prepare runs on the configuration store before the server starts (API keys, scripts); its
  // false, like any failed step, is printed and gives no service.
  static std::unique_ptr<ServedMovrit> Start(const std::function<bool(movrit::cfg::Store&)>& prepare = {}) {
    std::unique_ptr<ServedMovrit> s(new ServedMovrit);
    return s->Configure(prepare) && s->Serve() ? std::move(s) : nullptr;
  }
  ~ServedMovrit() {
    if (server_) (void)server_->HandleStop();
    server_.reset();
    if (log_) log_->Close();
  }
  ServedMovrit(const ServedMovrit&) = delete;
  ServedMovrit& operator=(const ServedMovrit&) = delete;

  std::filesystem::path dir() const { return dir_.path(); }
  uint16_t port() const { return port_; }
  std::string BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }
  movrit::server::server& server() { return *server_; }
  const scribbet::LoggerPtr& log() const { return log_; }
  // The Basic credentials of the administrator InitAndSignIn sets up.
  static std::string BasicAuthorization() {
    return "Authorization: Basic " + base::Base64StdEncode(std::string_view("bench:quiet harbor lantern 58"));
  }

  // Sets up the first administrator ("bench") and signs in with its password: the login token,
  // or empty (printed) when a step fails.
  std::string InitAndSignIn() {
    namespace webtest = movrit::server::web::testing;
    auto init = webtest::Do({"POST",
                             BaseURL() + "/init",
                             {"Content-Type: application/json"},
                             R"({"username":"bench","password":"quiet harbor lantern 58"})"});
    auto login = webtest::Get(BaseURL() + "/login", {BasicAuthorization()});
    auto token = nakku::DecodeJSON(login.body);
    if (init.status != 201 || login.status != 200 || !token || !token->contains("token")) {
      std::cerr << "setup failed: " << init.status << " " << init.body << " " << login.status << " " << login.body
                << init.error << login.error << "\n";
      return {};
    }
    return (*token)["token"].get<std::string>();
  }

 private:
  ServedMovrit() = default;

  bool Configure(const std::function<bool(movrit::cfg::Store&)>& prepare) {
    setenv("ProgramData", (dir() / "data").c_str(), 1);
    port_ = movrit::server::web::testing::FreePort();
    auto store = movrit::cfg::Store::Open(scribbet::NewDiscard());
    if (!store) return Failed(store.error().message());
    auto conf = movrit::cfg::GetAtomicConfig(**store);
    conf.Port = port_;
    const bool saved = movrit::cfg::SaveConfig(**store, conf).has_value();
    const bool prepared = saved && (!prepare || prepare(**store));
    store->reset();
    return prepared || Failed(saved ? "preparing the store failed" : "saving the configuration failed");
  }

  bool Serve() {
    auto log = movrit::cmd::ServeLogger((dir() / "log").string());
    if (!log) return Failed(log.error().message());
    log_ = *log;
    server_ = std::make_unique<movrit::server::server>(log_);
    if (auto st = server_->Serve(); !st) return Failed(st.error().message());
    return true;
  }

  static bool Failed(const std::string& why) {
    std::cerr << why << "\n";
    return false;
  }

  base::testing::TempDir dir_;
  uint16_t port_ = 0;
  scribbet::LoggerPtr log_;
  std::unique_ptr<movrit::server::server> server_;
};

}  // namespace bench
