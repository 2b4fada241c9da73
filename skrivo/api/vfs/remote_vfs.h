// The constructors of the remote back-ends for the script engine's VFS bridge:
// "SFTP" (kavel/sftpfs) and "FERROX" (kavel/ferroxfs over the host's Ferrox client).
#pragma once

#include "skrivo/api/vfs/vfs_backends.h"

namespace skrivo::api::vfs {

// "SFTP": the payload's credentials and retry settings first, the target last (so what the
// target carries overrides the payload).
base::Result<kavel::VirtualFSPtr> NewSftpVFS(const VFSBackendRequest& req);

// "FERROX": the request's client must be a kavel::ferroxfs::IClientPtr, else
// kUnexpectedFerroxClient; the payload is not read.
base::Result<kavel::VirtualFSPtr> NewFerroxVFS(const VFSBackendRequest& req);

// Registers the constructors above under their type words (idempotent).
void RegisterRemoteVFSBackends();

}  // namespace skrivo::api::vfs
