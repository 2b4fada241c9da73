#include "skrivo/api/vfs/remote_vfs.h"

#include "kavel/ferroxfs/client.h"
#include "kavel/ferroxfs/ferrox_fs.h"
#include "kavel/sftpfs/sftp_fs.h"

namespace skrivo::api::vfs {

base::Result<kavel::VirtualFSPtr> NewSftpVFS(const VFSBackendRequest& req) {
  namespace sf = kavel::sftpfs;
  const sf::SftpPayload p = sf::ValidSftpPayloadFromString(req.payload);
  std::vector<sf::Option> opts = {sf::WithPermissionChecker(req.checker), sf::WithLogCallback(req.log)};
  if (!p.Username.empty()) opts.push_back(sf::WithSftpUser(p.Username));
  if (!p.Password.empty()) opts.push_back(sf::WithPassword(p.Password));
  if (!p.PrivateKey.empty()) opts.push_back(sf::WithPrivateKey(p.PrivateKey));
  if (!p.PrivateKeyPass.empty()) opts.push_back(sf::WithPrivateKeyPassphrase(p.PrivateKeyPass));
  if (p.MaxRetries != 0) opts.push_back(sf::WithMaxRetries(static_cast<int>(p.MaxRetries)));
  opts.push_back(sf::WithRetryInterval(p.RetryIntervalDuration()));
  opts.push_back(sf::WithURL(req.target));
  return sf::New(opts);
}

base::Result<kavel::VirtualFSPtr> NewFerroxVFS(const VFSBackendRequest& req) {
  const auto* client = std::any_cast<kavel::ferroxfs::IClientPtr>(&req.ferrox_client);
  if (client == nullptr || *client == nullptr) return base::Fail(base::Error(std::string(kUnexpectedFerroxClient)));
  namespace fx = kavel::ferroxfs;
  return fx::New({fx::WithPermissionChecker(req.checker), fx::WithFerroxClient(*client), fx::WithSession(req.session),
                  fx::WithUser(req.user), fx::WithLogCallback(req.log), fx::WithURL(req.target)});
}

void RegisterRemoteVFSBackends() {
  RegisterVFSBackend("SFTP", NewSftpVFS);
  RegisterVFSBackend("FERROX", NewFerroxVFS);
}

}  // namespace skrivo::api::vfs
