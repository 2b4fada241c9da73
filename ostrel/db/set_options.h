// The options of one write, safe to share between threads.
#pragma once

#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>

#include "ostrel/set_options.h"

namespace ostrel::db {

class setOptions final : public ostrel::SetOptions {
 public:
  std::string ExtMeta() const override;
  bool IsInsert() const override;
  SetMode Mode() const override;
  std::chrono::nanoseconds TTL() const override;
  SetOptions& WithExtMeta(const nakku::Json& value) override;
  SetOptions& WithExtMetaJSON(std::string raw) override;
  SetOptions& WithMode(SetMode mode) override;
  SetOptions& WithTTL(std::chrono::nanoseconds ttl) override;

  // A rewrite of a stored document keeps its absolute expiry (Unix nanoseconds; 0: none), which
  // then takes the place of the TTL.
  setOptions& KeepExpiry(int64_t unix_nanos);
  int64_t KeptExpiry() const;

 private:
  mutable std::shared_mutex mu_;
  std::chrono::nanoseconds ttl_{0};
  SetMode mode_ = SetMode::Upsert;
  std::string ext_meta_;
  int64_t kept_expiry_ = 0;
};

// Fresh options: upsert, no expiry, no extended metadata.
SetOptionsPtr SetOpt();

}  // namespace ostrel::db
