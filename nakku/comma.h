// Splitting comma-separated settings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nakku {

// The items of a comma-separated text in order: each piece trimmed of surrounding white
// space, then of surrounding double quotes, then of surrounding single quotes; empty pieces
// are dropped.
std::vector<std::string> GetSliceFromCommaDelimited(std::string_view text);

}  // namespace nakku
