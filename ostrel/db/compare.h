// One total order over all dynamic values, so that conditions, sorts and index bounds agree
// on how values of different kinds compare.
//
// Classes, ascending: 0 null, 1 empty list, 2 boolean, 3 number, 4 text and byte string,
// 5 time point, 6 everything else (non-empty lists, maps, JSON number texts that are no number).
#pragma once

#include <cstdint>
#include <string>

#include "ostrel/types.h"
#include "ostrel/value.h"

namespace ostrel::db {

// The numeric view of a value.
struct Numeric {
  enum Kind : uint8_t { kSigned = 0, kUnsigned = 1, kFloat = 2 };
  Kind kind = kSigned;
  int64_t i = 0;   // kSigned
  uint64_t u = 0;  // kUnsigned: above the signed 64-bit range
  double f = 0;    // kFloat

  // -1, 0 or 1. A float on either side compares both as 64-bit floats (so NaN equals every
  // number); integers of any width and sign compare exactly.
  static int compare(const Numeric& a, const Numeric& b);
};

// The numeric view, or false when the value is no number. Integers of every width, 32- and
// 64-bit floats and JSON number texts (as int64, then uint64, then float) are numbers.
bool asNumber(const Value& v, Numeric* out);

int valueClass(const Value& v);

// -1, 0 or 1.
int compareValues(const Value& a, const Value& b);

// Equality as conditions see it: classes 0-5 by compareValues, class 6 by identical JSON.
bool compareEqual(const Value& a, const Value& b);

// The value a field sorts by: a list's smallest element ascending, its largest descending;
// anything else (an empty list too) itself.
Value sortKey(const Value& v, SortOrder order);

// The elements when v is a list (empty lists included), else null.
const List* extractSliceValues(const Value& v);

// The general text rendering that orders class 6: "<nil>", true/false, integers in decimal,
// floats in the shortest form (exponent form below 1e-4 and from 1e6: 1e+06, 2.5e-07), texts
// as they are, lists "[a b]", maps "map[k:v k2:v2]".
std::string FormatValue(const Value& v);

}  // namespace ostrel::db
