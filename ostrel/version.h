// Versions of the database module and of its stored data layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The data layouts this build reads, both inclusive, and the layout a new database gets.
inline constexpr std::string_view kDataLayoutVersionMin = "6.0.0";
inline constexpr std::string_view kDataLayoutVersionMax = "6.0.0";
inline constexpr std::string_view kDataLayoutVersion = "6.0.0";
// The version of the database module, reported by Versions and Stats.
inline constexpr std::string_view kModuleVersion = "6.13.0";

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string prerelease;  // without the "-"
  std::string build;       // without the "+"
};

// The lenient form: optional "v", major, optional ".minor" and ".patch" (missing parts are 0),
// optional "-" pre-release and "+" build, each of dot-separated [0-9A-Za-z-] identifiers.
std::optional<SemVer> ParseSemVer(std::string_view text);

// Precedence: -1, 0 or 1. A pre-release is lower than the release; the build is ignored.
int CompareSemVer(const SemVer& a, const SemVer& b);

// True when text parses and lies within [kDataLayoutVersionMin, kDataLayoutVersionMax].
bool IsDataLayoutVersionCompatible(std::string_view text);

}  // namespace ostrel
