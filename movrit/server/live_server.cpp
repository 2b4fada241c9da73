#include "movrit/server/live_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/base64.h"
#include "base/json_value.h"
#include "movrit/cfg/cfg.h"
#include "nakku/utf8.h"

namespace movrit::server::testing {

namespace {

// With MOVRIT_REST_ANSWERS naming a file, every answer the tests receive is appended to it as
// one JSON line {"method", "path", "status", "contentType", "body"}, for the documentation
// check that validates each against docs/openapi.yaml. One write a line, so the tests of
// several processes may share the file.
Reply Recorded(std::string_view method, std::string_view path, Reply r) {
  // Recording is off when the variable is unset or empty, and an answer with status 0 is not
  // recorded. The reply is handed back unchanged in every case.
  const char* file = std::getenv("MOVRIT_REST_ANSWERS");
  if (file == nullptr || *file == '\0' || r.status == 0) return r;
  auto ct = r.headers.find("content-type");
  // The ordered type keeps the keys in the order written here. The path loses its query, so
  // "/v1/x?page=2" is recorded as "/v1/x".
  nlohmann::ordered_json j{{"method", method},
                           {"path", path.substr(0, path.find('?'))},
                           {"status", r.status},
                           {"contentType", ct == r.headers.end() ? "" : ct->second},
                           {"body", r.body}};
  std::string line;
  if (!base::AppendJSONValue(line, j)) return r;
  line.push_back('\n');
  // Append mode puts each write at the current end of the file, so lines from several processes do
  // not overwrite one another.
  int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot record the answer in " << file;
    return r;
  }
  // A short write counts as a failure, because it leaves a partial line in the shared file.
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
    ADD_FAILURE() << "cannot record the answer in " << file;
  ::close(fd);
  return r;
}

}  // namespace

LiveServer::LiveServer(std::function<void(cfg::SrvConfig&)> change) {
  // A port that was free a moment ago can be taken by another test's socket before the service
  // binds it (on a busy machine, often enough to fail a run): then it starts on another one.
  for (int attempt = 1;; ++attempt) {
    port_ = web::testing::FreePort();
    auto store = cfg::Store::Open(folder_, scribbet::NewDiscard());
    if (!store) {
      ADD_FAILURE() << store.error().message();
      return;
    }
    cfg::SrvConfig c = cfg::GetAtomicConfig(**store);
    c.Port = port_;
    // The callback runs once per attempt, on the configuration saved by the attempt before, so it
    // must bear repeating. It should leave Port alone: Url builds addresses from port_, not from
    // the saved value.
    if (change) change(c);
    auto saved = cfg::SaveConfig(**store, c);
    // This handle on the store is given up before the service starts on the same folder.
    store->reset();
    if (!saved) {
      ADD_FAILURE() << saved.error().message();
      return;
    }
    base::Status started = TryStart();
    if (started) return;
    // Only a port in use is worth another try, and at most five are made; a different error fails
    // at once.
    if (attempt == 5 || started.error().message().find("already in use") == std::string::npos) {
      ADD_FAILURE() << "server did not start: " << started.error().message();
      return;
    }
  }
}

// srv_ is null when the start failed, and there is then nothing to stop.
LiveServer::~LiveServer() {
  if (srv_) (void)srv_->HandleStop();
  srv_.reset();
}

// Each start gets a new capture and logger, so after a restart LogLines holds the new run's lines
// only. They are set before Serve, which keeps the log of a failed start readable; srv_ is set
// only once Serve has succeeded.
base::Status LiveServer::TryStart() {
  capture_ = std::make_shared<scribbet::testutil::CaptureWriter>();
  auto log = scribbet::New("test",
                           {scribbet::OptDestination(scribbet::DstCustomWriterRaw),
                            scribbet::OptSeverity(scribbet::SeverityTrace), scribbet::OptIOWriter(capture_)});
  if (!log) return base::Fail(log.error());
  logger_ = *log;
  auto srv = std::make_unique<server>(logger_, folder_);
  RETURN_IF_ERROR(srv->Serve());
  srv_ = std::move(srv);
  return base::Ok();
}

void LiveServer::Start() {
  if (auto st = TryStart(); !st) ADD_FAILURE() << "server did not start: " << st.error().message();
}

// The old service is stopped and destroyed first, since the new one uses the same port and folder.
// That port is fixed by now, so there is a single attempt.
void LiveServer::Restart() {
  if (srv_) (void)srv_->HandleStop();
  srv_.reset();
  Start();
}

std::string LiveServer::Url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

Reply LiveServer::Get(std::string_view path, std::vector<std::string> headers) const {
  return Recorded("GET", path, web::testing::Get(Url(path), std::move(headers)));
}

Reply LiveServer::Send(std::string method, std::string_view path, std::vector<std::string> headers,
                       std::string body) const {
  // Only the part before the colon is compared, in any letter case, so a test's own "content-type:
  // text/plain" keeps the JSON default from being added.
  const bool typed = std::any_of(headers.begin(), headers.end(), [](const std::string& h) {
    return nakku::AsciiEqualFold(h.substr(0, h.find(':')), "Content-Type");
  });
  if (!body.empty() && !typed) headers.push_back("Content-Type: application/json");
  // The method is copied rather than moved, because Recorded needs it afterwards.
  Reply r = web::testing::Do({method, Url(path), std::move(headers), std::move(body), false});
  return Recorded(method, path, std::move(r));
}

void LiveServer::AddAdmin(const std::string& username, const std::string& password) {
  cfg::Admin a{.Username = username};
  auto st = a.SetPassword(password);
  // A password that is refused leaves st failed, and the administrator is then not saved.
  if (st) st = cfg::SaveAdmin(Store(), a);
  if (!st) ADD_FAILURE() << "could not make administrator " << username << ": " << st.error().message();
}

Reply LiveServer::Login(const std::string& username, const std::string& password,
                        std::vector<std::string> headers) const {
  headers.push_back("Authorization: Basic " + base::Base64StdEncode(username + ":" + password));
  return Get("/login", std::move(headers));
}

std::string LiveServer::SignIn(const std::string& username, const std::string& password,
                               std::vector<std::string> headers) const {
  Reply r = Login(username, password, std::move(headers));
  nakku::Json j = BodyJSON(r);
  // A body that is not JSON reads as null, which contains no token, so it ends here too and the
  // caller gets an empty string.
  if (r.status != 200 || !j.contains("token")) {
    ADD_FAILURE() << "sign-in of " << username << " failed: " << r.status << " " << r.body;
    return {};
  }
  return j["token"].get<std::string>();
}

std::string LiveServer::AdminToken(const std::string& username, const std::string& password) {
  // An administrator who already exists is kept with the password they have, so the password given
  // must match it or the sign-in fails.
  if (!cfg::GetAdmin(Store(), username)) AddAdmin(username, password);
  return SignIn(username, password);
}

std::string LiveServer::AddAPIKey(std::vector<std::string> ip_allow_list) {
  cfg::APIKey k{.Description = "test", .IPAllowList = std::move(ip_allow_list), .Enabled = true};
  if (auto st = cfg::SaveAPIKey(Store(), k); !st)
    ADD_FAILURE() << "could not make an API key: " << st.error().message();
  // The ID is read after the save; tests send it as the X-API-Key header.
  return k.ID;
}

std::vector<std::string> LiveServer::LogLines() const {
  if (!logger_) return {};
  // Flushing first brings lines still held by the logger into the capture.
  logger_->Flush();
  return capture_->Lines();
}

nakku::Json BodyJSON(const Reply& r) {
  auto j = nakku::DecodeJSON(r.body);
  return j ? *j : nakku::Json();
}

}  // namespace movrit::server::testing
