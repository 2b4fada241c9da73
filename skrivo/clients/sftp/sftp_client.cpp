#include "skrivo/clients/sftp/sftp_client.h"

#include <algorithm>
#include <cctype>

#include "kavel/sftpconn/host_key_fingerprint.h"
#include "nakku/utf8.h"
#include "skrivo/clients/internal/listing/listing.h"
#include "skrivo/clients/paths.h"
#include "skrivo/clients/sftp/session.h"
#include "skrivo/clients/transfer.h"
#include "skrivo/clients/url.h"
#include "skrivo/localutil/ssh_keys.h"

namespace skrivo::clients::sftp {
namespace {

constexpr std::string_view kType = "SftpClient";

std::string W(std::string_view method) {
  return std::string(kType) + "." + std::string(method);
}

jsapi::DirListItem Item(const std::string& name, const RemoteEntry& e) {
  return jsapi::FileInfoToDirListItem(name, e.size, e.mod_time, e.is_dir);
}

using kavel::sftpconn::HostKeyFingerprintIs;
using kavel::sftpconn::HostKeyHash;
using clients::ParseUrl;
using clients::QueryPairs;

// host and port of an address "host:port", "[v6]:port" or a bare host.
std::pair<std::string, int> SplitAddress(const std::string& address) {
  std::string host = address;
  int port = 22;
  size_t colon = address.rfind(':');
  bool bracketed = !address.empty() && address.front() == '[';
  size_t close = address.find(']');
  if (colon != std::string::npos && (!bracketed || colon > close) &&
      (bracketed || address.find(':') == colon)) {
    host = address.substr(0, colon);
    try {
      port = std::stoi(address.substr(colon + 1));
    } catch (...) {
      port = 0;
    }
  }
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

bool HasPort(const std::string& address) {
  if (!address.empty() && address.front() == '[') return address.find("]:") != std::string::npos;
  size_t first = address.find(':');
  return first != std::string::npos && first == address.rfind(':');
}

}  // namespace

SftpClient::SftpClient(std::shared_ptr<ClientOptions> options) : TransferClient(std::move(options)) {}

SftpClient::~SftpClient() = default;

std::shared_ptr<SftpClient> NewSftpClient(std::shared_ptr<ClientOptions> options) {
  return std::make_shared<SftpClient>(std::move(options));
}

SftpClient& SftpClient::Configure(const std::string& url, const std::optional<std::string>& payload) {
  if (auto p = ParseUrl(url); p && nakku::AsciiLower(p->scheme) == "sftp") {
    if (!p->host.empty()) {
      const std::string port = p->port.empty() ? "22" : p->port;
      Host = p->host.find(':') != std::string::npos ? "[" + p->host + "]:" + port : p->host + ":" + port;
    }
    if (!p->user.empty()) User = p->user;
    if (!p->password.empty()) Pass = p->password;
    for (const auto& [key, value] : QueryPairs(p->query)) {
      if (value.empty()) continue;
      if (key == "hostKeyMD5")
        HostKeyMD5 = value;
      else if (key == "hostKeySHA1")
        HostKeySHA1 = value;
      else if (key == "hostKeySHA256")
        HostKeySHA256 = value;
      else if (key == "keyFile")
        KeyFile = value;
      else if (key == "keyFilePass")
        KeyFilePass = value;
      else if (key == "hostID")
        HostID = value;
    }
  }
  ApplyPayload(payload.value_or(""));
  return *this;
}

void SftpClient::ApplyPayload(const std::string& text) {
  const nakku::Json j = ParsePayload(text);
  if (j.is_object()) {
    std::string key, key_pass, md5, sha1, sha256;
    auto text_of = [&](const char* name, std::string& out) {
      if (auto it = j.find(name); it != j.end()) (void)payload::ReadText(*it, out);
    };
    text_of("private_key", key);
    text_of("private_key_pass", key_pass);
    text_of("host_key_md5", md5);
    text_of("host_key_sha1", sha1);
    text_of("host_key_sha256", sha256);
    if (!key.empty()) {
      PrivateKeyPEM = key;
      KeyFilePass = key_pass;
    }
    if (!md5.empty()) HostKeyMD5 = md5;
    if (!sha1.empty()) HostKeySHA1 = sha1;
    if (!sha256.empty()) HostKeySHA256 = sha256;
  }
  ApplyToOptions(ReadClientPayload(j), *Options);
}

base::Status SftpClient::internalHostKeyCallback(const std::string& address, const HostKeyPrints& prints) {
  if (InsecureSkipVerify) {
    logger_->Warn(W("Connect"),
                  "host key of " + address + " accepted without verification (InsecureSkipVerify)");
    return base::Ok();
  }
  if (!HostKeyMD5.empty()) {
    if (HostKeyFingerprintIs(HostKeyHash::kMD5, HostKeyMD5, prints)) return base::Ok();
    return base::Fail(base::Errorf("host key MD5 mismatch: got {} want {}", prints.md5, HostKeyMD5));
  }
  if (!HostKeySHA1.empty()) {
    if (HostKeyFingerprintIs(HostKeyHash::kSHA1, HostKeySHA1, prints)) return base::Ok();
    return base::Fail(base::Errorf("host key SHA1 mismatch: got {} want {}", prints.sha1, HostKeySHA1));
  }
  if (!HostKeySHA256.empty()) {
    if (HostKeyFingerprintIs(HostKeyHash::kSHA256, HostKeySHA256, prints)) return base::Ok();
    return base::Fail(base::Errorf("host key SHA256 mismatch: got {} want {}", prints.sha256, HostKeySHA256));
  }
  return base::Fail(base::Errorf(
      "no host key fingerprint configured; refusing connection to {} (its host key is {}: set HostKeySHA256 to "
      "it once you have checked it)",
      address, prints.sha256));
}

bool SftpClient::Connect() {
  const std::string where = W("Connect");
  if (Host.empty()) {
    logger_->Error(where, "Host is empty");
    return false;
  }
  const std::string address = HasPort(Host) ? Host : Host + ":22";
  // Exactly one method is offered: a key that loads, else the password.
  std::optional<skrivo::localutil::SSHAuthMethod> key;
  if (!PrivateKeyPEM.empty()) {
    auto k = skrivo::localutil::LoadSSHKeyPEM(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(PrivateKeyPEM.data()),
                                 PrivateKeyPEM.size()),
        KeyFilePass);
    if (k)
      key = std::move(*k);
    else
      logger_->Error(where, "failed to parse inline private key: " + k.error().message());
  }
  if (!key && !KeyFile.empty()) {
    auto k = skrivo::localutil::LoadSSHKeyFile(KeyFile, KeyFilePass);
    if (k)
      key = std::move(*k);
    else
      logger_->Error(where, "failed to load key file: " + k.error().message());
  }
  DialSettings st;
  std::tie(st.host, st.port) = SplitAddress(address);
  st.address = address;
  st.user = User;
  st.password = Pass;
  if (key && !key->signers.empty()) st.key = key->signers.front()->key();
  st.connect_timeout_seconds = Options->ConnectTimeoutSeconds;
  st.check_host_key = [&](const HostKeyPrints& p) { return internalHostKeyCallback(address, p); };
  st.on_banner = [&](const std::string& banner) {
    std::string b = banner;
    b.erase(0, b.find_first_not_of(" \t\r\n"));
    b.erase(b.find_last_not_of(" \t\r\n") + 1);
    logger_->Debug(where, "banner: " + b);
  };
  auto session = Session::Dial(st);
  if (!session) {
    logger_->Error(where, "SSH dial failed: " + session.error().message());
    return false;
  }
  if (auto s = (*session)->StartSftp(); !s) {
    logger_->Error(where, "SFTP subsystem failed: " + s.error().message());
    return false;
  }
  session_ = std::move(*session);
  logger_->Info(where, "connected to " + address);
  return true;
}

bool SftpClient::Close() {
  bool ok = true;
  if (session_) {
    if (auto s = session_->CloseSftp(); !s) {
      logger_->Error(W("Close"), "SFTP close error: " + s.error().message());
      ok = false;
    }
    if (auto s = session_->CloseSsh(); !s) {
      logger_->Error(W("Close"), "SSH close error: " + s.error().message());
      ok = false;
    }
    session_.reset();
  }
  return ok;
}

Session* SftpClient::Need(std::string_view where) {
  if (!session_) logger_->Error(where, "not connected");
  return session_.get();
}

std::vector<jsapi::DirListItem> SftpClient::ListDir(const std::string& path, int64_t listing_type) {
  std::vector<jsapi::DirListItem> out;
  Session* s = Need(W("ListDir"));
  if (!s) return out;
  auto entries = s->ReadDir(path);
  if (!entries) {
    logger_->Error(W("ListDir"), "ReadDir " + path + ": " + entries.error().message());
    return out;
  }
  for (const RemoteEntry& e : *entries)
    if (PassesTypeFilter(listing_type, e.is_dir)) out.push_back(Item(e.name, e));
  return out;
}

std::vector<jsapi::DirListItem> SftpClient::ListDirR(const std::string& path, int64_t listing_type) {
  std::vector<jsapi::DirListItem> out;
  Session* s = Need(W("ListDirR"));
  if (!s) return out;
  WalkRemote(*s, path, [&](const WalkStep& step) {
    if (!step.err.ok()) return true;
    std::string rel = internal::listing::RelName(path, step.path);
    if (!rel.empty() && PassesTypeFilter(listing_type, step.info.is_dir)) out.push_back(Item(rel, step.info));
    return true;
  });
  return out;
}

std::vector<jsapi::DirListItem> SftpClient::ListFiles(const std::string& path, const std::string& mask) {
  std::vector<jsapi::DirListItem> out;
  Session* s = Need(W("ListFiles"));
  if (!s) return out;
  auto entries = s->ReadDir(path);
  if (!entries) {
    logger_->Error(W("ListFiles"), "ReadDir " + path + ": " + entries.error().message());
    return out;
  }
  for (const RemoteEntry& e : *entries)
    if (!e.is_dir && MatchesMask(mask, e.name)) out.push_back(Item(e.name, e));
  return out;
}

std::vector<jsapi::DirListItem> SftpClient::ListFilesR(const std::string& path, const std::string& mask) {
  std::vector<jsapi::DirListItem> out;
  Session* s = Need(W("ListFilesR"));
  if (!s) return out;
  WalkRemote(*s, path, [&](const WalkStep& step) {
    if (step.err.ok() && !step.info.is_dir && MatchesMask(mask, LastElement(step.path)))
      out.push_back(Item(internal::listing::RelName(path, step.path), step.info));
    return true;
  });
  return out;
}

bool SftpClient::MakeDir(const std::string& path) {
  Session* s = Need(W("MakeDir"));
  if (!s) return false;
  return Done(W("MakeDir"), "MkdirAll " + path, s->MkdirAll(path));
}

bool SftpClient::RenDir(const std::string& from, const std::string& to) {
  Session* s = Need(W("RenDir"));
  if (!s) return false;
  return Done(W("RenDir"), "rename " + from + " -> " + to, s->Rename(from, to));
}

bool SftpClient::Rename(const std::string& from, const std::string& to) {
  Session* s = Need(W("Rename"));
  if (!s) return false;
  return Done(W("Rename"), "rename " + from + " -> " + to, s->Rename(from, to));
}

bool SftpClient::DelDir(const std::string& path) {
  Session* s = Need(W("DelDir"));
  if (!s) return false;
  return Done(W("DelDir"), "RemoveDirectory " + path, s->RemoveDir(path));
}

bool SftpClient::DelTree(const std::string& path) {
  Session* s = Need(W("DelTree"));
  if (!s) return false;
  std::vector<std::string> folders, others;
  WalkRemote(*s, path, [&](const WalkStep& step) {
    if (step.err.ok()) (step.info.is_dir ? folders : others).push_back(step.path);
    return true;
  });
  bool ok = true;
  for (const std::string& e : others) {
    if (!Done(W("DelTree"), "Remove " + e, s->Remove(e))) ok = false;
  }
  std::sort(folders.begin(), folders.end(), std::greater<>());
  for (const std::string& f : folders) {
    if (!Done(W("DelTree"), "RemoveDirectory " + f, s->RemoveDir(f))) ok = false;
  }
  return ok;
}

std::optional<jsapi::DirListItem> SftpClient::Stat(const std::string& path) {
  Session* s = Need(W("Stat"));
  if (!s) return std::nullopt;
  auto st = s->Stat(path);
  if (!st) {
    logger_->Trace(W("Stat"), "stat " + path + ": " + st.error().message());
    return std::nullopt;
  }
  return Item(internal::listing::BaseName(path), *st);
}

bool SftpClient::Delete(const std::string& path) {
  Session* s = Need(W("Delete"));
  if (!s) return false;
  return Done(W("Delete"), "delete " + path, s->Remove(path));
}

bool SftpClient::internalDownload(const std::string& pattern, const std::string& folder, bool recursive,
                                  int64_t cut, bool with_path) {
  Session* s = Need(W("Download"));
  if (!s) return false;
  return Transfer(std::string(kType), *Options, *logger_, *s)
      .internalDownload(pattern, folder, recursive, cut, with_path);
}

bool SftpClient::internalUpload(const std::string& pattern, const std::string& folder, bool recursive,
                                int64_t cut, bool with_path) {
  Session* s = Need(W("Upload"));
  if (!s) return false;
  return Transfer(std::string(kType), *Options, *logger_, *s)
      .internalUpload(pattern, folder, recursive, cut, with_path);
}

}  // namespace skrivo::clients::sftp
