// TransferClient: the script methods every file-transfer client offers (SFTP, FTP/FTPS and the
// object stores), whatever protocol it speaks. Each client adds its own connection fields and
// implements the listing, file and folder operations and the two transfer drivers; the eight
// download and upload forms are calls of those drivers. Failures go to the logger and the
// result; nothing raises.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "skrivo/clients/logger.h"
#include "skrivo/clients/options.h"
#include "skrivo/jsapi/dir_list_item.h"

namespace skrivo::clients {

class TransferClient {
 public:
  virtual ~TransferClient() = default;
  TransferClient(const TransferClient&) = delete;
  TransferClient& operator=(const TransferClient&) = delete;

  std::shared_ptr<ClientOptions> Options;

  // Sets the fields from a URL of the client's scheme and the optional JSON payload.
  virtual TransferClient& Configure(const std::string& url,
                                    const std::optional<std::string>& payload = std::nullopt) = 0;
  virtual bool Connect() = 0;
  virtual bool Close() = 0;
  virtual bool Connected() const = 0;

  virtual std::vector<jsapi::DirListItem> ListDir(const std::string& path, int64_t listing_type) = 0;
  virtual std::vector<jsapi::DirListItem> ListDirR(const std::string& path, int64_t listing_type) = 0;
  virtual std::vector<jsapi::DirListItem> ListFiles(const std::string& path, const std::string& mask) = 0;
  virtual std::vector<jsapi::DirListItem> ListFilesR(const std::string& path, const std::string& mask) = 0;
  virtual bool MakeDir(const std::string& path) = 0;
  virtual bool RenDir(const std::string& from, const std::string& to) = 0;
  virtual bool DelDir(const std::string& path) = 0;
  virtual bool DelTree(const std::string& path) = 0;
  virtual std::optional<jsapi::DirListItem> Stat(const std::string& path) = 0;
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  virtual bool Delete(const std::string& path) = 0;

  // The forms ending in R descend into folders; WithPath keeps each file's path below the
  // pattern's folder, less its first cut elements.
  bool Download(const std::string& pattern, const std::string& local_folder) {
    return internalDownload(pattern, local_folder, false, 0, false);
  }
  bool DownloadR(const std::string& pattern, const std::string& local_folder) {
    return internalDownload(pattern, local_folder, true, 0, false);
  }
  bool DownloadWithPath(const std::string& pattern, const std::string& local_folder, int64_t cut) {
    return internalDownload(pattern, local_folder, false, cut, true);
  }
  bool DownloadWithPathR(const std::string& pattern, const std::string& local_folder, int64_t cut) {
    return internalDownload(pattern, local_folder, true, cut, true);
  }
  bool Upload(const std::string& pattern, const std::string& remote_folder) {
    return internalUpload(pattern, remote_folder, false, 0, false);
  }
  bool UploadR(const std::string& pattern, const std::string& remote_folder) {
    return internalUpload(pattern, remote_folder, true, 0, false);
  }
  bool UploadWithPath(const std::string& pattern, const std::string& remote_folder, int64_t cut) {
    return internalUpload(pattern, remote_folder, false, cut, true);
  }
  bool UploadWithPathR(const std::string& pattern, const std::string& remote_folder, int64_t cut) {
    return internalUpload(pattern, remote_folder, true, cut, true);
  }

  // Where the client logs; null discards.
  void SetMeta(std::shared_ptr<Logger> logger) {
    logger_ = logger ? std::move(logger) : std::make_shared<DiscardLogger>();
  }

 protected:
  explicit TransferClient(std::shared_ptr<ClientOptions> options) : Options(std::move(options)) {}

  virtual bool internalDownload(const std::string& pattern, const std::string& local_folder, bool recursive,
                                int64_t cut, bool with_path) = 0;
  virtual bool internalUpload(const std::string& pattern, const std::string& remote_folder, bool recursive,
                              int64_t cut, bool with_path) = 0;

  // True for a success; else logs "<what>: <error>" under where and gives false.
  bool Done(std::string_view where, std::string_view what, const base::Status& st) {
    if (st) return true;
    logger_->Error(where, std::string(what) + ": " + st.error().message());
    return false;
  }

  std::shared_ptr<Logger> logger_ = std::make_shared<DiscardLogger>();
};

}  // namespace skrivo::clients
