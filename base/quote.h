// Quoted text for messages: the %q form of the system's messages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// s in double quotes, with quotes and backslashes escaped, \a \b \f \n \r \t \v as such and
// other control bytes as \xNN.
[[nodiscard]] std::string QuoteText(std::string_view s);

}  // namespace base
