// Several range conditions on one field merged into one pair of bounds, the tightest on each
// side; at equal values an exclusive bound wins over an inclusive one.
#pragma once

#include <string>
#include <vector>

#include "ostrel/value.h"

namespace ostrel::db::index {

struct RangeCondition {
  std::string op;  // "$gt", "$gte", "$lt", "$lte", "$between"; others are ignored
  Value value;
};

struct MergedBounds {
  Value low;
  bool low_inclusive = false;
  bool low_open = true;
  Value high;
  bool high_inclusive = false;
  bool high_open = true;
};

MergedBounds mergeRangeBounds(const std::vector<RangeCondition>& conds);

}  // namespace ostrel::db::index
