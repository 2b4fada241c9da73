// The back-ends scripts can build by type word. The local disk (plain and encrypted) and the
// object stores ("S3", "Azure", "GCP") are built in; the other type words ("SFTP", "FERROX")
// resolve through this registry, which each back-end's subsystem fills when the host wires it
// in (a registered constructor also replaces a built-in one). A type word with no constructor
// fails with a clear error.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kavel/kavel/log.h"
#include "kavel/kavel/permissions.h"
#include "kavel/kavel/vfs.h"

namespace skrivo::api::vfs {

// What a back-end constructor receives: the script's arguments and the run's services.
struct VFSBackendRequest {
  std::string type;     // the resolved type word
  std::string target;   // applied last by the back-end (its WithURL / WithRoot)
  std::string payload;  // the payload JSON text as the script gave it
  kavel::PermissionCheckerPtr checker;
  kavel::LogCB log;
  std::string session;  // the script id (sent with every Ferrox call)
  std::string user;     // the run's user name (sent with every Ferrox call)
  std::any ferrox_client;  // "FERROX" only: what the host's hook returned (not empty)
};

// What the "FERROX" constructor returns when ferrox_client does not hold a Ferrox client.
inline constexpr std::string_view kUnexpectedFerroxClient = "kavel: unexpected FERROX client type";

using VFSBackendCtor = std::function<base::Result<kavel::VirtualFSPtr>(const VFSBackendRequest&)>;

// The SFTP payload's retry_interval as a duration ("1s", "1m30s"); 1 second when the text
// does not parse, also when it is empty.
std::chrono::nanoseconds SftpRetryInterval(std::string_view text);

// Registers (or replaces) the constructor of a type word. Safe from any thread.
void RegisterVFSBackend(std::string type_word, VFSBackendCtor ctor);
// The constructor of a type word, or an empty function.
VFSBackendCtor FindVFSBackend(std::string_view type_word);

}  // namespace skrivo::api::vfs
