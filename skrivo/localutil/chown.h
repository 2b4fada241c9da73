// The access grant behind the script function Chown. On this platform it adds a POSIX ACL
// entry giving the named account full access (read, write, execute) to the path and, for a
// directory, the same entry in its default ACL so that entries made below inherit it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace skrivo::localutil {

base::Status TryChown(std::string_view path, std::string_view account);

}  // namespace skrivo::localutil
