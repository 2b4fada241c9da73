// Random buffers for the overwrite passes of secure erasure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/error.h"

namespace skrivo::localutil {

// n bytes from the operating system's cryptographic random source.
base::Result<std::vector<uint8_t>> RandomBuf(size_t n);

}  // namespace skrivo::localutil
