#include "nakku/cloudsign/azure_shared_key.h"

#include <algorithm>
#include <map>

#include "base/base64.h"
#include "nakku/crypto.h"
#include "nakku/utf8.h"

namespace nakku::cloudsign {
namespace {

std::string HeaderValue(const AzureRequest& req, std::string_view name) {
  for (const auto& [k, v] : req.headers)
    if (nakku::ToLower(k) == name) return v;
  return "";
}

}  // namespace

std::string AzureStringToSign(const AzureRequest& req, std::string_view account) {
  std::string length = HeaderValue(req, "content-length");
  if (length == "0") length.clear();
  std::string s = req.method + "\n";
  for (const char* h : {"content-encoding", "content-language"}) s += HeaderValue(req, h) + "\n";
  s += length + "\n";
  for (const char* h : {"content-md5", "content-type", "date", "if-modified-since", "if-match",
                        "if-none-match", "if-unmodified-since", "range"})
    s += HeaderValue(req, h) + "\n";

  std::map<std::string, std::string> ms;
  for (const auto& [k, v] : req.headers) {
    std::string name = nakku::ToLower(k);
    if (name.rfind("x-ms-", 0) == 0) ms[name] = v;
  }
  for (const auto& [k, v] : ms) s += k + ":" + v + "\n";

  s += "/" + std::string(account) + (req.path.empty() ? "/" : req.path);
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [k, v] : req.query) params[nakku::ToLower(k)].push_back(v);
  for (auto& [k, values] : params) {
    std::sort(values.begin(), values.end());
    s += "\n" + k + ":";
    for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  }
  return s;
}

base::Result<std::string> AzureSharedKeyAuthorization(const AzureRequest& req, std::string_view account,
                                                      std::string_view account_key_base64) {
  auto key = base::Base64StdDecode(account_key_base64);
  if (!key) return base::Fail(base::Wrapf(key.error(), "decode account key failed: "));
  const auto mac = HmacSHA256(*key, AzureStringToSign(req, account));
  return "SharedKey " + std::string(account) + ":" + base::Base64StdEncode(std::span<const uint8_t>(mac));
}

}  // namespace nakku::cloudsign
