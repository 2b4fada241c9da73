// Shared by the configuration route tests: tables of REST calls, each row a request and the
// status (and envelope message) it must get, and reading a file back.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "movrit/server/live_server.h"

namespace movrit::server::testing {

struct Row {
  const char* what;
  const char* method;
  std::string path;  // below "/v1/adm"
  std::string body;
  long status;
  std::string message;  // the envelope's "message" ("" = not checked)
};

// The envelope's message, or "<not an envelope>".
inline std::string Message(const Reply& r) {
  nakku::Json j = BodyJSON(r);
  return j.is_object() ? j.value("message", "") : std::string("<not an envelope>");
}

inline std::string IdOf(const Reply& r) {
  nakku::Json j = BodyJSON(r);
  return j.is_object() && j["data"].is_object() ? j["data"].value("_id", "") : std::string();
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the rows in order against live, as the signed-in administrator.
inline void RunRows(LiveServer& live, const std::string& token, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    auto r = live.Send(row.method, "/v1/adm" + row.path, {LiveServer::Bearer(token)}, row.body);
    EXPECT_EQ(r.status, row.status) << row.what << ": " << r.body;
    if (!row.message.empty()) {
      EXPECT_EQ(Message(r), row.message) << row.what;
    }
  }
}

}  // namespace movrit::server::testing
