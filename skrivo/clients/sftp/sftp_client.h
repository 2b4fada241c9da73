// SftpClient: the script's client for SSH servers with the SFTP subsystem. Its fields are set by
// Configure or directly by the script; Connect checks the server's host key against a pinned
// fingerprint (or is told explicitly to skip the check) and logs in with one method: an inline
// key, a key file, else the password. Every method reports failures through the logger and its
// result, never by raising.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kavel/sftpconn/connection.h"
#include "skrivo/clients/logger.h"
#include "skrivo/clients/options.h"
#include "skrivo/clients/transfer_client.h"
#include "skrivo/jsapi/dir_list_item.h"

namespace skrivo::clients::sftp {

class Session;

class SftpClient : public TransferClient {
 public:
  explicit SftpClient(std::shared_ptr<ClientOptions> options);
  ~SftpClient() override;
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  std::string Host;  // host:port, IPv6 hosts in brackets
  std::string User;
  std::string Pass;
  std::string KeyFile;
  std::string KeyFilePass;
  std::string HostID;
  std::string HostKeyMD5;
  std::string HostKeySHA1;
  std::string HostKeySHA256;
  bool InsecureSkipVerify = false;
  std::string PrivateKeyPEM;

  // url is "sftp://user:pass@host:port/?hostKeySHA256=..."; payload the optional JSON text.
  SftpClient& Configure(const std::string& url,
                        const std::optional<std::string>& payload = std::nullopt) override;
  bool Connect() override;
  bool Close() override;
  bool Connected() const override { return session_ != nullptr; }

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
  bool internalDownload(const std::string& pattern, const std::string& folder, bool recursive, int64_t cut,
                        bool with_path) override;
  bool internalUpload(const std::string& pattern, const std::string& folder, bool recursive, int64_t cut,
                      bool with_path) override;
  // The session, or null after logging "not connected" under where.
  Session* Need(std::string_view where);
  [[nodiscard]] base::Status internalHostKeyCallback(const std::string& address, const kavel::sftpconn::HostKeyPrints& prints);
  void ApplyPayload(const std::string& text);

  std::unique_ptr<Session> session_;
};

std::shared_ptr<SftpClient> NewSftpClient(std::shared_ptr<ClientOptions> options);

}  // namespace skrivo::clients::sftp
