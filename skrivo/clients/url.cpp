/*
 * Splits URLs into their parts with libcurl's URL API, and query strings into decoded pairs.
 * ParseUrl asks UrlPart for each part and gets an empty string for one that is absent. The query
 * leaves ParseUrl still encoded, because QueryPairs must split it at "&" and "=" before it
 * decodes: an encoded "&" inside a value would otherwise end the item.
 */
#include "skrivo/clients/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "nakku/url.h"

namespace skrivo::clients {
namespace {

std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
  std::string out = v;
  curl_free(v);
  return out;
}

std::string Unescape(std::string_view s) {
  return nakku::PercentDecode(s, true);
}

}  // namespace

std::optional<UrlParts> ParseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts p;
    p.scheme = UrlPart(u, CURLUPART_SCHEME);
    p.host = UrlPart(u, CURLUPART_HOST, CURLU_URLDECODE);
    // Stays empty when the URL names no port, since no default is asked for.
    p.port = UrlPart(u, CURLUPART_PORT);
    p.user = UrlPart(u, CURLUPART_USER, CURLU_URLDECODE);
    p.password = UrlPart(u, CURLUPART_PASSWORD, CURLU_URLDECODE);
    p.query = UrlPart(u, CURLUPART_QUERY);
    p.path = UrlPart(u, CURLUPART_PATH);
    char* pw = nullptr;
    // UrlPart gives "" both for a missing and for an empty password; only the return code tells
    // them apart.
    if (curl_url_get(u, CURLUPART_PASSWORD, &pw, 0) == CURLUE_OK && pw != nullptr) {
      p.has_password = true;
      curl_free(pw);
    }
    // An IPv6 host comes in brackets: "[::1]" becomes "::1".
    if (p.host.size() > 1 && p.host.front() == '[' && p.host.back() == ']')
      p.host = p.host.substr(1, p.host.size() - 2);
    out = p;
  }
  curl_url_cleanup(u);
  return out;
}

std::vector<std::pair<std::string, std::string>> QueryPairs(const std::string& query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string::npos) amp = query.size();
    std::string_view item(query.data() + start, amp - start);
    if (!item.empty()) {
      size_t eq = item.find('=');
      std::string key = Unescape(item.substr(0, eq));
      // Only the first "=" separates: "a=b=c" gives "b=c", and a bare "flag" gives "".
      std::string value = eq == std::string_view::npos ? "" : Unescape(item.substr(eq + 1));
      // Keys are compared after decoding, so "a" and "%61" count as the same key.
      if (std::none_of(out.begin(), out.end(), [&](auto& kv) { return kv.first == key; }))
        out.emplace_back(key, value);
    }
    start = amp + 1;
  }
  return out;
}

}  // namespace skrivo::clients
