// URLs as the clients' Configure reads them: scheme, host, port, user information and query.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skrivo::clients {

struct UrlParts {
  std::string scheme, host, port, user, password, query, path;  // host without brackets, user parts decoded
  bool has_password = false;
};

// nullopt when url does not parse; any scheme is accepted.
std::optional<UrlParts> ParseUrl(const std::string& url);

// The first value of each query key, percent- and "+"-decoded, in order.
std::vector<std::pair<std::string, std::string>> QueryPairs(const std::string& query);

}  // namespace skrivo::clients
