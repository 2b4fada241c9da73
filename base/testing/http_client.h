// A small blocking HTTP client for tests of the server (libcurl underneath).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace movrit::server::web::testing {

struct Reply {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names; the last value wins
  std::string error;                           // the transport error, empty on success
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  bool insecure = false;  // TLS without verification (self-signed test certificates)
};

Reply Do(const Call& call);

// A loopback TCP port that was free a moment ago.
uint16_t FreePort();
// A socket on 127.0.0.1 at port: listening (to hold the port busy) or connected to it.
int ListenLoopback(uint16_t port);
int ConnectLoopback(uint16_t port);
// A socket connected to 127.0.0.1 at port from source, an address of 127.0.0.0/8 ("127.0.3.7"),
// so that one test can be several clients; -1 when that fails.
int ConnectLoopbackFrom(const std::string& source, uint16_t port);
inline Reply Get(const std::string& url, std::vector<std::string> headers = {}) {
  return Do(Call{"GET", url, std::move(headers), {}, false});
}

}  // namespace movrit::server::web::testing
