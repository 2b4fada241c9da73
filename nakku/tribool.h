// A tri-state value (unknown, false, true) held in one atomic 32-bit integer.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>

namespace nakku {

using TriBoolValue = int32_t;
inline constexpr TriBoolValue TriBoolUnknown = 0;
inline constexpr TriBoolValue TriBoolFalse = 1;
inline constexpr TriBoolValue TriBoolTrue = 2;

// Every operation is one sequentially consistent atomic access, so concurrent readers see
// 0, 1 or 2 only (as long as the plain integer operations keep to those values).
class AtomicTriBool {
 public:
  AtomicTriBool() = default;
  AtomicTriBool(const AtomicTriBool&) = delete;
  AtomicTriBool& operator=(const AtomicTriBool&) = delete;

  // Stores v. A value outside 0..2 is a programming error: throws std::invalid_argument
  // "value must be 0 (unknown), 1 (false), or 2 (true)".
  void Set(TriBoolValue v) {
    if (v < TriBoolUnknown || v > TriBoolTrue)
      throw std::invalid_argument("value must be 0 (unknown), 1 (false), or 2 (true)");
    v_.exchange(v);
  }
  void SetBool(bool b) { v_.exchange(b ? TriBoolTrue : TriBoolFalse); }
  TriBoolValue Get() const { return v_.load(); }
  bool IsTrue() const { return Get() == TriBoolTrue; }
  bool IsFalse() const { return Get() == TriBoolFalse; }
  bool IsUnknown() const { return Get() == TriBoolUnknown; }

  // The plain atomic 32-bit integer operations.
  int32_t Load() const { return v_.load(); }
  void Store(int32_t v) { v_.exchange(v); }
  int32_t Swap(int32_t v) { return v_.exchange(v); }
  bool CompareAndSwap(int32_t old_value, int32_t new_value) {
    return v_.compare_exchange_strong(old_value, new_value);
  }
  // Returns the new value.
  int32_t Add(int32_t delta) { return v_.fetch_add(delta) + delta; }
  // Return the old value.
  int32_t And(int32_t mask) { return v_.fetch_and(mask); }
  int32_t Or(int32_t mask) { return v_.fetch_or(mask); }

 private:
  std::atomic<int32_t> v_{TriBoolUnknown};
};

}  // namespace nakku
