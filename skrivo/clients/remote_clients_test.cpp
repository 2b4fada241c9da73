// The remote-client globals as scripts use them, with a real sshd on loopback.
#include "skrivo/clients/remote_clients.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/testing/object_stores.h"
#include "base/testing/sshd_server.h"
#include "base/testing/vsftpd_server.h"
#include "skrivo/script_test_fixture.h"

namespace skrivo::clients {
namespace {

using skrivo::testing::ReadWholeFile;
using skrivo::testing::ScriptTest;
using skrivo::testing::WriteWholeFile;

class RemoteClientsTest : public ScriptTest {};

TEST_F(RemoteClientsTest, ConstantsAndSeparateOptions) {
  EXPECT_EQ(
      Eval("[NeverOverwrite, AlwaysOverwrite, OverwriteIfDiffSize, OverwriteIfNewer, OTFEAlgoAES256GCM, "
           "OTFEAlgoOpenPGP, TLS_MODE_NONE, TLS_MODE_EXPLICIT, TLS_MODE_IMPLICIT, FTP_MODE_I, FTP_MODE_A, "
           "LIST_ALL, LIST_FILES, LIST_DIRS]"),
      nlohmann::json::parse(R"([0,1,2,3,0,1,0,1,2,"I","A",0,1,2])"));
  EXPECT_EQ(
      Eval("(function(){ var a = new SftpClient(), b = new SftpClient(1, 2); a.Options.VersionsToKeepLocal = "
           "9;"
           " a.Options.OTFE = true; return [a.Options.VersionsToKeepLocal, b.Options.VersionsToKeepLocal,"
           " a.Options.OTFE, b.Options.ConnectTimeoutSeconds, b.Options.AdjustTimeOnDownload,"
           " b.Options.DownloadPolicy, a.Host, a.InsecureSkipVerify]; })()"),
      nlohmann::json::parse(R"([9,3,true,30,true,0,"",false])"));
  // Configure returns the client and resets the always-copied options.
  EXPECT_EQ(Eval("(function(){ var c = new SftpClient(); c.Options.DownloadPolicy = AlwaysOverwrite;"
                 " var same = c.Configure('sftp://u:p@h.example:2200').Host === c.Host; "
                 " return [same, c.Host, c.User, c.Pass, c.Options.DownloadPolicy]; })()"),
            nlohmann::json::parse(R"([true,"h.example:2200","u","p",0])"));
}

TEST_F(RemoteClientsTest, ScriptTransfersAgainstSshd) {
  auto server = base::testing::SshdServer::Start();
  ASSERT_TRUE(server) << server.error().message();
  auto& srv = **server;
  const std::string remote = srv.home() + "/script";
  std::filesystem::create_directories(remote);
  WriteWholeFile(P("report.csv"), "a,b\n1,2\n");
  const std::string url = "sftp://" + srv.user() + "@" + srv.address() + "/?keyFile=" + srv.client_key_path();
  const std::string script = R"(
    var c = new SftpClient();
    c.Configure()" + Q(url) + R"(, JSON.stringify({host_key_sha256: )" +
                             Q(srv.host_key_sha256()) + R"(, upload_with_temp_name: true}));
    c.Options.UploadPolicy = AlwaysOverwrite;
    c.Options.OTFE = true;
    c.Options.OTFEKey = "pw";
    Out(c.Connect());
    Out(c.Upload()" + Q(P("*.csv")) +
                             ", " + Q(remote) + R"());
    var l = c.ListDir()" + Q(remote) +
                             R"(, LIST_FILES);
    Out(l.length + " " + l[0].Name + " " + l[0].Type + " " + l[0].Size);
    Out(c.Stat()" + Q(remote + "/missing") +
                             R"() === null);
    Out(c.Download()" + Q(remote + "/report.csv") +
                             ", " + Q(P("back")) + R"());
    Out(c.Close());
  )";
  ASSERT_TRUE(Run(script));
  EXPECT_EQ(Outs(),
            (std::vector<std::string>{"true", "true", "1 report.csv FILE 52", "true", "true", "true"}));
  EXPECT_EQ(ReadWholeFile(P("back/report.csv")), "a,b\n1,2\n");
  EXPECT_NE(ReadWholeFile(remote + "/report.csv"), "a,b\n1,2\n");  // stored encrypted
  bool connected_line = false;
  for (const auto& l : Lines()) {
    if (l.value("fn", "") == "SftpClient.Connect" && l.value("level", "") == "info") {
      connected_line = true;
      EXPECT_EQ(l["subsystem"], "scripting");
      EXPECT_EQ(l["scriptId"], "script-22");
      EXPECT_EQ(l["comment"], "connected to " + srv.address());
    }
  }
  EXPECT_TRUE(connected_line);
}

TEST_F(RemoteClientsTest, ScriptTransfersAgainstVsftpdWithExplicitTls) {
  auto server = base::testing::VsftpdServer::Start(base::testing::VsftpdServer::Tls::kExplicit);
  ASSERT_TRUE(server) << server.error().message();
  auto& srv = **server;
  WriteWholeFile(P("report.csv"), "a,b\n1,2\n");
  const std::string script = R"(
    var c = new FtpsClient();
    c.Configure("ftpes://anonymous:secret@)" +
                             srv.address() +
                             R"(/?insecure=true", JSON.stringify({upload_with_temp_name: true}));
    Out(c.TLSMode === TLS_MODE_EXPLICIT);
    Out(c.Connect());
    Out(c.Upload()" + Q(P("*.csv")) +
                             R"(, "/pub"));
    var l = c.ListFiles("/pub", "*.csv");
    Out(l.length + " " + l[0].Name + " " + l[0].Type + " " + l[0].Size);
    Out(c.SetMode(FTP_MODE_A) && c.SetMode(FTP_MODE_I));
    Out(c.Delete("/pub/x\r\nDELE /pub/report.csv"));
    Out(c.Download("/pub/report.csv", )" +
                             Q(P("back")) + R"());
    Out(c.Close());
  )";
  ASSERT_TRUE(Run(script));
  EXPECT_EQ(Outs(), (std::vector<std::string>{"true", "true", "true", "1 report.csv FILE 8", "true", "false",
                                              "true", "true"}));
  EXPECT_EQ(ReadWholeFile(P("back/report.csv")), "a,b\n1,2\n");
  const auto connect = Comments("FtpsClient.Connect");
  ASSERT_EQ(connect.size(), 2u);
  EXPECT_TRUE(connect[0].starts_with("certificate of " + srv.address() + " accepted without verification"));
  EXPECT_EQ(connect[1], "connected to " + srv.address());
}

TEST_F(RemoteClientsTest, MessageClientsAnswerWithoutABroker) {
  // Port 1 on loopback refuses connections.
  EXPECT_EQ(Eval(R"((function(){
    var a = new AmqpClient091(), b = new AmqpClient10();
    a.URL = "amqp://127.0.0.1:1/"; a.User = "u"; a.Pass = "secret"; a.InsecurePlainAuth = true;
    b.URL = "amqp://127.0.0.1:1";
    var r = [a.Connect(), b.Connect(), a.GetMessages().length, b.PostMessage("q", "x"), a.Close(), b.Close(),
             a.URL, b.InsecurePlainAuth];
    a.MonitorQueue("q");
    return r; })())"),
            nlohmann::json::parse(R"([false,false,0,false,true,true,"amqp://127.0.0.1:1/",false])"));
  const auto connect = Comments("AmqpClient091.Connect", "error");
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_TRUE(connect[0].starts_with("connect failed (amqp://u:xxxxx@127.0.0.1:1): ")) << connect[0];
  EXPECT_EQ(Comments("AmqpClient091.MonitorQueue", "error"),
            (std::vector<std::string>{"queue declare [q] failed: not connected"}));
}

// The three object-store clients as scripts use them, each against its server on loopback; a
// run's time limit ends a transfer in progress.
TEST_F(RemoteClientsTest, ScriptTransfersAgainstObjectStores) {
  using base::testing::ObjectStoreKind;
  using base::testing::ObjectStoreServer;
  auto s3 = ObjectStoreServer::Start(ObjectStoreKind::kS3, {"inbox"});
  auto az = ObjectStoreServer::Start(ObjectStoreKind::kAzure, {"inbox"});
  auto gcs = ObjectStoreServer::Start(ObjectStoreKind::kGcs, {"inbox"});
  ASSERT_TRUE(s3) << s3.error().message();
  ASSERT_TRUE(az) << az.error().message();
  ASSERT_TRUE(gcs) << gcs.error().message();
  ::setenv("STORAGE_EMULATOR_HOST", (*gcs)->endpoint().c_str(), 1);
  WriteWholeFile(P("report.csv"), "a,b\n1,2\n");
  const std::string setups[] = {
      "var c = new S3Client(); c.Configure(" + Q("s3://inbox?pathStyle=true&endpoint=" + (*s3)->endpoint()) +
          ", JSON.stringify({access_key: 'S3RVER', access_secret: 'S3RVER'}));",
      "var c = new AzureClient(); c.Configure('azblob://inbox', JSON.stringify({account_name: " +
          Q((*az)->account()) + ", account_key: " + Q((*az)->account_key()) +
          ", endpoint: " + Q((*az)->AzureBlobEndpoint()) + "}));",
      "var c = new GCSClient(); c.Configure('gcs://inbox', JSON.stringify({credentials_file: " +
          Q((*gcs)->service_account_file()) + "}));",
  };
  for (const std::string& setup : setups) {
    const size_t before = Outs().size();
    const std::string script = setup + R"(
      c.Options.OTFE = true;
      c.Options.OTFEKey = "pw";
      c.Options.UploadWithTempName = true;
      Out(c.Connect());
      Out(c.Upload()" + Q(P("*.csv")) +
                               R"(, "in"));
      var l = c.ListDir("in", LIST_FILES);
      Out(l.length + " " + l[0].Name + " " + l[0].Type);
      Out(c.Stat("in/missing") === null);
      Out(c.Download("/in/report.csv", )" +
                               Q(P("back")) + R"());
      Out(c.DelTree("/"));
      Out(c.Close());
    )";
    auto ran = Run(script);
    if (!ran) {
      for (const auto& l : Lines()) ADD_FAILURE() << l.dump();
    }
    ASSERT_TRUE(ran) << setup << ": " << ran.error().message();
    const std::vector<std::string> outs = Outs();
    EXPECT_EQ(std::vector<std::string>(outs.begin() + static_cast<std::ptrdiff_t>(before), outs.end()),
              (std::vector<std::string>{"true", "true", "1 report.csv FILE", "true", "true", "true", "true"}))
        << setup;
    EXPECT_EQ(ReadWholeFile(P("back/report.csv")), "a,b\n1,2\n");
    std::filesystem::remove_all(P("back"));
  }
}

}  // namespace
}  // namespace skrivo::clients
