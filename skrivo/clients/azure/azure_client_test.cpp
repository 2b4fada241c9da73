// AzureClient against azurite on loopback: the shared object-store behaviour, then what is
// Azure's own (keys, SAS tokens, copies).
#include "skrivo/clients/azure/azure_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/testing/object_stores.h"
#include "base/time_text.h"
#include "nakku/cloudsign/uri_encode.h"
#include "nakku/crypto.h"
#include "skrivo/clients/objstore/conformance_test.h"

namespace skrivo::clients::azure {
namespace {

namespace fs = std::filesystem;
using base::testing::ObjectStoreKind;
using base::testing::ObjectStoreServer;
using clients::testing::RecordingLogger;

// Can be null: Make leaves the account fields unset in that case, and the tests that talk to the
// server assert on it before anything else.
ObjectStoreServer* Server() {
  return objstore::testing::SharedServer(ObjectStoreKind::kAzure);
}

// Returns a configured client that is not yet connected, so a test can still change credentials or
// options before it calls Connect. The log is shared with the test, which reads the messages back
// from it.
std::shared_ptr<AzureClient> Make(const std::string& container, std::shared_ptr<Logger> log) {
  auto c = NewAzureClient(std::make_shared<ClientOptions>(DefaultClientOptions()));
  c->SetMeta(std::move(log));
  ObjectStoreServer* s = Server();
  c->Configure("azblob://" + container);
  if (s != nullptr) {
    c->AccountName = s->account();
    c->AccountKey = s->account_key();
    c->ServiceURL = s->AzureBlobEndpoint();
  }
  return c;
}

// An account SAS for the blob service, valid until expiry.
std::string AccountSas(const ObjectStoreServer& s, std::chrono::system_clock::time_point expiry) {
  // The expiry is cut to whole seconds, and this one text goes into both the signed string and the
  // query. If the two differed, the signature would not match.
  const std::string se = base::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(expiry), 0);
  const std::string sv = "2019-12-12", sp = "rwdlac", ss = "b", srt = "sco", spr = "https,http";
  // The service rebuilds this text from the query and compares signatures, so the order and every
  // newline count. The two empty lines stand for the start time and the IP range, which this token
  // leaves out.
  const std::string to_sign =
      s.account() + "\n" + sp + "\n" + ss + "\n" + srt + "\n\n" + se + "\n\n" + spr + "\n" + sv + "\n";
  // The account key is base64 text; the HMAC is keyed with its decoded bytes. The key must be
  // valid base64, since the result is dereferenced directly.
  auto key = base::Base64StdDecode(s.account_key());
  const auto mac = nakku::HmacSHA256(*key, to_sign);
  const std::string sig = base::Base64StdEncode(std::span<const uint8_t>(mac));
  // Values are escaped only here, after signing: the signature covers the plain text. A base64
  // signature can hold "+", "/" and "=", and a bare "+" in a query may be read as a space.
  return "sv=" + sv + "&ss=" + ss + "&srt=" + srt + "&sp=" + sp + "&se=" + nakku::cloudsign::UriEncode(se) +
         "&spr=" + nakku::cloudsign::UriEncode(spr) + "&sig=" + nakku::cloudsign::UriEncode(sig);
}

// Describes this client to the shared suite: how to obtain a connected one through Make, and a
// name mapping that returns the name unchanged.
const objstore::testing::Store kStore{
    "AzureClient",
    ObjectStoreKind::kAzure,
    objstore::testing::ConnectedBy(&Make),
    [](const std::string&, const std::string& name) { return name; },
};

using objstore::testing::ObjectClientConformance;
// The suite's parameter is the address of kStore, so kStore has to stay at namespace scope and
// outlive the tests.
INSTANTIATE_TEST_SUITE_P(Azure, ObjectClientConformance, ::testing::Values(&kStore),
                         objstore::testing::ServerParamName);

// One client is configured three times in a row, so each step also shows what survives from the
// step before.
TEST(AzureClientConfigure, UrlAndPayload) {
  AzureClient c(std::make_shared<ClientOptions>());
  // The doubled slash collapses and the trailing one goes, while a leading slash stays:
  // "some//path/" becomes "/some/path".
  c.Configure("azblob://inbox/some//path/");
  EXPECT_EQ(c.Container, "inbox");
  EXPECT_EQ(c.ContainerPath, "/some/path");
  // The payload wins over the URL: the container is "outbox" although the URL names "x".
  c.Configure("AZBLOB://x", R"({"account_name":"acct","account_key":"a2V5","sas_token":"sv=1",
                               "container_name":"outbox","endpoint":"http://e/acct","encryption_pass":"p",
                               "upload_with_temp_name":true})");
  EXPECT_EQ(c.Container, "outbox");
  EXPECT_EQ(c.AccountName, "acct");
  EXPECT_EQ(c.AccountKey, "a2V5");
  EXPECT_EQ(c.SASToken, "sv=1");
  EXPECT_EQ(c.ServiceURL, "http://e/acct");
  EXPECT_EQ(c.EncryptionPass, "p");
  EXPECT_TRUE(c.Options->UploadWithTempName);
  // A URL of another scheme leaves the earlier settings alone, so the container is still "outbox".
  c.Configure("s3://other");
  EXPECT_EQ(c.Container, "outbox");
}

// Mends one setting at a time on the same client, so each Connect gets past the previous complaint
// and stops at the next. The log is never cleared, and all the messages are checked together at
// the end.
TEST(AzureClientConnect, MessagesOfConnect) {
  auto log = std::make_shared<RecordingLogger>();
  AzureClient c(std::make_shared<ClientOptions>());
  c.SetMeta(log);
  EXPECT_FALSE(c.Connect());
  c.AccountName = "acct";
  EXPECT_FALSE(c.Connect());
  c.Container = "box";
  // Neither the space nor the "!" belongs to the base64 alphabet, so building the credential fails
  // before any request.
  c.AccountKey = "not base64!";
  EXPECT_FALSE(c.Connect());
  // The bad key has to go first, or its error would come up again instead of the one about
  // EncryptionPass.
  c.AccountKey.clear();
  c.EncryptionPass = "p";
  EXPECT_FALSE(c.Connect());
  c.EncryptionPass.clear();
  EXPECT_TRUE(c.Connect());  // anonymous, to the public endpoint; nothing is sent
  const std::string text = log->Text();
  EXPECT_NE(text.find("ERROR AzureClient.Connect AccountName is empty"), std::string::npos) << text;
  EXPECT_NE(text.find("ERROR AzureClient.Connect Container is empty"), std::string::npos);
  EXPECT_NE(text.find("ERROR AzureClient.Connect NewSharedKeyCredential: "), std::string::npos);
  EXPECT_NE(text.find("ERROR AzureClient.Connect EncryptionPass cannot be used by AzureClient"),
            std::string::npos);
  EXPECT_NE(text.find("INFO AzureClient.Connect Azure Blob client ready, container=box"), std::string::npos);
}

// Walks one container through a wrong key, a valid SAS, an expired SAS and no credentials at all.
// Connect is called again after each change, and it succeeds every time: the refusals only show in
// the operations that follow.
TEST(AzureClientServer, WrongKeyAndExpiredSasAreRefused) {
  ASSERT_NE(Server(), nullptr);
  ASSERT_TRUE(Server()->CreateBucket("keys"));
  auto log = std::make_shared<RecordingLogger>();
  auto c = Make("keys", log);
  ASSERT_TRUE(c->Connect());
  // Made with the right key, so that the empty listing further down can only come from a refusal
  // and not from an empty container.
  ASSERT_TRUE(c->MakeDir("d"));
  // Well-formed base64 of 64 bytes, so Connect accepts it and it is the server that turns the
  // request down.
  c->AccountKey = base::Base64StdEncode(std::string(64, 'k'));
  ASSERT_TRUE(c->Connect());
  EXPECT_TRUE(c->ListDir("/", LIST_ALL).empty());
  // Either error code is accepted for a bad signature.
  EXPECT_TRUE(log->Has("ERROR AzureClient.ListDir list : AuthorizationFailure: ") ||
              log->Has("ERROR AzureClient.ListDir list : AuthenticationFailed: "))
      << log->Text();

  // A SAS token authorises every request when there is no key; one that expired is refused.
  c->AccountKey.clear();
  c->SASToken = AccountSas(*Server(), std::chrono::system_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(c->Connect());
  log->Clear();
  // The one entry is the folder "d" made earlier with the account key.
  EXPECT_EQ(c->ListDirR("/", LIST_ALL).size(), 1u) << log->Text();
  const std::string local = Server()->dir() + "/sas-src";
  fs::create_directories(local);
  std::ofstream(local + "/f.txt") << "via sas";
  c->Options->UploadWithTempName = true;  // a copy whose source carries the SAS
  ASSERT_TRUE(c->Upload(local + "/f.txt", "s")) << log->Text();
  ASSERT_TRUE(c->Rename("s/f.txt", "s/g.txt")) << log->Text();
  EXPECT_TRUE(c->Stat("s/g.txt"));
  c->SASToken = AccountSas(*Server(), std::chrono::system_clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(c->Connect());
  // The file exists at this point, so the failure is the refusal itself; the log check below pins
  // its exact text.
  EXPECT_FALSE(c->Delete("s/g.txt"));
  EXPECT_TRUE(
      log->Has("ERROR AzureClient.Delete Delete s/g.txt: AuthorizationFailure: Server failed to authenticate "
               "the request. "
               "Make sure the value of the Authorization header is formed correctly including the signature. "
               "(HTTP 403)"))
      << log->Text();
  // Without key or SAS the requests go anonymous, and a private container refuses them.
  c->SASToken.clear();
  ASSERT_TRUE(c->Connect());
  // The refused Delete left s/g.txt in place, so a failing Stat here means no access rather than
  // no file.
  EXPECT_FALSE(c->Stat("s/g.txt"));
}

TEST(AzureClientServer, LargeCopiesRunAsynchronouslyAndNamesAreEscaped) {
  ASSERT_NE(Server(), nullptr);
  ASSERT_TRUE(Server()->CreateBucket("copies"));
  auto log = std::make_shared<RecordingLogger>();
  auto c = Make("copies", log);
  // With the limit at 1, even the three bytes of "odd" count as a large copy.
  c->SetSyncCopyLimit(1);
  ASSERT_TRUE(c->Connect());
  const std::string local = Server()->dir() + "/copy-src";
  fs::create_directories(local);
  // Space, "+", "&", "=" and "%" all have a meaning in URLs, and the rename target adds "#", which
  // would start a fragment if it were sent unescaped.
  std::ofstream(local + "/a b+c&d=e%f.txt") << "odd";
  ASSERT_TRUE(c->Upload(local + "/a*", "in")) << log->Text();
  ASSERT_TRUE(c->Rename("in/a b+c&d=e%f.txt", "out/#1.txt")) << log->Text();
  ASSERT_TRUE(c->Download("/out/*.txt", local + "/back"));
  std::ifstream in(local + "/back/#1.txt");
  std::string got;
  std::getline(in, got);
  // The content has survived upload, copy and download under the odd names; the Stat below then
  // shows that Rename also removed the source.
  EXPECT_EQ(got, "odd");
  EXPECT_FALSE(c->Stat("in/a b+c&d=e%f.txt"));
  // A failed copy says only that it failed.
  EXPECT_FALSE(c->Rename("in/missing", "out/x"));
  EXPECT_TRUE(log->Has("ERROR AzureClient.Rename copy in/missing -> out/x failed")) << log->Text();
}

}  // namespace
}  // namespace skrivo::clients::azure
