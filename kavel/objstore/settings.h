// What the three back-ends' settings share: payload JSON with keys matched exactly or else
// without regard to case, the bucket-path rule of targets, and digests for customer keys.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavel::objstore {

class PayloadObject {
 public:
  // An empty (or all-blank) text is the empty object; anything else must be a JSON object.
  static base::Result<PayloadObject> Parse(std::string_view store, std::string_view text);

  // Each leaves out untouched when the key is absent and fails on a value of another JSON
  // type (a fraction for an integer included).
  base::Status Text(std::string_view key, std::string& out) const;
  base::Status Flag(std::string_view key, bool& out) const;
  base::Status Integer(std::string_view key, int64_t& out) const;

 private:
  const nlohmann::json* Find(std::string_view key) const;
  base::Error TypeError(std::string_view key, std::string_view want) const;

  std::string store_;
  nlohmann::json obj_ = nlohmann::json::object();
};

// A bucket or container path as settings keep it: cleaned, with a leading "/"; "" for none
// (also for ".", ".." and "/").
std::string CleanBucketPath(std::string_view path);

// A decimal integer (optional sign) and nothing else.
bool ParseDecimal(std::string_view text, int64_t& out);

// Raw digests.
std::string Sha256Raw(std::string_view data);
std::string Md5Raw(std::string_view data);

}  // namespace kavel::objstore
