// AWS Signature Version 4 for requests to S3 and S3-compatible servers.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nakku::cloudsign {

struct SigV4Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // sent as x-amz-security-token when not empty
};

// "UNSIGNED-PAYLOAD": the body is not part of the signature (streamed uploads).
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct SigV4Request {
  std::string method;
  std::string path;  // as sent on the wire: already percent-encoded, "/" when empty
  // Raw (not encoded) names and values; encoded and sorted for the canonical request.
  std::vector<std::pair<std::string, std::string>> query;
  // Headers to sign and send; "host" must be among them. Names in any case.
  std::vector<std::pair<std::string, std::string>> headers;
  // Hex SHA-256 of the body, or kUnsignedPayload.
  std::string payload_hash;
};

// Adds x-amz-date, x-amz-content-sha256, x-amz-security-token (with a session token) and
// Authorization to req.headers.
void SignV4(SigV4Request& req, const SigV4Credentials& creds, std::string_view region,
            std::string_view service, std::chrono::system_clock::time_point now);

// The canonical query string: names and values encoded, sorted by name then value.
std::string CanonicalQuery(const std::vector<std::pair<std::string, std::string>>& query);

// Lower-case hex SHA-256 of data.
std::string Sha256Hex(std::string_view data);

}  // namespace nakku::cloudsign
