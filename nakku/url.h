// Target URLs of the virtual file systems ("sftp://user:pass@host:22/base?key=value"), split into
// their parts by libcurl's URL parser.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nakku {

struct Url {
  std::string scheme;    // lower case
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool has_user = false;
  bool has_password = false;  // also for an empty password ("user:@host")
  std::string host;           // without the brackets of an IPv6 address
  std::string port;           // as written; empty when absent
  std::string path;           // percent-decoded; empty when absent
  std::string query;          // raw, without "?"
};

// nullopt when the text is not a URL with a scheme; any scheme is accepted.
std::optional<Url> ParseUrl(std::string_view text);

// The query's key/value pairs in order, percent- and "+"-decoded.
std::vector<std::pair<std::string, std::string>> QueryValues(std::string_view query);

// What secret a URL carries in clear: "password" for a non-empty password, else the first of
// query_keys whose value is not empty; empty when it carries none (or does not parse).
std::string SecretInUrl(std::string_view text, std::initializer_list<std::string_view> query_keys);

// Percent-decoding ("+" also becomes a space when plus_is_space, as in query values).
std::string PercentDecode(std::string_view text, bool plus_is_space);

// Percent-encoding of every byte but the unreserved ones (letters, digits, "-", ".", "_", "~"):
// a path segment or a form or query value.
std::string PercentEncode(std::string_view text);

// The first value of key, or nullopt.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);

}  // namespace nakku
