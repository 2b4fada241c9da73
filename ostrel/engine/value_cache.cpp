#include "ostrel/engine/value_cache.h"

namespace ostrel::engine {

ValueCache::ValueCache(int capacity) : capacity_(capacity) {}

std::optional<std::string> ValueCache::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.pos);
  return it->second.value;
}

std::optional<std::string> ValueCache::GetOrBegin(std::string_view key, Token& token) {
  const size_t stripe = Stripe(key);
  std::lock_guard lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) {
    token = Current(stripe);
    return std::nullopt;
  }
  order_.splice(order_.begin(), order_, it->second.pos);
  return it->second.value;
}

bool ValueCache::Contains(std::string_view key) {
  std::lock_guard lock(mu_);
  return map_.find(key) != map_.end();
}

void ValueCache::Put(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  InsertLocked(key, value);
}

ValueCache::Token ValueCache::Begin(std::string_view key) const {
  const size_t stripe = Stripe(key);
  std::lock_guard lock(mu_);
  return Current(stripe);
}

void ValueCache::FillIfUnchanged(std::string_view key, Token token, std::string_view value) {
  const size_t stripe = Stripe(key);
  std::lock_guard lock(mu_);
  if (Current(stripe) != token) return;
  InsertLocked(key, value);
}

void ValueCache::AfterWrite(std::string_view key, Token token, const std::string_view* value) {
  const size_t stripe = Stripe(key);
  std::lock_guard lock(mu_);
  const bool unchanged = Current(stripe) == token;
  ++gens_[stripe];
  EraseLocked(key);
  if (value != nullptr && unchanged) InsertLocked(key, *value);
}

std::optional<ValueCache::Token> ValueCache::Retire(std::string_view key, Token token) {
  const size_t stripe = Stripe(key);
  std::lock_guard lock(mu_);
  const bool unchanged = Current(stripe) == token;
  ++gens_[stripe];
  EraseLocked(key);
  if (!unchanged) return std::nullopt;
  return Current(stripe);
}

void ValueCache::Invalidate(std::string_view key) {
  const size_t stripe = Stripe(key);
  std::lock_guard lock(mu_);
  ++gens_[stripe];
  EraseLocked(key);
}

void ValueCache::Clear() {
  std::lock_guard lock(mu_);
  ++epoch_;
  map_.clear();
  order_.clear();
}

size_t ValueCache::size() {
  std::lock_guard lock(mu_);
  return map_.size();
}

void ValueCache::EraseLocked(std::string_view key) {
  auto it = map_.find(key);
  if (it == map_.end()) return;
  order_.erase(it->second.pos);
  map_.erase(it);
}

void ValueCache::InsertLocked(std::string_view key, std::string_view value) {
  if (capacity_ <= 0) return;
  auto [it, inserted] = map_.try_emplace(std::string(key));
  it->second.value.assign(value);
  if (!inserted) {
    order_.splice(order_.begin(), order_, it->second.pos);
    return;
  }
  order_.push_front(it);
  it->second.pos = order_.begin();
  if (map_.size() > static_cast<size_t>(capacity_)) {
    map_.erase(order_.back());
    order_.pop_back();
  }
}

}  // namespace ostrel::engine
