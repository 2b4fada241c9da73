// The object-store back-ends scripts build by the type words "S3", "Azure" and "GCP": the
// payload parsed by each back-end, its options in a fixed order, the target last.
#pragma once

#include "base/error.h"
#include "kavel/kavel/vfs.h"
#include "skrivo/api/vfs/vfs_backends.h"

namespace skrivo::api::vfs {

// The constructor of a cloud type word, or an empty function for any other word.
VFSBackendCtor CloudBackend(std::string_view type_word);

}  // namespace skrivo::api::vfs
