#include "skrivo/clients/remote_clients.h"

#include "skrivo/clients/amqp/amqp_client.h"
#include "skrivo/clients/azure/azure_client.h"
#include "skrivo/clients/ftps/ftps_client.h"
#include "skrivo/clients/gcs/gcs_client.h"
#include "skrivo/clients/s3/s3_client.h"
#include "skrivo/clients/sftp/sftp_client.h"
#include "skrivo/host/dir_list_value.h"
#include "skrivo/host/host_call.h"

namespace skrivo::clients {

namespace {

// A bool, integer or text member of a record, read and written through the host.
template <typename Rec>
void Bind(ObjectSpec& spec, const std::shared_ptr<Rec>& rec, const char* name, bool Rec::*field) {
  spec.Accessor(
      name, [rec, field] { return HostValue((*rec).*field); },
      [rec, field](Args& a) { (*rec).*field = a.Bool(0); });
}
template <typename Rec>
void Bind(ObjectSpec& spec, const std::shared_ptr<Rec>& rec, const char* name, int64_t Rec::*field) {
  spec.Accessor(
      name, [rec, field] { return HostValue((*rec).*field); },
      [rec, field](Args& a) { (*rec).*field = a.Int(0); });
}
template <typename Rec>
void Bind(ObjectSpec& spec, const std::shared_ptr<Rec>& rec, const char* name, std::string Rec::*field) {
  spec.Accessor(
      name, [rec, field] { return HostValue((*rec).*field); },
      [rec, field](Args& a) { (*rec).*field = a.Text(0); });
}

HostValue ItemList(const std::vector<jsapi::DirListItem>& items) {
  HostList list;
  list.reserve(items.size());
  for (const auto& item : items) list.push_back(DirListItemValue(item));
  return HostValue(std::move(list));
}

// The optional JSON payload argument: absent, null or undefined gives none.
std::optional<std::string> PayloadArg(Args& a, size_t i) {
  if (a.Count() <= i || a.IsNullish(i)) return std::nullopt;
  return a.Text(i);
}

// The method set every file client shares, as the script calls it.
template <typename C>
void DescribeFileMethods(ObjectSpec& spec, const std::shared_ptr<C>& c, HostObject* self) {
  spec.Method("Configure", [self, c](Args& a) {
    c->Configure(a.Text(0), PayloadArg(a, 1));
    return HostValue(self->shared_from_this());
  });
  spec.Method("Connect", [c](Args&) { return HostValue(c->Connect()); });
  spec.Method("Close", [c](Args&) { return HostValue(c->Close()); });
  spec.Method("ListDir", [c](Args& a) { return ItemList(c->ListDir(a.Text(0), a.Int(1))); });
  spec.Method("ListDirR", [c](Args& a) { return ItemList(c->ListDirR(a.Text(0), a.Int(1))); });
  spec.Method("ListFiles", [c](Args& a) { return ItemList(c->ListFiles(a.Text(0), a.Text(1))); });
  spec.Method("ListFilesR", [c](Args& a) { return ItemList(c->ListFilesR(a.Text(0), a.Text(1))); });
  spec.Method("MakeDir", [c](Args& a) { return HostValue(c->MakeDir(a.Text(0))); });
  spec.Method("RenDir", [c](Args& a) { return HostValue(c->RenDir(a.Text(0), a.Text(1))); });
  spec.Method("DelDir", [c](Args& a) { return HostValue(c->DelDir(a.Text(0))); });
  spec.Method("DelTree", [c](Args& a) { return HostValue(c->DelTree(a.Text(0))); });
  spec.Method("Stat", [c](Args& a) {
    auto item = c->Stat(a.Text(0));
    return item ? DirListItemValue(*item) : HostValue(HostValue::Null{});
  });
  spec.Method("Rename", [c](Args& a) { return HostValue(c->Rename(a.Text(0), a.Text(1))); });
  spec.Method("Delete", [c](Args& a) { return HostValue(c->Delete(a.Text(0))); });
  spec.Method("Download", [c](Args& a) { return HostValue(c->Download(a.Text(0), a.Text(1))); });
  spec.Method("DownloadR", [c](Args& a) { return HostValue(c->DownloadR(a.Text(0), a.Text(1))); });
  spec.Method("DownloadWithPath",
              [c](Args& a) { return HostValue(c->DownloadWithPath(a.Text(0), a.Text(1), a.Int(2))); });
  spec.Method("DownloadWithPathR",
              [c](Args& a) { return HostValue(c->DownloadWithPathR(a.Text(0), a.Text(1), a.Int(2))); });
  spec.Method("Upload", [c](Args& a) { return HostValue(c->Upload(a.Text(0), a.Text(1))); });
  spec.Method("UploadR", [c](Args& a) { return HostValue(c->UploadR(a.Text(0), a.Text(1))); });
  spec.Method("UploadWithPath",
              [c](Args& a) { return HostValue(c->UploadWithPath(a.Text(0), a.Text(1), a.Int(2))); });
  spec.Method("UploadWithPathR",
              [c](Args& a) { return HostValue(c->UploadWithPathR(a.Text(0), a.Text(1), a.Int(2))); });
  // A script holds no host logger to give; the run's logger stays in place.
  spec.Method("SetMeta", [](Args&) { return HostValue(); });
}

class SftpClientObject final : public HostObject {
 public:
  explicit SftpClientObject(std::shared_ptr<sftp::SftpClient> c) : c_(std::move(c)) {}

  void Describe(ObjectSpec& spec) override {
    using C = sftp::SftpClient;
    Bind<C>(spec, c_, "Host", &C::Host);
    Bind<C>(spec, c_, "User", &C::User);
    Bind<C>(spec, c_, "Pass", &C::Pass);
    Bind<C>(spec, c_, "KeyFile", &C::KeyFile);
    Bind<C>(spec, c_, "KeyFilePass", &C::KeyFilePass);
    Bind<C>(spec, c_, "HostID", &C::HostID);
    Bind<C>(spec, c_, "HostKeyMD5", &C::HostKeyMD5);
    Bind<C>(spec, c_, "HostKeySHA1", &C::HostKeySHA1);
    Bind<C>(spec, c_, "HostKeySHA256", &C::HostKeySHA256);
    Bind<C>(spec, c_, "InsecureSkipVerify", &C::InsecureSkipVerify);
    spec.Accessor("Options", [c = c_] {
      return HostValue(
          std::static_pointer_cast<HostObject>(std::make_shared<ClientOptionsObject>(c->Options)));
    });
    Bind<C>(spec, c_, "PrivateKeyPEM", &C::PrivateKeyPEM);
    DescribeFileMethods(spec, c_, this);
  }

 private:
  std::shared_ptr<sftp::SftpClient> c_;
};

HostValue NewSftpObject(const std::shared_ptr<RunLogger>& logger) {
  auto client = sftp::NewSftpClient(std::make_shared<ClientOptions>(DefaultClientOptions()));
  client->SetMeta(logger);
  return HostValue(
      std::static_pointer_cast<HostObject>(std::make_shared<SftpClientObject>(std::move(client))));
}

class FtpsClientObject final : public HostObject {
 public:
  explicit FtpsClientObject(std::shared_ptr<ftps::FtpsClient> c) : c_(std::move(c)) {}

  void Describe(ObjectSpec& spec) override {
    using C = ftps::FtpsClient;
    Bind<C>(spec, c_, "Host", &C::Host);
    Bind<C>(spec, c_, "User", &C::User);
    Bind<C>(spec, c_, "Pass", &C::Pass);
    Bind<C>(spec, c_, "TLSMode", &C::TLSMode);
    Bind<C>(spec, c_, "InsecureSkipVerify", &C::InsecureSkipVerify);
    spec.Accessor("Options", [c = c_] {
      return HostValue(
          std::static_pointer_cast<HostObject>(std::make_shared<ClientOptionsObject>(c->Options)));
    });
    DescribeFileMethods(spec, c_, this);
    spec.Method("SetMode", [c = c_](Args& a) { return HostValue(c->SetMode(a.Text(0))); });
  }

 private:
  std::shared_ptr<ftps::FtpsClient> c_;
};

HostValue NewFtpsObject(const std::shared_ptr<RunLogger>& logger) {
  auto client = ftps::NewFtpsClient(std::make_shared<ClientOptions>(DefaultClientOptions()));
  client->SetMeta(logger);
  return HostValue(
      std::static_pointer_cast<HostObject>(std::make_shared<FtpsClientObject>(std::move(client))));
}

// A message client: its connection fields and the five methods both protocols share.
template <typename C>
class AmqpClientObject final : public HostObject {
 public:
  explicit AmqpClientObject(std::shared_ptr<C> c) : c_(std::move(c)) {}

  void Describe(ObjectSpec& spec) override {
    Bind<C>(spec, c_, "URL", &C::URL);
    Bind<C>(spec, c_, "User", &C::User);
    Bind<C>(spec, c_, "Pass", &C::Pass);
    Bind<C>(spec, c_, "InsecurePlainAuth", &C::InsecurePlainAuth);
    auto c = c_;
    spec.Method("Connect", [c](Args&) { return HostValue(c->Connect()); });
    spec.Method("Close", [c](Args&) { return HostValue(c->Close()); });
    spec.Method("MonitorQueue", [c](Args& a) {
      c->MonitorQueue(a.Text(0));
      return HostValue();
    });
    spec.Method("GetMessages", [c](Args&) {
      HostList list;
      for (auto& m : c->GetMessages())
        list.push_back(HostRecord{{"ReceivedAt", m.ReceivedAt}, {"Queue", m.Queue}, {"Message", m.Message}});
      return HostValue(std::move(list));
    });
    spec.Method("PostMessage", [c](Args& a) { return HostValue(c->PostMessage(a.Text(0), a.Text(1))); });
    spec.Method("SetMeta", [](Args&) { return HostValue(); });
  }

 private:
  std::shared_ptr<C> c_;
};

template <typename C>
HostValue NewAmqpObject(const std::shared_ptr<RunLogger>& logger) {
  auto client = std::make_shared<C>();
  client->SetMeta(logger);
  return HostValue(
      std::static_pointer_cast<HostObject>(std::make_shared<AmqpClientObject<C>>(std::move(client))));
}

// S3Client, AzureClient and GCSClient: their own fields, then the shared ones.
template <typename C>
class ObjectClientObject final : public HostObject {
 public:
  using Fields = std::function<void(ObjectSpec&, const std::shared_ptr<C>&)>;
  ObjectClientObject(std::shared_ptr<C> c, Fields fields) : c_(std::move(c)), fields_(std::move(fields)) {}

  void Describe(ObjectSpec& spec) override {
    fields_(spec, c_);
    spec.Accessor("Options", [c = c_] {
      return HostValue(
          std::static_pointer_cast<HostObject>(std::make_shared<ClientOptionsObject>(c->Options)));
    });
    DescribeFileMethods(spec, c_, this);
  }

 private:
  std::shared_ptr<C> c_;
  Fields fields_;
};

// A client of the run: its logger, and the run's context, whose deadline and halt end its
// requests.
template <typename C>
HostValue NewObjectClient(std::shared_ptr<C> client, const std::shared_ptr<RunLogger>& logger,
                          typename ObjectClientObject<C>::Fields fields) {
  client->SetMeta(logger);
  client->SetContext(logger->RunContext());
  return HostValue(std::static_pointer_cast<HostObject>(
      std::make_shared<ObjectClientObject<C>>(std::move(client), std::move(fields))));
}

std::shared_ptr<ClientOptions> FreshOptions() {
  return std::make_shared<ClientOptions>(DefaultClientOptions());
}

HostValue NewS3Object(const std::shared_ptr<RunLogger>& logger) {
  using C = s3::S3Client;
  return NewObjectClient(s3::NewS3Client(FreshOptions()), logger,
                         [](ObjectSpec& spec, const std::shared_ptr<C>& c) {
                           Bind<C>(spec, c, "Region", &C::Region);
                           Bind<C>(spec, c, "AccessKey", &C::AccessKey);
                           Bind<C>(spec, c, "SecretKey", &C::SecretKey);
                           Bind<C>(spec, c, "Bucket", &C::Bucket);
                           Bind<C>(spec, c, "Endpoint", &C::Endpoint);
                           Bind<C>(spec, c, "UsePathStyle", &C::UsePathStyle);
                           Bind<C>(spec, c, "EncryptionPass", &C::EncryptionPass);
                           Bind<C>(spec, c, "UseDefaultCredentials", &C::UseDefaultCredentials);
                         });
}

HostValue NewAzureObject(const std::shared_ptr<RunLogger>& logger) {
  using C = azure::AzureClient;
  return NewObjectClient(azure::NewAzureClient(FreshOptions()), logger,
                         [](ObjectSpec& spec, const std::shared_ptr<C>& c) {
                           Bind<C>(spec, c, "AccountName", &C::AccountName);
                           Bind<C>(spec, c, "AccountKey", &C::AccountKey);
                           Bind<C>(spec, c, "Container", &C::Container);
                           Bind<C>(spec, c, "ContainerPath", &C::ContainerPath);
                           Bind<C>(spec, c, "ServiceURL", &C::ServiceURL);
                           Bind<C>(spec, c, "SASToken", &C::SASToken);
                           Bind<C>(spec, c, "EncryptionPass", &C::EncryptionPass);
                         });
}

HostValue NewGCSObject(const std::shared_ptr<RunLogger>& logger) {
  using C = gcs::GCSClient;
  return NewObjectClient(gcs::NewGCSClient(FreshOptions()), logger,
                         [](ObjectSpec& spec, const std::shared_ptr<C>& c) {
                           Bind<C>(spec, c, "Bucket", &C::Bucket);
                           Bind<C>(spec, c, "BucketPath", &C::BucketPath);
                           Bind<C>(spec, c, "ProjectID", &C::ProjectID);
                           Bind<C>(spec, c, "CredentialsFile", &C::CredentialsFile);
                           Bind<C>(spec, c, "EncryptionPass", &C::EncryptionPass);
                           Bind<C>(spec, c, "UseDefaultCredentials", &C::UseDefaultCredentials);
                         });
}

}  // namespace

void ClientOptionsObject::Describe(ObjectSpec& spec) {
  using O = ClientOptions;
  Bind<O>(spec, options_, "StopOnTransferError", &O::StopOnTransferError);
  Bind<O>(spec, options_, "DownloadPolicy", &O::DownloadPolicy);
  Bind<O>(spec, options_, "UploadPolicy", &O::UploadPolicy);
  Bind<O>(spec, options_, "OnDownloadGrantTo", &O::OnDownloadGrantTo);
  Bind<O>(spec, options_, "AdjustTimeOnDownload", &O::AdjustTimeOnDownload);
  Bind<O>(spec, options_, "AdjustTimeOnUpload", &O::AdjustTimeOnUpload);
  Bind<O>(spec, options_, "DownloadWithTempName", &O::DownloadWithTempName);
  Bind<O>(spec, options_, "UploadWithTempName", &O::UploadWithTempName);
  Bind<O>(spec, options_, "DeleteSourceAfterDownload", &O::DeleteSourceAfterDownload);
  Bind<O>(spec, options_, "DeleteSourceAfterUpload", &O::DeleteSourceAfterUpload);
  Bind<O>(spec, options_, "VersionedDownload", &O::VersionedDownload);
  Bind<O>(spec, options_, "VersionedUpload", &O::VersionedUpload);
  Bind<O>(spec, options_, "VersionsToKeepLocal", &O::VersionsToKeepLocal);
  Bind<O>(spec, options_, "VersionsToKeepRemote", &O::VersionsToKeepRemote);
  Bind<O>(spec, options_, "OTFE", &O::OTFE);
  Bind<O>(spec, options_, "OTFEAlgorithm", &O::OTFEAlgorithm);
  Bind<O>(spec, options_, "OTFEKey", &O::OTFEKey);
  Bind<O>(spec, options_, "ConnectTimeoutSeconds", &O::ConnectTimeoutSeconds);
}

const std::vector<std::pair<std::string, ClientMaker>>& RemoteClientConstructors() {
  static const std::vector<std::pair<std::string, ClientMaker>> table = {
      {"SftpClient", NewSftpObject},
      {"FtpsClient", NewFtpsObject},
      {"S3Client", NewS3Object},
      {"AzureClient", NewAzureObject},
      {"GCSClient", NewGCSObject},
      {"AmqpClient091", NewAmqpObject<amqp::Client091>},
      {"AmqpClient10", NewAmqpObject<amqp::Client10>},
  };
  return table;
}

}  // namespace skrivo::clients
