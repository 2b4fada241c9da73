// Shared Key authorisation of Azure Blob Storage requests.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nakku::cloudsign {

struct AzureRequest {
  std::string method;
  std::string path;  // as sent on the wire (percent-encoded), beginning with "/"
  // Raw (decoded) query names and values.
  std::vector<std::pair<std::string, std::string>> query;
  // Every header the request sends (names in any case); x-ms-date and x-ms-version among them.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The text the signature covers (version 2015-02-21 and later).
std::string AzureStringToSign(const AzureRequest& req, std::string_view account);

// "SharedKey <account>:<signature>" for the Authorization header. Fails when the account key
// is not valid base64.
base::Result<std::string> AzureSharedKeyAuthorization(const AzureRequest& req, std::string_view account,
                                                      std::string_view account_key_base64);

}  // namespace nakku::cloudsign
