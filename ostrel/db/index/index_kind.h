// The kinds of index this layer makes, read from a tag each index carries rather than by probing
// its type. Every Index object a registry holds or hands out was made by this layer (callers
// cannot register index objects of their own), so each one is an indexBase.
#pragma once

#include <memory>

#include "ostrel/index.h"

namespace ostrel::db::index {

class ostrelIndex;
class compoundIndex;
class virtualIdIndex;
class IndexKeySpace;

enum class indexKind { single, compound, virtualId };

class indexBase : public Index {
 public:
  explicit indexBase(indexKind kind) : kind_(kind) {}
  indexKind kind() const { return kind_; }

 private:
  const indexKind kind_;
};

// The index as its kind; null for null and for an index of another kind.
ostrelIndex* asSingleIndex(Index* idx);
const ostrelIndex* asSingleIndex(const Index* idx);
compoundIndex* asCompoundIndex(Index* idx);
const compoundIndex* asCompoundIndex(const Index* idx);
virtualIdIndex* asVirtualIdIndex(Index* idx);
std::shared_ptr<ostrelIndex> asSingleIndex(const IndexPtr& idx);
std::shared_ptr<compoundIndex> asCompoundIndex(const IndexPtr& idx);
std::shared_ptr<virtualIdIndex> asVirtualIdIndex(const IndexPtr& idx);
// The entry key space of single-field and compound indexes; null for the virtual id index.
const IndexKeySpace* keySpaceOf(const Index* idx);

}  // namespace ostrel::db::index
