#include "skrivo/clients/objstore/url.h"

#include <curl/curl.h>

#include <cctype>

#include "nakku/cloudsign/uri_encode.h"

namespace skrivo::clients::objstore {
namespace {

std::string Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return "";
  std::string out = v;
  curl_free(v);
  return out;
}

std::string DecodeQueryText(std::string s) {
  for (char& c : s) {
    if (c == '+') c = ' ';
  }
  return nakku::cloudsign::UriDecode(s);
}

}  // namespace

std::string ClientUrl::Query(const std::string& key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return "";
}

std::optional<ClientUrl> ParseClientUrl(const std::string& text) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<ClientUrl> out;
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    ClientUrl p;
    p.scheme = Part(u, CURLUPART_SCHEME);
    p.host = Part(u, CURLUPART_HOST, CURLU_URLDECODE);
    p.has_user = !Part(u, CURLUPART_USER).empty();
    p.path = Part(u, CURLUPART_PATH, CURLU_URLDECODE);
    const std::string query = Part(u, CURLUPART_QUERY);
    size_t start = 0;
    while (start < query.size()) {
      size_t amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      const std::string item = query.substr(start, amp - start);
      if (!item.empty()) {
        size_t eq = item.find('=');
        p.query.emplace_back(DecodeQueryText(item.substr(0, eq)),
                             eq == std::string::npos ? "" : DecodeQueryText(item.substr(eq + 1)));
      }
      start = amp + 1;
    }
    out = std::move(p);
  }
  curl_url_cleanup(u);
  return out;
}

bool SchemeIs(const ClientUrl& url, const std::string& want) {
  if (url.scheme.size() != want.size()) return false;
  for (size_t i = 0; i < want.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(url.scheme[i])) != want[i]) return false;
  }
  return true;
}

}  // namespace skrivo::clients::objstore
