/*
 * Defines the two error values that FerroxFS::Hash matches with Is() and reports as
 * ErrNotSupportedByVFS.
 */
#include "kavel/ferroxfs/client.h"

namespace kavel::ferroxfs {

const base::Error ErrHashNotSupportedByConnector("file hashing not supported by this connector");
const base::Error ErrHashNotSupportedByBackend("file hashing not supported by this vfs backend");

}  // namespace kavel::ferroxfs
