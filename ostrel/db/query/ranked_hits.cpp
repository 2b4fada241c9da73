#include "ostrel/db/query/ranked_hits.h"

#include <algorithm>

#include "ostrel/db/compare.h"
#include "ostrel/db/query/condition_eval.h"
#include "ostrel/db/query/finder_record.h"

namespace ostrel::db::query {

sortOrder::sortOrder(const std::vector<SortField>& fields) : fields_(fields) {
  for (const auto& sf : fields_) {
    std::string top = sf.Field.substr(0, sf.Field.find('.'));
    if (std::find(topKeys_.begin(), topKeys_.end(), top) == topKeys_.end())
      topKeys_.push_back(std::move(top));
  }
}

std::vector<Value> sortOrder::keysOf(const document& doc) const {
  DocumentMap map;
  // A body that does not decode has only missing values, which sort as null.
  if (auto partial = partialBodyMap(doc.Doc, topKeys_)) map = std::move(*partial);
  std::vector<Value> keys;
  keys.reserve(fields_.size());
  for (const auto& s : fields_) {
    const Value* v = getNestedValueEx(map, s.Field);
    keys.push_back(sortKey(v ? *v : Value(), s.Order));
  }
  return keys;
}

bool sortOrder::before(const std::vector<Value>& a, const std::vector<Value>& b) const {
  for (size_t k = 0; k < fields_.size(); ++k) {
    const int c = compareValues(a[k], b[k]);
    if (c == 0) continue;
    return fields_[k].Order == SortOrder::Descending ? c > 0 : c < 0;
  }
  return false;
}

rankedHits::rankedHits(const std::vector<SortField>& fields, size_t capacity)
    : order_(fields), capacity_(capacity) {
  heap_.reserve(std::min<size_t>(capacity_, 256));
}

bool rankedHits::ahead(const rankedRow& a, const rankedRow& b) const {
  if (order_.before(a.sortKeys, b.sortKeys)) return true;
  if (order_.before(b.sortKeys, a.sortKeys)) return false;
  return a.seq < b.seq;
}

void rankedHits::offer(std::string id, std::string key, documentPtr doc) {
  rankedRow row{std::move(id), std::move(key), nullptr, order_.keysOf(*doc), seq_++};
  row.doc = std::move(doc);
  auto worse = [this](const rankedRow& a, const rankedRow& b) { return ahead(a, b); };
  if (heap_.size() < capacity_) {
    heap_.push_back(std::move(row));
    std::push_heap(heap_.begin(), heap_.end(), worse);
    return;
  }
  if (capacity_ == 0 || !ahead(row, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), worse);
  heap_.back() = std::move(row);
  std::push_heap(heap_.begin(), heap_.end(), worse);
}

std::vector<rankedRow> rankedHits::take() {
  std::sort_heap(heap_.begin(), heap_.end(),
                 [this](const rankedRow& a, const rankedRow& b) { return ahead(a, b); });
  return std::move(heap_);
}

}  // namespace ostrel::db::query
