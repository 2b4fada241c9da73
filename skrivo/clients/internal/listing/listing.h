// Names of listed remote entries, relative to the root a listing started from.
#pragma once

#include <string>
#include <string_view>

namespace skrivo::clients::internal::listing {

// The name of path relative to root (slash paths, both cleaned lexically): "" when they are
// equal, the part below root when path lies under it, else BaseName(path).
std::string RelName(std::string_view root, std::string_view path);

// The name of an object-store key in a listing of the folder prefix: key without prefix (when it
// starts with it), then without one trailing "/".
std::string RelKey(std::string_view prefix, std::string_view key);

// The last element of a slash path: "." for "", "/" when only slashes are left.
std::string BaseName(std::string_view path);

}  // namespace skrivo::clients::internal::listing
