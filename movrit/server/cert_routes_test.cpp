// TLS certificate routes over a real server: status, generation and import, checked with the
// openssl and curl programs, and a restart that serves the imported certificate.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>

#include "base/testing/temp_dir.h"
#include "movrit/cfg/cfg.h"
#include "movrit/server/live_server.h"
#include "movrit/server/route_rows_test_util.h"

namespace movrit::server {
namespace {

using testing::BodyJSON;
using testing::LiveServer;
using testing::Message;
using testing::ReadFile;
using testing::RunRows;

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

// Runs a shell command; its exit status and output (both streams).
int Shell(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  int st = pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string CertsFile(const std::string& name) {
  return cfg::GetConfigFolder() + "/certs/" + name;
}

void InCerts(cfg::SrvConfig& c) {
  c.CertFile = CertsFile("server.pem");
  c.KeyFile = CertsFile("server.key");
}

// Names the certificate files in the settings of the running server, as the settings route
// does: a start whose settings name files that do not exist yet is refused.
void NamePaths(LiveServer& live, const std::function<void(cfg::SrvConfig&)>& change) {
  cfg::SrvConfig c = cfg::GetAtomicConfig(live.Store());
  change(c);
  ASSERT_TRUE(cfg::SaveConfig(live.Store(), c));
}

// A self-signed certificate and its key in PEM, valid from now + from_days to now + to_days.
std::pair<std::string, std::string> MakeCert(long from_days, long to_days) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("made"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_time_adj_ex(X509_getm_notBefore(cert), static_cast<int>(from_days), 0, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(cert), static_cast<int>(to_days), 0, nullptr);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    std::string s(data, static_cast<size_t>(n));
    BIO_free(b);
    return s;
  };
  std::string c = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string k =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {c, k};
}

std::string ImportBody(const std::string& cert, const std::string& key, const std::string& bundle = "") {
  return nakku::Json{{"cert", cert}, {"key", key}, {"caBundle", bundle}}.dump();
}

TEST(CertRoutes, WithoutPathsNothingIsWritten) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  auto status = live.Get("/v1/adm/cert/status", {LiveServer::Bearer(token)});
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(BodyJSON(status)["data"], (nakku::Json{{"tlsActive", false},
                                                   {"exists", false},
                                                   {"valid", false},
                                                   {"selfSigned", false},
                                                   {"expiry", nullptr},
                                                   {"subject", ""},
                                                   {"issuer", ""},
                                                   {"certFile", ""},
                                                   {"keyFile", ""}}));
  auto [cert, key] = MakeCert(0, 1);
  RunRows(live, token,
          {
              {"generate", "POST", "/cert/selfsigned", "{}", 400,
               "cert and key file paths must be configured before generating a certificate"},
              {"import", "POST", "/cert/import", ImportBody(cert, key), 400,
               "cert and key file paths must be configured before importing a certificate"},
          });
}

TEST(CertRoutes, PathsOutsideTheCertsFolderAreRefused) {
  base::testing::TempDir elsewhere;
  for (auto change : std::vector<std::function<void(cfg::SrvConfig&)>>{
           [&](cfg::SrvConfig& c) { c.CertFile = elsewhere / "c.pem", c.KeyFile = CertsFile("k.pem"); },
           [&](cfg::SrvConfig& c) { c.CertFile = CertsFile("c.pem"), c.KeyFile = CertsFile("../../k.pem"); },
           [&](cfg::SrvConfig& c) { c.CertFile = "certs/c.pem", c.KeyFile = "certs/k.pem"; },
       }) {
    LiveServer live;
    ASSERT_TRUE(live.Started());
    NamePaths(live, change);
    std::string token = live.AdminToken();
    auto [cert, key] = MakeCert(0, 1);
    std::string want = "cert and key files must be inside the folder " + cfg::GetConfigFolder() + "/certs";
    RunRows(live, token,
            {
                {"generate", "POST", "/cert/selfsigned", "{}", 400, want},
                {"import", "POST", "/cert/import", ImportBody(cert, key), 400, want},
            });
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "c.pem"));
  }
}

// A regular file where a folder of either path should be is refused before anything is
// written, and a failure leaves the pair on disk as it was: both files or neither.
TEST(CertRoutes, AFileOnAFolderPathIsRefusedAndThePairStaysWhole) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  std::string token = live.AdminToken();
  const std::string blocker = CertsFile("plain");
  auto [cert, key] = MakeCert(0, 30);
  struct Case {
    const char* what;
    std::string cert_file, key_file, message;
  };
  const Case cases[] = {
      {"certificate", blocker + "/server.pem", CertsFile("server.key"),
       "cannot create cert directory: mkdir " + blocker + ": Not a directory"},
      {"key", CertsFile("server.pem"), blocker + "/server.key",
       "cannot create key directory: mkdir " + blocker + ": Not a directory"},
      // The key cannot replace a folder: the new certificate, already in place, goes back.
      {"key over a folder", CertsFile("server.pem"), CertsFile("keys"),
       "cannot write key: rename " + CertsFile("keys") + ": Is a directory"},
  };
  for (const auto& c : cases) {
    for (const auto& [route, body] : {std::pair<std::string, std::string>{"/cert/selfsigned", "{}"},
                                      {"/cert/import", ImportBody(cert, key)}}) {
      SCOPED_TRACE(std::string(c.what) + " " + route);
      std::filesystem::remove_all(cfg::GetConfigFolder() + "/certs");
      std::filesystem::create_directories(cfg::GetConfigFolder() + "/certs");
      WriteFile(blocker, "a file, not a folder");
      std::filesystem::create_directories(CertsFile("keys"));
      for (const std::string* f : {&c.cert_file, &c.key_file}) {
        if (!f->starts_with(blocker) && *f != CertsFile("keys")) WriteFile(*f, "old " + *f);
      }
      NamePaths(live, [&](cfg::SrvConfig& s) {
        s.CertFile = c.cert_file;
        s.KeyFile = c.key_file;
      });
      RunRows(live, token, {{c.what, "POST", route, body, 500, c.message}});
      for (const std::string* f : {&c.cert_file, &c.key_file}) {
        if (!f->starts_with(blocker) && *f != CertsFile("keys")) {
          EXPECT_EQ(ReadFile(*f), "old " + *f);
        }
      }
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(cfg::GetConfigFolder() + "/certs"),
                              std::filesystem::directory_iterator()),
                3);  // "plain", "keys" and the file there before: no temporary file left behind
    }
  }
}

TEST(CertRoutes, GeneratedCertificateServesItsHostAndIsNoAuthority) {
  LiveServer live([](cfg::SrvConfig& c) { c.BindTo = "0.0.0.0"; });
  ASSERT_TRUE(live.Started());
  NamePaths(live, InCerts);
  std::string token = live.AdminToken();
  auto r = live.Send("POST", "/v1/adm/cert/selfsigned", {LiveServer::Bearer(token)}, R"({"days":-7})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(BodyJSON(r), (nakku::Json{{"type", "success"}, {"message", "self-signed certificate created"}}));

  std::string cert = CertsFile("server.pem");
  std::string key = CertsFile("server.key");
  EXPECT_EQ(ReadFile(key).rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((cfg::GetConfigFolder() + "/certs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string out;
  EXPECT_EQ(Shell("openssl verify -CAfile " + cert + " " + cert, &out), 0) << out;
  ASSERT_EQ(Shell("openssl x509 -in " + cert +
                      " -noout -subject -ext basicConstraints,extendedKeyUsage,subjectAltName",
                  &out),
            0);
  EXPECT_NE(out.find("CN = localhost, O = Tarvoline Movrit"), std::string::npos) << out;
  EXPECT_NE(out.find("CA:FALSE"), std::string::npos) << out;
  EXPECT_NE(out.find("TLS Web Server Authentication"), std::string::npos) << out;
  EXPECT_NE(out.find("DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"), std::string::npos)
      << out;

  // A certificate signed with the generated key is refused by a client that trusts it.
  base::testing::TempDir dir;
  ASSERT_EQ(
      Shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=child -keyout " +
                (dir / "k") + " -out " + (dir / "csr") + " && openssl x509 -req -in " + (dir / "csr") +
                " -CA " + cert + " -CAkey " + key + " -days 1 -out " + (dir / "child.pem"),
            &out),
      0)
      << out;
  EXPECT_NE(Shell("openssl verify -CAfile " + cert + " " + (dir / "child.pem"), &out), 0) << out;

  auto status = BodyJSON(live.Get("/v1/adm/cert/status", {LiveServer::Bearer(token)}))["data"];
  std::time_t expiry =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::days(825));
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", std::gmtime(&expiry));
  EXPECT_EQ(status["expiry"], date);
  for (const char* flag : {"tlsActive", "exists", "valid", "selfSigned"})
    EXPECT_EQ(status[flag], true) << flag;
  EXPECT_EQ(status["subject"], "localhost");
  EXPECT_EQ(status["issuer"], "localhost");
}

TEST(CertRoutes, GeneratedNameFollowsTheRequestOrTheAddress) {
  LiveServer live([](cfg::SrvConfig& c) { c.BindTo = "127.0.0.1"; });
  ASSERT_TRUE(live.Started());
  NamePaths(live, InCerts);
  std::string token = live.AdminToken();
  for (auto [body, want] : {std::pair{"{}", "127.0.0.1"},
                            std::pair{R"({"commonName":"files.example","days":2})", "files.example"}}) {
    ASSERT_EQ(live.Send("POST", "/v1/adm/cert/selfsigned", {LiveServer::Bearer(token)}, body).status, 201);
    auto status = BodyJSON(live.Get("/v1/adm/cert/status", {LiveServer::Bearer(token)}))["data"];
    EXPECT_EQ(status["subject"], want);
  }
  EXPECT_EQ(
      live.Send("POST", "/v1/adm/cert/selfsigned", {LiveServer::Bearer(token)}, R"({"days":"x"})").status,
      400);
}

TEST(CertRoutes, ImportRowsAndStatus) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  NamePaths(live, InCerts);
  std::string token = live.AdminToken();
  auto [cert, key] = MakeCert(0, 30);
  auto [other_cert, other_key] = MakeCert(0, 30);
  auto [old_cert, old_key] = MakeCert(-10, -1);
  auto [later_cert, later_key] = MakeCert(1, 30);
  RunRows(live, token,
          {
              {"no key", "POST", "/cert/import", ImportBody(cert, ""), 400, "cert and key are required"},
              {"no cert", "POST", "/cert/import", ImportBody("", key), 400, "cert and key are required"},
              {"bad body", "POST", "/cert/import", "{", 400, ""},
              {"expired", "POST", "/cert/import", ImportBody(old_cert, old_key), 400,
               "the provided certificate has already expired"},
          });
  auto mismatch =
      live.Send("POST", "/v1/adm/cert/import", {LiveServer::Bearer(token)}, ImportBody(cert, other_key));
  EXPECT_EQ(mismatch.status, 400);
  EXPECT_EQ(Message(mismatch).rfind("certificate and key do not match or are invalid: ", 0), 0u)
      << mismatch.body;
  auto garbage =
      live.Send("POST", "/v1/adm/cert/import", {LiveServer::Bearer(token)}, ImportBody("junk", key));
  EXPECT_EQ(Message(garbage).rfind("certificate and key do not match or are invalid: ", 0), 0u)
      << garbage.body;
  EXPECT_FALSE(std::filesystem::exists(CertsFile("server.pem")));

  auto ok = live.Send("POST", "/v1/adm/cert/import", {LiveServer::Bearer(token)},
                      ImportBody(cert, key, other_cert));
  ASSERT_EQ(ok.status, 201) << ok.body;
  EXPECT_EQ(Message(ok), "certificate imported successfully");
  EXPECT_EQ(ReadFile(CertsFile("server.pem")), cert + "\n" + other_cert + "\n");
  EXPECT_EQ(ReadFile(CertsFile("server.key")), key);
  auto status = BodyJSON(live.Get("/v1/adm/cert/status", {LiveServer::Bearer(token)}))["data"];
  EXPECT_EQ(status["tlsActive"], true);
  EXPECT_EQ(status["selfSigned"], true);

  // Another key on disk: still valid, but no working pair.
  WriteFile(CertsFile("server.key"), other_key);
  status = BodyJSON(live.Get("/v1/adm/cert/status", {LiveServer::Bearer(token)}))["data"];
  EXPECT_EQ(status["valid"], true);
  EXPECT_EQ(status["tlsActive"], false);

  ASSERT_EQ(
      live.Send("POST", "/v1/adm/cert/import", {LiveServer::Bearer(token)}, ImportBody(later_cert, later_key))
          .status,
      201);
  status = BodyJSON(live.Get("/v1/adm/cert/status", {LiveServer::Bearer(token)}))["data"];
  EXPECT_EQ(status["exists"], true);
  EXPECT_EQ(status["valid"], false);
  EXPECT_EQ(status["tlsActive"], false);
}

TEST(CertRoutes, ImportedCertificateServesTLSAfterRestart) {
  LiveServer live;
  ASSERT_TRUE(live.Started());
  NamePaths(live, InCerts);
  std::string token = live.AdminToken();
  base::testing::TempDir dir;
  std::string out;
  // A CA and a server certificate it signs for 127.0.0.1.
  ASSERT_EQ(
      Shell(
          "cd " + dir.path() +
              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=test-ca"
              " -keyout ca.key -out ca.pem -days 2"
              " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1"
              " -keyout srv.key -out srv.csr"
              " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext"
              " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -days 2 -extfile ext -out srv.pem",
          &out),
      0)
      << out;
  auto r =
      live.Send("POST", "/v1/adm/cert/import", {LiveServer::Bearer(token)},
                ImportBody(ReadFile(dir / "srv.pem"), ReadFile(dir / "srv.key"), ReadFile(dir / "ca.pem")));
  ASSERT_EQ(r.status, 201) << r.body;
  // The running listener keeps plain HTTP until the restart.
  EXPECT_EQ(live.Get("/init").status, 200);
  live.Restart();
  ASSERT_TRUE(live.Started());
  std::string url = "https://127.0.0.1:" + std::to_string(live.Port()) + "/init";
  EXPECT_EQ(Shell("curl -sS --fail --cacert " + (dir / "ca.pem") + " " + url, &out), 0) << out;
  EXPECT_NE(Shell("curl -sS --fail " + url, &out), 0) << out;
}

}  // namespace
}  // namespace movrit::server
