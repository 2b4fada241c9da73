// Continuation tokens: the position of a scan after the last document of a page, bound to the
// query (a fingerprint of its conditions, sort keys and forced index) and to the plan that
// issued it. Opaque to callers: URL-safe base64 without padding of a small JSON record.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrel/db/query/query_builder.h"

namespace ostrel::db::query {

struct continuationToken {
  std::string Strategy;   // "s"
  std::string Index;      // "i", left out when empty
  std::string Key;        // "k": the engine key of the page's last document
  bool Reverse = false;   // "r", left out when false
  std::string QueryHash;  // "q": 16 lower-case hex characters
};

// The token text; empty when it cannot be encoded.
std::string encodeContinuation(const continuationToken& t);
// ErrContinuationMismatch for text that is not a token.
base::Result<continuationToken> decodeContinuation(std::string_view token);

// The first 8 bytes of the SHA-256 of the query's JSON form reduced to its conditions, sort keys
// and forced index, in hex; empty when the query cannot be encoded. Closes open groups.
std::string queryFingerprint(queryBuilderEx& qb);

}  // namespace ostrel::db::query
