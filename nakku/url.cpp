#include "nakku/url.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "nakku/utf8.h"

namespace nakku {
namespace {

struct UrlHandle {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The part's text, or nullopt when the URL lacks it.
std::optional<std::string> Part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || v == nullptr) return std::nullopt;
  std::string out = v;
  curl_free(v);
  return out;
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_space) {
  std::string in(text);
  if (plus_is_space) std::replace(in.begin(), in.end(), '+', ' ');
  int len = 0;
  char* d = curl_easy_unescape(nullptr, in.c_str(), static_cast<int>(in.size()), &len);
  if (d == nullptr) return in;
  std::string out(d, static_cast<size_t>(len));
  curl_free(d);
  return out;
}

std::string PercentEncode(std::string_view text) {
  char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (e == nullptr) return "";
  std::string out(e);
  curl_free(e);
  return out;
}

namespace {

// libcurl leaves out an empty password; the text between the user's ":" and "@" tells.
bool HasEmptyPassword(std::string_view text) {
  const size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view rest = text.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  return at != std::string_view::npos && at > 0 && rest[at - 1] == ':' &&
         rest.substr(0, at).find(':') == at - 1;
}

}  // namespace

std::optional<Url> ParseUrl(std::string_view text) {
  std::unique_ptr<CURLU, UrlHandle> u(curl_url());
  if (!u) return std::nullopt;
  const std::string s(text);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK)
    return std::nullopt;
  Url out;
  out.scheme = AsciiLower(Part(u.get(), CURLUPART_SCHEME).value_or(""));
  if (auto user = Part(u.get(), CURLUPART_USER, CURLU_URLDECODE)) {
    out.user = *user;
    out.has_user = true;
  }
  if (auto pass = Part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE)) {
    out.password = *pass;
    out.has_password = true;
  } else if (HasEmptyPassword(text)) {
    out.has_password = true;
  }
  out.host = Part(u.get(), CURLUPART_HOST, CURLU_URLDECODE).value_or("");
  if (out.host.size() > 1 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  out.port = Part(u.get(), CURLUPART_PORT).value_or("");
  std::string path = Part(u.get(), CURLUPART_PATH).value_or("");
  out.path = PercentDecode(path, false);
  out.query = Part(u.get(), CURLUPART_QUERY).value_or("");
  return out;
}

std::vector<std::pair<std::string, std::string>> QueryValues(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view kv = query.substr(start, amp - start);
    if (!kv.empty()) {
      const size_t eq = kv.find('=');
      std::string key(kv.substr(0, eq));
      std::string value(eq == std::string_view::npos ? std::string_view() : kv.substr(eq + 1));
      out.emplace_back(PercentDecode(key, true), PercentDecode(value, true));
    }
    start = amp + 1;
  }
  return out;
}

std::string SecretInUrl(std::string_view text, std::initializer_list<std::string_view> query_keys) {
  auto u = ParseUrl(text);
  if (!u) return "";
  if (!u->password.empty()) return "password";
  for (std::string_view key : query_keys) {
    if (auto v = QueryValue(u->query, key); v && !v->empty()) return std::string(key);
  }
  return "";
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view key) {
  for (auto& [k, v] : QueryValues(query))
    if (k == key) return v;
  return std::nullopt;
}

}  // namespace nakku
