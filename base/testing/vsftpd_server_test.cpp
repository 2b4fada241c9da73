#include "base/testing/vsftpd_server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/testing/processes.h"

namespace base::testing {
namespace {

// The passive ports lie outside the ephemeral range, where the machine's outgoing connections
// take their local ports (with thousands of them open or closing, vsftpd's few tries to find a
// free passive port all failed and the session ended), and the server's passive transfers use
// them: a listing (a data connection) works in both modes.
TEST(VsftpdServer, PassivePortsLieOutsideTheEphemeralRange) {
  int lo = 0, hi = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  ASSERT_GT(hi, lo);
  for (auto tls : {VsftpdServer::Tls::kNone, VsftpdServer::Tls::kExplicit}) {
    auto s = VsftpdServer::Start(tls);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    const VsftpdServer& srv = **s;
    EXPECT_GE(srv.passive_max() - srv.passive_min(), 500);
    EXPECT_TRUE(srv.passive_max() < lo || srv.passive_min() > hi)
        << srv.passive_min() << "-" << srv.passive_max() << " within " << lo << "-" << hi;
    const std::string conf = ReadWholeFile(srv.dir() + "/vsftpd.conf");
    EXPECT_NE(conf.find("pasv_min_port=" + std::to_string(srv.passive_min()) + "\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("pasv_max_port=" + std::to_string(srv.passive_max()) + "\n"), std::string::npos) << conf;
    ASSERT_TRUE(srv.Put("listed.txt", "x").has_value());
    const std::string tls_flags =
        tls == VsftpdServer::Tls::kNone ? "" : "--ssl-reqd --cacert " + srv.ca_file() + " ";
    auto listing = RunCapture("curl -sS --max-time 30 " + tls_flags + "ftp://" + srv.address() + "/pub/ 2>&1");
    ASSERT_TRUE(listing.has_value()) << listing.error().message();
    EXPECT_NE(listing->find("listed.txt"), std::string::npos) << *listing;
  }
}

}  // namespace
}  // namespace base::testing
