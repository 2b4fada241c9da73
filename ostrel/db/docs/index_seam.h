// Where index upkeep and condition matching join the document paths. The write and delete
// paths ask the provider for a collection's upkeep and call it inside their engine batch; the
// reads ask the matcher; a collection's Find asks the query provider. With no provider installed a
// collection has no indexes; with no matcher installed a condition cannot be evaluated and a read
// that carries one fails; with no query provider Find has nothing to hand out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ostrel/engine_interface.h"
#include "ostrel/query.h"
#include "ostrel/value.h"

namespace ostrel::db {

// The index upkeep of one collection.
class IndexUpkeep {
 public:
  virtual ~IndexUpkeep() = default;
  // False when the collection has no index: the paths then skip the calls below.
  virtual bool HasIndexes() = 0;
  // Checks the unique indexes, then adds the document's entries.
  virtual base::Status IndexDocument(const std::string& id, const DocumentMap& doc, EngineBatch& batch) = 0;
  // Replaces old entries by new ones; without old the upkeep looks the old values up itself.
  virtual base::Status UpdateDocument(const std::string& id, const DocumentMap* old_doc,
                                      const DocumentMap& doc, EngineBatch& batch) = 0;
  virtual base::Status RemoveDocument(const std::string& id, const DocumentMap* doc, EngineBatch& batch) = 0;
  // Stages the removal of every entry and of the metadata of every index (collection drop).
  virtual base::Status DropAll(EngineBatch& batch) = 0;
};
using IndexUpkeepPtr = std::shared_ptr<IndexUpkeep>;

class IndexProvider {
 public:
  virtual ~IndexProvider() = default;
  // The collection's upkeep; null when the registry cannot be had (then no upkeep is done).
  virtual IndexUpkeepPtr For(std::string_view collection) = 0;
  // Forgets what is cached for the collection.
  virtual void Invalidate(std::string_view collection) = 0;
};
using IndexProviderPtr = std::shared_ptr<IndexProvider>;

class ConditionMatcher {
 public:
  virtual ~ConditionMatcher() = default;
  // A null group matches.
  virtual base::Result<bool> Matches(std::string_view collection, const DocumentMap& doc,
                                     const ConditionGroupPtr& cond) = 0;
};
using ConditionMatcherPtr = std::shared_ptr<ConditionMatcher>;

class QueryProvider {
 public:
  virtual ~QueryProvider() = default;
  // A new query over the collection; null when no query can be made.
  virtual QueryBuilderPtr Find(const std::string& collection) = 0;
};
using QueryProviderPtr = std::shared_ptr<QueryProvider>;

}  // namespace ostrel::db
