/*
 * Folds a list of range conditions into one low and one high bound, starting from both sides open
 * and tightening a side with each condition. Whether the result can match anything is not checked:
 * above 9 and below 3 gives low 9 and high 3.
 */
#include "ostrel/db/index/index_ranges.h"

#include "ostrel/db/compare.h"

namespace ostrel::db::index {
namespace {

void Gt(MergedBounds& m, const Value& v) {
  // An equal value replaces the bound here but not in Gte, so $gte 5 and $gt 5 give an exclusive 5
  // in either order.
  if (m.low_open || compareValues(v, m.low) >= 0) {
    m.low = v;
    m.low_inclusive = false;
  }
  m.low_open = false;
}
void Gte(MergedBounds& m, const Value& v) {
  if (m.low_open || compareValues(v, m.low) > 0) {
    m.low = v;
    m.low_inclusive = true;
  }
  m.low_open = false;
}
void Lt(MergedBounds& m, const Value& v) {
  if (m.high_open || compareValues(v, m.high) <= 0) {
    m.high = v;
    m.high_inclusive = false;
  }
  m.high_open = false;
}
void Lte(MergedBounds& m, const Value& v) {
  if (m.high_open || compareValues(v, m.high) < 0) {
    m.high = v;
    m.high_inclusive = true;
  }
  m.high_open = false;
}

}  // namespace

MergedBounds mergeRangeBounds(const std::vector<RangeCondition>& conds) {
  MergedBounds m;
  for (const auto& c : conds) {
    if (c.op == "$gt") {
      Gt(m, c.value);
    } else if (c.op == "$gte") {
      Gte(m, c.value);
    } else if (c.op == "$lt") {
      Lt(m, c.value);
    } else if (c.op == "$lte") {
      Lte(m, c.value);
    } else if (c.op == "$between") {
      const List* l = c.value.get_if<List>();
      // A $between without two elements adds no bound; elements past the second are ignored.
      if (l == nullptr || l->size() < 2) continue;
      Gte(m, (*l)[0]);
      Lte(m, (*l)[1]);
    }
  }
  return m;
}

}  // namespace ostrel::db::index
