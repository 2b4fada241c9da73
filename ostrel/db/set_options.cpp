/*
 * Keeps the options of one write behind a shared mutex: getters take it shared and return copies,
 * setters take it exclusively and return the same object for chaining. Each call locks for itself,
 * so a chain of setters is not atomic and a concurrent reader may see only the first of them
 * applied.
 */
#include "ostrel/db/set_options.h"

#include <mutex>

namespace ostrel::db {

std::string setOptions::ExtMeta() const {
  std::shared_lock lock(mu_);
  return ext_meta_;
}

bool setOptions::IsInsert() const {
  std::shared_lock lock(mu_);
  return mode_ == SetMode::Insert;
}

SetMode setOptions::Mode() const {
  std::shared_lock lock(mu_);
  return mode_;
}

std::chrono::nanoseconds setOptions::TTL() const {
  std::shared_lock lock(mu_);
  return ttl_;
}

SetOptions& setOptions::WithExtMeta(const nakku::Json& value) {
  std::string encoded;
  // A null value skips the encoding and leaves the string empty, so the assignment below clears
  // the metadata.
  if (!value.is_null()) {
    // Encoded before the lock is taken; a value that cannot be encoded changes nothing.
    auto text = nakku::EncodeJSON(value);
    if (!text) return *this;
    encoded = std::move(*text);
  }
  std::unique_lock lock(mu_);
  ext_meta_ = std::move(encoded);
  return *this;
}

SetOptions& setOptions::WithExtMetaJSON(std::string raw) {
  std::unique_lock lock(mu_);
  ext_meta_ = std::move(raw);
  return *this;
}

SetOptions& setOptions::WithMode(SetMode mode) {
  std::unique_lock lock(mu_);
  mode_ = mode;
  return *this;
}

SetOptions& setOptions::WithTTL(std::chrono::nanoseconds ttl) {
  std::unique_lock lock(mu_);
  ttl_ = ttl;
  return *this;
}

setOptions& setOptions::KeepExpiry(int64_t unix_nanos) {
  std::unique_lock lk(mu_);
  kept_expiry_ = unix_nanos;
  return *this;
}
int64_t setOptions::KeptExpiry() const {
  std::shared_lock lk(mu_);
  return kept_expiry_;
}

SetOptionsPtr SetOpt() {
  return std::make_shared<setOptions>();
}

}  // namespace ostrel::db
