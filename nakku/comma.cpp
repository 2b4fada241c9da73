#include "nakku/comma.h"

#include "nakku/utf8.h"

namespace nakku {
std::vector<std::string> GetSliceFromCommaDelimited(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = TrimAscii(TrimAscii(TrimSpace(piece), "\""), "'");
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace nakku
