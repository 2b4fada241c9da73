// The script methods every object-store client shares (S3, Azure Blob, Google Cloud Storage):
// folders shown over "/"-separated names, listings, single-object operations, and the download
// and upload drivers with the transfer options (overwrite policies, temporary names, version
// backups, on-the-fly encryption). Each store's client adds its fields, Configure and Connect,
// and hands this class its service once connected. Failures go to the logger; nothing raises.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "skrivo/clients/local_files.h"
#include "skrivo/clients/logger.h"
#include "skrivo/clients/objstore/object_api.h"
#include "skrivo/clients/options.h"
#include "skrivo/clients/transfer_client.h"
#include "skrivo/jsapi/dir_list_item.h"

namespace skrivo::clients::objstore {

// The store whose texts the messages use.
enum class Dialect { kS3, kAzure, kGcs };

class ObjectClient : public TransferClient {
 public:
  ObjectClient(Dialect dialect, std::string type_name, std::shared_ptr<ClientOptions> options);
  ~ObjectClient() override;
  ObjectClient(const ObjectClient&) = delete;
  ObjectClient& operator=(const ObjectClient&) = delete;

  bool Connected() const override { return api_ != nullptr; }
  // Drops the connection; true.
  bool Close() override;

  std::vector<jsapi::DirListItem> ListDir(const std::string& path, int64_t listing_type) override;
  std::vector<jsapi::DirListItem> ListDirR(const std::string& path, int64_t listing_type) override;
  std::vector<jsapi::DirListItem> ListFiles(const std::string& path, const std::string& mask) override;
  std::vector<jsapi::DirListItem> ListFilesR(const std::string& path, const std::string& mask) override;
  bool MakeDir(const std::string& path) override;
  bool RenDir(const std::string& from, const std::string& to) override;
  bool DelDir(const std::string& path) override;
  bool DelTree(const std::string& path) override;
  std::optional<jsapi::DirListItem> Stat(const std::string& path) override;
  bool Rename(const std::string& from, const std::string& to) override;
  bool Delete(const std::string& path) override;

  // The script run's context: its deadline and halt end every request of this client.
  void SetContext(base::ContextPtr ctx);

 protected:
  Logger& log() { return *logger_; }
  std::string W(std::string_view method) const { return type_ + "." + std::string(method); }
  const base::ContextPtr& context() const { return ctx_; }
  // Refuses a pass phrase this client has no use for, rather than ignoring it (the files would
  // be stored in clear while the script believes otherwise).
  [[nodiscard]] bool RefuseEncryptionPass(const std::string& pass);
  // How a stored name appears in the transfer messages.
  virtual std::string Shown(const std::string& name) const { return name; }

  std::unique_ptr<ObjectApi> api_;

 private:
  ObjectApi* Need(std::string_view method);
  bool internalDownload(const std::string& pattern, const std::string& folder, bool recursive, int64_t cut,
                        bool with_path) override;
  bool internalUpload(const std::string& pattern, const std::string& folder, bool recursive, int64_t cut,
                      bool with_path) override;
  // fetched: the object's body when it was read ahead, else the object is opened here.
  bool doActualDownload(ObjectApi& api, const ObjectInfo& object, const std::string& local,
                        const std::string* fetched = nullptr);
  bool doActualUpload(ObjectApi& api, const std::string& local, const std::string& key,
                      const LocalInfo& info);
  bool shouldOverwriteLocal(const std::string& local, const std::string& key);
  bool shouldOverwriteRemote(const std::string& key, const LocalInfo& info);
  // Moves the object at key into the version folder; nothing when there is no such object.
  [[nodiscard]] base::Status versionedBackup(ObjectApi& api, const std::string& key);
  void pruneRemoteVersions(ObjectApi& api, const std::string& folder, const std::string& name);
  // Texts that differ between the stores.
  std::string CopyFailed(const std::string& from, const std::string& to, const base::Error& err) const;
  std::string DeleteFailed(const std::string& key, const base::Error& err) const;

  Dialect dialect_;
  std::string type_;
  base::ContextPtr ctx_;
};

}  // namespace skrivo::clients::objstore
