// GCSClient against the JSON-API fake on loopback (no emulator of the service is packaged): the
// shared object-store behaviour, then what is its own (service-account tokens, configuration).
#include "skrivo/clients/gcs/gcs_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/testing/object_stores.h"
#include "skrivo/clients/objstore/conformance_test.h"

namespace skrivo::clients::gcs {
namespace {

namespace fs = std::filesystem;
using base::testing::ObjectStoreKind;
using base::testing::ObjectStoreServer;
using clients::testing::RecordingLogger;

// Points STORAGE_EMULATOR_HOST at the shared fake. Connect reads the variable, so this must run
// before a client connects. The variable stays set for the rest of the process; when no server
// could be started it is left alone and the result is null.
ObjectStoreServer* Server() {
  ObjectStoreServer* s = objstore::testing::SharedServer(ObjectStoreKind::kGcs);
  if (s != nullptr) ::setenv("STORAGE_EMULATOR_HOST", s->endpoint().c_str(), 1);
  return s;
}

// Returns a configured client that is not connected yet, so a test can still change its fields.
// The payload names the fake's own key file; without a server it is empty and the client has no
// credentials.
std::shared_ptr<GCSClient> Make(const std::string& bucket, std::shared_ptr<Logger> log) {
  auto c = NewGCSClient(std::make_shared<ClientOptions>(DefaultClientOptions()));
  c->SetMeta(std::move(log));
  ObjectStoreServer* s = Server();
  c->Configure("gcs://" + bucket, s ? R"({"credentials_file":")" + s->service_account_file() + R"("})" : "");
  return c;
}

// Describes this client to the shared suite. The lambda must give the same text as
// GCSClient::Shown, because the suite searches the log for it. The suite keeps a pointer to this
// object, so it needs static storage.
const objstore::testing::Store kStore{
    "GCSClient",
    ObjectStoreKind::kGcs,
    objstore::testing::ConnectedBy(&Make),
    [](const std::string& bucket, const std::string& name) { return "gs://" + bucket + "/" + name; },
};

using objstore::testing::ObjectClientConformance;
INSTANTIATE_TEST_SUITE_P(GCS, ObjectClientConformance, ::testing::Values(&kStore),
                         objstore::testing::ServerParamName);

TEST(GCSClientConfigure, UrlAndPayload) {
  GCSClient c(std::make_shared<ClientOptions>());
  // The scheme matches in any case, and the path is cleaned: in /archive/./x/../ the dot goes and
  // x is cancelled by the two dots, which leaves /archive.
  c.Configure("GCS://media/archive/./x/../");
  EXPECT_EQ(c.Bucket, "media");
  EXPECT_EQ(c.BucketPath, "/archive");
  // A foreign scheme changes nothing, so the bucket from the call before must still be there.
  c.Configure("s3://other");
  EXPECT_EQ(c.Bucket, "media");
  // The URL sets media first, then bucket_name replaces it with b2.
  c.Configure("gcs://media", R"({"bucket_name":"b2","project_id":"p","credentials_file":"/k.json",
                                "bucket_path":"/bp","encryption_pass":"e","download_concurrency":3,
                                "stop_on_error":true})");
  EXPECT_EQ(c.Bucket, "b2");
  EXPECT_EQ(c.ProjectID, "p");
  EXPECT_EQ(c.CredentialsFile, "/k.json");
  EXPECT_EQ(c.BucketPath, "/bp");
  EXPECT_EQ(c.EncryptionPass, "e");
  EXPECT_TRUE(c.Options->StopOnTransferError);
}

// Walks one client through the refusals of Connect. Each step removes the obstacle of the step
// before, so every false result has a single cause, and the messages are checked together at the
// end.
TEST(GCSClientConnect, MessagesOfConnect) {
  auto log = std::make_shared<RecordingLogger>();
  GCSClient c(std::make_shared<ClientOptions>());
  c.SetMeta(log);
  EXPECT_FALSE(c.Connect());
  c.Bucket = "b";
  c.CredentialsFile = "/nonexistent/key.json";
  EXPECT_FALSE(c.Connect());
  c.CredentialsFile.clear();
  c.EncryptionPass = "p";
  EXPECT_FALSE(c.Connect());
  c.EncryptionPass.clear();
  ::unsetenv("GOOGLE_APPLICATION_CREDENTIALS");
  c.UseDefaultCredentials = true;
  EXPECT_FALSE(c.Connect());
  c.UseDefaultCredentials = false;
  EXPECT_TRUE(c.Connect());  // anonymous; nothing is sent
  EXPECT_TRUE(c.Close());
  EXPECT_TRUE(c.Close());
  const std::string text = log->Text();
  EXPECT_NE(text.find("ERROR GCSClient.Connect Bucket is empty"), std::string::npos) << text;
  // The reason after the path comes from the system, so the comparison stops at the colon.
  EXPECT_NE(text.find("ERROR GCSClient.Connect NewClient: open /nonexistent/key.json: "), std::string::npos);
  EXPECT_NE(text.find("ERROR GCSClient.Connect EncryptionPass cannot be used by GCSClient"),
            std::string::npos);
  EXPECT_NE(text.find("ERROR GCSClient.Connect NewClient: no default credentials"), std::string::npos);
  EXPECT_NE(text.find("INFO GCSClient.Connect GCS client ready, bucket=b"), std::string::npos);
}

// Reconnects one client with three kinds of credentials. Connect succeeds each time because it
// only reads the key; the refusal shows at the first request.
TEST(GCSClientServer, AWrongKeyOrNoKeyIsRefused) {
  ASSERT_NE(Server(), nullptr);
  ASSERT_TRUE(Server()->CreateBucket("keys"));
  auto log = std::make_shared<RecordingLogger>();
  // A key file whose private key is not the service account's.
  const std::string other = Server()->dir() + "/other.pem";
  // Needs the openssl program on the search path.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + other +
                         " >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ifstream pem(other);
  std::string key((std::istreambuf_iterator<char>(pem)), std::istreambuf_iterator<char>());
  std::string escaped;
  // A PEM text spans several lines, and a JSON string may not hold a raw newline, so each one is
  // written as a backslash and an n.
  for (char ch : key) escaped += ch == '\n' ? std::string("\\n") : std::string(1, ch);
  const std::string wrong = Server()->dir() + "/wrong.json";
  // The unnamed stream is destroyed at the end of this statement, which flushes the file before
  // Connect reads it.
  std::ofstream(wrong) << R"({"type":"service_account","client_email":"x@y","private_key":")" << escaped
                       << R"(","token_uri":")" << Server()->endpoint() << R"(/token"})";
  auto c = Make("keys", log);
  c->CredentialsFile = wrong;
  ASSERT_TRUE(c->Connect());
  EXPECT_FALSE(c->MakeDir("d"));
  EXPECT_TRUE(
      log->Has("ERROR GCSClient.MakeDir create dir marker d/: oauth2: cannot fetch token: invalid_grant: "
               "Invalid JWT Signature."))
      << log->Text();
  c->CredentialsFile.clear();  // anonymous: the fake wants a token
  ASSERT_TRUE(c->Connect());
  EXPECT_TRUE(c->ListDir("/", LIST_ALL).empty());
  EXPECT_TRUE(log->Has("ERROR GCSClient.ListDir list : Invalid Credentials (HTTP 401)")) << log->Text();
  // The right key, then a failed copy says only that it failed.
  c->CredentialsFile = Server()->service_account_file();
  ASSERT_TRUE(c->Connect());
  // Rename copies first, so a missing source fails at the copy and the message names that step.
  EXPECT_FALSE(c->Rename("missing", "x"));
  EXPECT_TRUE(log->Has("ERROR GCSClient.Rename copy missing -> x failed")) << log->Text();
}

}  // namespace
}  // namespace skrivo::clients::gcs
