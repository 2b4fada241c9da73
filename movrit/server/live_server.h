// Tests of the REST API against a real server: LiveServer starts the movrit server on a free
// loopback port with its own temporary ProgramData, and signs administrators in over HTTP.
//
//   testing::LiveServer live;                    // or LiveServer([](cfg::SrvConfig& c) {...})
//   std::string token = live.AdminToken();       // an administrator "admin", signed in
//   auto r = live.Get("/v1/adm/me", {live.Bearer(token)});
//   std::string key = live.AddAPIKey();          // an enabled key for "X-API-Key"
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "movrit/cfg/srv_config.h"
#include "movrit/cfg/test_util.h"
#include "movrit/server/server.h"
#include "base/testing/http_client.h"
#include "nakku/json.h"
#include "scribbet/test_util.h"

namespace movrit::server::testing {

using web::testing::Reply;

class LiveServer {
 public:
  // Stores the settings (the free port, then change) and starts the server; a failed start is
  // a test failure (check Started()).
  explicit LiveServer(std::function<void(cfg::SrvConfig&)> change = {});
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;

  bool Started() const { return srv_ != nullptr; }
  // Stops and starts the server again on the same store (revocations and records stay).
  void Restart();
  server& Server() { return *srv_; }
  // The running server's configuration store.
  cfg::Store& Store() { return srv_->store(); }
  uint16_t Port() const { return port_; }
  const std::string& ConfigFolder() const { return folder_; }
  std::string Url(std::string_view path) const;

  Reply Get(std::string_view path, std::vector<std::string> headers = {}) const;
  // A request with a JSON body (Content-Type application/json when body is not empty and
  // headers give none).
  Reply Send(std::string method, std::string_view path, std::vector<std::string> headers = {},
             std::string body = {}) const;

  // An administrator made directly in the store.
  void AddAdmin(const std::string& username, const std::string& password);
  // GET /login with Basic credentials (plus extra headers); the reply as it came.
  Reply Login(const std::string& username, const std::string& password,
              std::vector<std::string> headers = {}) const;
  // The login token of a successful sign-in; a test failure and "" otherwise.
  std::string SignIn(const std::string& username, const std::string& password,
                     std::vector<std::string> headers = {}) const;
  // Makes the administrator (when missing) and signs in.
  std::string AdminToken(const std::string& username = "admin", const std::string& password = "admin-pass-1");
  static std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token; }
  // An enabled API key made directly in the store, with its client-address list.
  std::string AddAPIKey(std::vector<std::string> ip_allow_list = {});

  // The service log's lines so far.
  std::vector<std::string> LogLines() const;

 private:
  [[nodiscard]] base::Status TryStart();
  void Start();

  cfg::testing::TempProgramData data_;
  // Its own configuration folder, taken once: several servers can live in one test.
  std::string folder_ = cfg::GetConfigFolder();
  uint16_t port_ = 0;
  std::shared_ptr<scribbet::testutil::CaptureWriter> capture_;
  scribbet::LoggerPtr logger_;
  std::unique_ptr<server> srv_;
};

// The JSON of a reply body; null when it is not JSON.
nakku::Json BodyJSON(const Reply& r);

}  // namespace movrit::server::testing
