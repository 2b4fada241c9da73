#include "nakku/cloudsign/sigv4.h"

#include <openssl/evp.h>

#include <algorithm>
#include <ctime>

#include "base/hex.h"
#include "nakku/cloudsign/uri_encode.h"
#include "nakku/crypto.h"
#include "nakku/utf8.h"

namespace nakku::cloudsign {
namespace {

// Header values are trimmed and inner runs of spaces become one space.
std::string TrimValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

std::string AmzDate(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string Raw(const std::array<uint8_t, 32>& d) {
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

bool HasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return nakku::ToLower(h.first) == name; });
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::HexEncode(std::span<const uint8_t>(md, len));
}

std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k), UriEncode(v));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += '&';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

void SignV4(SigV4Request& req, const SigV4Credentials& creds, std::string_view region,
            std::string_view service, std::chrono::system_clock::time_point now) {
  const std::string amz_date = AmzDate(now);
  const std::string day = amz_date.substr(0, 8);
  if (req.payload_hash.empty()) req.payload_hash = Sha256Hex("");
  if (!HasHeader(req.headers, "x-amz-date")) req.headers.emplace_back("x-amz-date", amz_date);
  if (!HasHeader(req.headers, "x-amz-content-sha256"))
    req.headers.emplace_back("x-amz-content-sha256", req.payload_hash);
  if (!creds.session_token.empty() && !HasHeader(req.headers, "x-amz-security-token"))
    req.headers.emplace_back("x-amz-security-token", creds.session_token);

  std::vector<std::pair<std::string, std::string>> canon;
  for (const auto& [k, v] : req.headers) canon.emplace_back(nakku::ToLower(k), TrimValue(v));
  std::sort(canon.begin(), canon.end());
  std::string canon_headers, signed_headers;
  for (size_t i = 0; i < canon.size(); ++i) {
    // Repeated names join their values with commas.
    if (i > 0 && canon[i].first == canon[i - 1].first) {
      canon_headers.back() = ',';
      canon_headers += canon[i].second + "\n";
      continue;
    }
    canon_headers += canon[i].first + ":" + canon[i].second + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += canon[i].first;
  }

  const std::string canonical_request = req.method + "\n" + (req.path.empty() ? "/" : req.path) + "\n" +
                                        CanonicalQuery(req.query) + "\n" + canon_headers + "\n" +
                                        signed_headers + "\n" + req.payload_hash;
  const std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical_request);

  std::string key = Raw(HmacSHA256("AWS4" + creds.secret_key, day));
  key = Raw(HmacSHA256(key, region));
  key = Raw(HmacSHA256(key, service));
  key = Raw(HmacSHA256(key, "aws4_request"));
  const auto sig = HmacSHA256(key, to_sign);
  req.headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + creds.access_key + "/" + scope +
                                                ", SignedHeaders=" + signed_headers +
                                                ", Signature=" + base::HexEncode(sig));
}

}  // namespace nakku::cloudsign
