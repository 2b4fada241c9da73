// Cookies of Set-Cookie response headers, field by field as scripts read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "skrivo/host/host_value.h"

namespace skrivo::api::http {

struct SetCookie {
  enum SameSiteMode {
    kSameSiteUnset = 0,
    kSameSiteDefault = 1,
    kSameSiteLax = 2,
    kSameSiteStrict = 3,
    kSameSiteNone = 4
  };
  std::string Name;
  std::string Value;
  bool Quoted = false;
  std::string Path;
  std::string Domain;
  std::optional<TimePoint> Expires;  // none when absent or unreadable
  std::string RawExpires;
  int MaxAge = 0;  // 0: not given; -1: delete now (zero or negative in the header)
  bool Secure = false;
  bool HttpOnly = false;
  SameSiteMode SameSite = kSameSiteUnset;
  bool Partitioned = false;
  std::string Raw;
  std::vector<std::string> Unparsed;  // attributes not understood
};

// The cookie of one Set-Cookie value; nullopt when its name or value is malformed.
[[nodiscard]] std::optional<SetCookie> ParseSetCookie(std::string_view line);

}  // namespace skrivo::api::http
