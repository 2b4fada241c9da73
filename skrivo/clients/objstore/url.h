// The parts of a client URL ("s3://bucket?region=x", "azblob://container/path") that Configure
// reads.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace skrivo::clients::objstore {

struct ClientUrl {
  std::string scheme;  // as written
  std::string host;    // decoded
  bool has_user = false;
  std::string path;                                        // decoded
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order

  // The first value of a query key, "" when absent.
  std::string Query(const std::string& key) const;
};

// nullopt when the text does not parse as a URL.
[[nodiscard]] std::optional<ClientUrl> ParseClientUrl(const std::string& text);

// The scheme in lower case equals want.
[[nodiscard]] bool SchemeIs(const ClientUrl& url, const std::string& want);

}  // namespace skrivo::clients::objstore
