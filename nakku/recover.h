// Turning the payload of a caught exception (this system's form of an abort) into an error.
#pragma once

#include <exception>

#include "base/error.h"

namespace nakku {

// A thrown base::Error is returned itself, unchanged; a thrown text (std::string, const char*)
// or a std::exception becomes a new error with that text; a thrown number becomes a new error
// with its decimal text; anything else (an empty payload too) becomes "unknown panic".
base::Error ConvertRecoverToError(std::exception_ptr payload);

}  // namespace nakku
