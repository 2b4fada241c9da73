// The database's dynamic value: what a document body decodes to, and what callers pass as
// condition values, sort keys and index bounds.
//
// Integers keep their width and sign (the order and the number keys widen them; the atomic
// operations need the width), floats keep 32 or 64 bits, a JSON number can be held as its text,
// byte strings are apart from texts, and lists and maps nest. Maps keep their members in
// ascending bytewise key order, the order every writer and renderer of the database uses.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel {

class Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value, std::less<>>;
// A document body decoded into members.
using DocumentMap = Map;
using TimePoint = std::chrono::system_clock::time_point;

// A byte string (kept apart from text: it orders like text but encodes differently).
struct Bytes {
  std::string data;
  friend bool operator==(const Bytes&, const Bytes&) = default;
};

// A JSON number held as its text (for example "12" or "1.5e3").
struct JSONNumber {
  std::string text;
  friend bool operator==(const JSONNumber&, const JSONNumber&) = default;
};

class Value {
 public:
  using Storage =
      std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                   uint64_t, float, double, JSONNumber, std::string, Bytes, TimePoint, List, Map>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool v) : v_(v) {}
  Value(int8_t v) : v_(v) {}
  Value(int16_t v) : v_(v) {}
  Value(int32_t v) : v_(v) {}
  Value(long v) : v_(static_cast<int64_t>(v)) {}
  Value(long long v) : v_(static_cast<int64_t>(v)) {}
  Value(uint8_t v) : v_(v) {}
  Value(uint16_t v) : v_(v) {}
  Value(uint32_t v) : v_(v) {}
  Value(unsigned long v) : v_(static_cast<uint64_t>(v)) {}
  Value(unsigned long long v) : v_(static_cast<uint64_t>(v)) {}
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}
  Value(JSONNumber v) : v_(std::move(v)) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Bytes v) : v_(std::move(v)) {}
  Value(TimePoint v) : v_(v) {}
  Value(List v) : v_(std::move(v)) {}
  Value(Map v) : v_(std::move(v)) {}

  const Storage& storage() const { return v_; }
  Storage& storage() { return v_; }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <typename T>
  const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  template <typename T>
  T* get_if() {
    return std::get_if<T>(&v_);
  }

  // Structural equality: the same kind and the same contents (1 and 1.0 differ here; the
  // database's own equality of conditions is compareEqual).
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

// The name of a value's kind as error messages print it ("string", "float64", "[]interface {}",
// "map[string]interface {}", "<nil>", ...).
std::string_view TypeName(const Value& v);

}  // namespace ostrel
