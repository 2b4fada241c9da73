/*
 * Splits a client URL into decoded pieces and answers lookups on them.
 */
#include "skrivo/clients/objstore/url.h"

#include "nakku/cloudsign/uri_encode.h"
#include "nakku/utf8.h"
#include "skrivo/clients/url.h"

namespace skrivo::clients::objstore {

std::string ClientUrl::Query(const std::string& key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return "";
}

std::optional<ClientUrl> ParseClientUrl(const std::string& text) {
  auto parts = ParseUrl(text);
  if (!parts) return std::nullopt;
  ClientUrl u;
  u.scheme = parts->scheme;
  u.host = parts->host;
  // A password without a user name counts as user info too.
  u.has_user = !parts->user.empty() || parts->has_password;
  u.path = nakku::cloudsign::UriDecode(parts->path);
  u.query = QueryPairs(parts->query);
  return u;
}

// Only url.scheme is folded, so want must be lower case: "S3" as want matches nothing.
bool SchemeIs(const ClientUrl& url, const std::string& want) {
  return nakku::AsciiLower(url.scheme) == want;
}

}  // namespace skrivo::clients::objstore
