/*
 * Checks the client-address function with one table of requests, without a router or a socket. A
 * row gives the trusted proxies, the connection's address and the headers; ClientOf makes a
 * request of them and asks a new extractor for the client. The wanted text is a bare address,
 * without port or brackets. Rows whose peer is not trusted want the connection's own host,
 * whatever the headers say.
 */
#include "movrit/server/routes/client_ip.h"

#include <gtest/gtest.h>

namespace movrit::server {
namespace {

// Adds the pairs in order with one Add each, so a row can send the same header twice as two lines.
std::string ClientOf(const std::vector<std::string>& trusted, std::string remote,
                     std::vector<std::pair<std::string, std::string>> headers) {
  web::Request req;
  req.remote_addr = std::move(remote);
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  return DualIPExtractor(trusted)(req);
}

TEST(DualIPExtractor, Table) {
  const std::vector<std::string> proxies = {"10.0.0.0/8", "2001:db8:ffff::1"};
  struct Case {
    const char* name;
    std::vector<std::string> trusted;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {"no trusted proxies: headers ignored",
       {},
       "192.0.2.1:5000",
       {{"X-Real-IP", "203.0.113.9"}},
       "192.0.2.1"},
      {"untrusted peer: headers ignored",
       proxies,
       "192.0.2.1:5000",
       {{"X-Forwarded-For", "203.0.113.9"}},
       "192.0.2.1"},
      {"X-Real-IP in brackets", proxies, "10.0.0.2:1", {{"X-Real-IP", "[2001:db8::1]"}}, "2001:db8::1"},
      {"X-Real-IP wins over X-Forwarded-For",
       proxies,
       "10.0.0.2:1",
       {{"X-Real-IP", "198.51.100.4"}, {"X-Forwarded-For", "203.0.113.7"}},
       "198.51.100.4"},
      {"one hop", proxies, "10.1.2.3:1", {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"hop added by a trusted proxy is skipped",
       proxies,
       "10.0.0.2:1",
       {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}},
       "203.0.113.7"},
      // The client wrote the left item itself; the proxy appended the address it saw.
      {"spoofed left item is not believed",
       proxies,
       "10.0.0.2:1",
       {{"X-Forwarded-For", "127.0.0.1, 198.51.100.23"}},
       "198.51.100.23"},
      {"spoof through two trusted proxies",
       proxies,
       "[2001:db8:ffff::1]:443",
       {{"X-Forwarded-For", "203.0.113.1, 198.51.100.23, 10.9.9.9"}},
       "198.51.100.23"},
      {"header lines are one list",
       proxies,
       "10.0.0.2:1",
       {{"X-Forwarded-For", "203.0.113.1"}, {"X-Forwarded-For", "198.51.100.23"}},
       "198.51.100.23"},
      {"garbage stops at the nearest known hop",
       proxies,
       "10.0.0.2:1",
       {{"X-Forwarded-For", "203.0.113.1, nonsense, 10.0.0.7"}},
       "10.0.0.7"},
      {"bad headers fall back to the proxy",
       proxies,
       "10.0.0.2:1",
       {{"X-Real-IP", "junk"}, {"X-Forwarded-For", "junk"}},
       "10.0.0.2"},
      {"all hops trusted: the farthest",
       proxies,
       "10.0.0.2:1",
       {{"X-Forwarded-For", "10.0.0.5, 10.0.0.6"}},
       "10.0.0.5"},
      {"mapped IPv4 is canonical",
       proxies,
       "10.0.0.2:1",
       {{"X-Forwarded-For", "::ffff:203.0.113.7"}},
       "203.0.113.7"},
  };
  // EXPECT_EQ goes on after a failure, so each bad row is reported, by its name.
  for (const auto& tc : cases) EXPECT_EQ(ClientOf(tc.trusted, tc.remote, tc.headers), tc.want) << tc.name;
}

}  // namespace
}  // namespace movrit::server
