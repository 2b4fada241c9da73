// Standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace skrivo::api::http {

// The reason phrase of a status code; empty for a code without one.
[[nodiscard]] std::string_view StatusText(int code);

}  // namespace skrivo::api::http
