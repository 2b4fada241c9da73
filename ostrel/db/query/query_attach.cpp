/*
 * Plugs query support into a database: one attached object tests a document against a condition
 * tree, the other makes finders for a collection. Both hold weak references and lock them on each
 * call, so neither keeps the database or its indexes alive. Evaluators take their text fields from
 * the collection's index list.
 */
#include "ostrel/db/query/query_attach.h"

#include "ostrel/db/index/id_index.h"

namespace ostrel::db {

// A collection with no cached registry gets an evaluator without text fields.
conditionEvaluator evaluatorFor(DatabaseIndexes& indexes, std::string_view collection) {
  auto reg = indexes.cache().get(collection);
  if (!reg) return conditionEvaluator();
  return conditionEvaluator(textFieldsOf(reg->IndexList()));
}

namespace {

class conditionMatcherEx final : public ConditionMatcher {
 public:
  explicit conditionMatcherEx(std::weak_ptr<DatabaseIndexes> indexes) : indexes_(std::move(indexes)) {}
  base::Result<bool> Matches(std::string_view collection, const DocumentMap& doc,
                             const ConditionGroupPtr& cond) override {
    if (!cond) return true;
    // If the indexes are gone, matching still works, just without text fields.
    auto idx = indexes_.lock();
    conditionEvaluator ev = idx ? evaluatorFor(*idx, collection) : conditionEvaluator();
    return ev.Matches(doc, cond);
  }

 private:
  std::weak_ptr<DatabaseIndexes> indexes_;
};

// Hands out a finder per Find; weak references, since the database keeps this object.
class queryProviderEx final : public QueryProvider {
 public:
  queryProviderEx(std::weak_ptr<DatabaseImpl> db, std::weak_ptr<DatabaseIndexes> indexes)
      : db_(std::move(db)), indexes_(std::move(indexes)) {}
  QueryBuilderPtr Find(const std::string& collection) override {
    auto db = db_.lock();
    auto idx = indexes_.lock();
    // Null when either object is gone, so callers must check.
    if (!db || !idx) return nullptr;
    return NewCollectionFinder(*db, *idx, collection);
  }

 private:
  std::weak_ptr<DatabaseImpl> db_;
  std::weak_ptr<DatabaseIndexes> indexes_;
};

}  // namespace

void AttachQueries(DatabaseImpl& db, const DatabaseIndexesPtr& indexes) {
  db.SetConditionMatcher(std::make_shared<conditionMatcherEx>(indexes));
  // db must be owned by a shared_ptr; otherwise weak_from_this is empty and each Find returns
  // null.
  db.SetQueryProvider(std::make_shared<queryProviderEx>(db.weak_from_this(), indexes));
}

std::shared_ptr<finderNextGen> NewCollectionFinder(DatabaseImpl& db, DatabaseIndexes& indexes,
                                                   const std::string& collection) {
  std::vector<IndexPtr> all;
  if (auto reg = indexes.GetAllIndices(collection)) {
    all = reg->AllQuerableIndices();
  } else {
    // Without a registry the finder still gets the "_id" index.
    all.push_back(indexes.IdIndexFor(collection));
  }
  return newFinderNextGen(FinderEnvFor(db, collection), std::move(all));
}

}  // namespace ostrel::db
