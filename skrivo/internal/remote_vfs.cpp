/*
 * Supplies the "FERROX" virtual file system backend, which passes a request's client, session,
 * user, target, permission checker and log callback on as options.
 */
#include "skrivo/internal/remote_vfs.h"

#include "ferrox-lib/ferroxlib/client.h"
#include "kavel/ferroxfs/ferrox_fs.h"

namespace skrivo::internal {

base::Result<kavel::VirtualFSPtr> NewFerroxVFS(const VFSBackendRequest& req) {
  // The pointer form of any_cast yields nullptr for an empty any or another type instead of
  // throwing.
  const auto* client = std::any_cast<ferrox_lib::ferroxlib::IClientPtr>(&req.ferrox_client);
  if (client == nullptr || *client == nullptr) return base::Fail(base::Error(std::string(kUnexpectedFerroxClient)));
  namespace fx = kavel::ferroxfs;
  return fx::New({fx::WithPermissionChecker(req.checker), fx::WithFerroxClient(*client), fx::WithSession(req.session),
                  fx::WithUser(req.user), fx::WithLogCallback(req.log), fx::WithURL(req.target)});
}

void RegisterRemoteVFSBackends() {
  RegisterVFSBackend("FERROX", NewFerroxVFS);
}

}  // namespace skrivo::internal
