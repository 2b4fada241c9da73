// What every fuzz target shares: the invariant check that makes libFuzzer keep the input.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace movrit_fuzz {

// A broken invariant is a finding: print what broke and abort, so the input is saved.
template <class... Args>
void Check(bool ok, fmt::format_string<Args...> what, Args&&... args) {
  if (ok) return;
  std::fputs(("invariant broken: " + fmt::format(what, std::forward<Args>(args)...) + "\n").c_str(), stderr);
  std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace movrit_fuzz
