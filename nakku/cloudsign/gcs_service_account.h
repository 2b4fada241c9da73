// Google service-account credentials: the JSON key file and the signed token request
// (a JWT bearer assertion, RS256) exchanged at its token address for an access token.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nakku::cloudsign {

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;  // PEM
  std::string token_uri;    // "https://oauth2.googleapis.com/token" when the file names none
};

// Parses a service-account key file. Fails on malformed JSON, another "type" than
// "service_account", or a missing client_email or private_key.
base::Result<ServiceAccountKey> ParseServiceAccountKey(std::string_view json);

// The signed assertion for the scope, valid one hour from now.
base::Result<std::string> ServiceAccountAssertion(const ServiceAccountKey& key, std::string_view scope,
                                                  std::chrono::system_clock::time_point now);

// The form body of the token request for an assertion.
std::string TokenRequestBody(std::string_view assertion);

}  // namespace nakku::cloudsign
