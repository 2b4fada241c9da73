// FtpsClient: the script's client for FTP servers, in plain FTP or with explicit or implicit
// TLS. Its fields are set by Configure or directly by the script; every method reports failures
// through the logger and its result, never by raising.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "skrivo/clients/ftps/ftp_listing.h"
#include "skrivo/clients/local_files.h"
#include "skrivo/clients/logger.h"
#include "skrivo/clients/options.h"
#include "skrivo/clients/transfer_client.h"
#include "skrivo/jsapi/dir_list_item.h"

namespace skrivo::clients::ftps {

class Session;

inline constexpr int64_t TLS_MODE_NONE = 0;
inline constexpr int64_t TLS_MODE_EXPLICIT = 1;
inline constexpr int64_t TLS_MODE_IMPLICIT = 2;

class FtpsClient : public TransferClient {
 public:
  explicit FtpsClient(std::shared_ptr<ClientOptions> options);
  ~FtpsClient() override;
  FtpsClient(const FtpsClient&) = delete;
  FtpsClient& operator=(const FtpsClient&) = delete;

  std::string Host;  // host:port, IPv6 hosts in brackets
  std::string User;
  std::string Pass;
  int64_t TLSMode = TLS_MODE_NONE;
  bool InsecureSkipVerify = false;

  // url is "ftp://", "ftpes://" (explicit TLS) or "ftps://" (implicit TLS) with user, host, port
  // and "?insecure=true"; payload the optional JSON text of the shared option keys.
  FtpsClient& Configure(const std::string& url,
                        const std::optional<std::string>& payload = std::nullopt) override;
  bool Connect() override;
  bool Close() override;
  bool Connected() const override { return session_ != nullptr; }
  bool SetMode(const std::string& mode);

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

 private:
  using Visitor = std::function<bool(const std::string& full, const ListEntry& entry)>;

  bool internalDownload(const std::string& pattern, const std::string& local_dir, bool recursive, int64_t cut,
                        bool with_path) override;
  bool internalUpload(const std::string& pattern, const std::string& remote_dir, bool recursive, int64_t cut,
                      bool with_path) override;
  bool doActualDownload(const std::string& remote, const std::string& local, TimePoint time);
  bool doActualUpload(const std::string& local, const std::string& remote, const LocalInfo& info);
  // A download whose local path stays inside local_dir; any other is refused as a failed file.
  bool DownloadInside(const std::string& remote, const std::string& local, const std::string& local_dir,
                      TimePoint time);
  bool shouldOverwriteLocal(const std::string& local, const std::string& remote);
  bool shouldOverwrite(const std::string& remote, const LocalInfo& local);
  // Moves remote into ".ver" beside it; fails when it exists and cannot be moved.
  [[nodiscard]] base::Status versionedBackup(const std::string& remote);
  void pruneRemoteVersions(const std::string& folder, const std::string& name);
  // Depth first, parents before children; false from the visitor ends the whole walk.
  bool WalkFTP(const std::string& root, const Visitor& visit);
  std::optional<ListEntry> StatEntry(const std::string& path);
  // The session, or null after logging "not connected" under where.
  Session* Need(std::string_view where);
  void ApplyPayload(const std::string& text);

  std::unique_ptr<Session> session_;
};

std::shared_ptr<FtpsClient> NewFtpsClient(std::shared_ptr<ClientOptions> options);

}  // namespace skrivo::clients::ftps
