/*
 * Turns a log field value into text by visiting the variant with one overload for each
 * alternative.
 */
#include "kavel/kavel/log.h"

#include <fmt/format.h>

namespace kavel {

std::string LogValueText(const LogValue& v) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(uint64_t i) const { return fmt::format("{}", i); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    // Elements are joined by single spaces inside brackets, so an empty list prints as [].
    std::string operator()(const std::vector<int64_t>& l) const { return fmt::format("[{}]", fmt::join(l, " ")); }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace kavel
