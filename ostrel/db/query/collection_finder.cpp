/*
 * Turns a collection's index registry into what its queries run on, a condition evaluator and a
 * finder, and falls back to a plainer one of either when no registry comes back.
 */
#include "ostrel/db/query/collection_finder.h"

#include "ostrel/db/index/id_index.h"

namespace ostrel::db::query {

using index::DatabaseIndexes;

conditionEvaluator evaluatorFor(DatabaseIndexes& indexes, std::string_view collection) {
  auto reg = indexes.cache().get(collection);
  // The default evaluator has no text fields, so texts compare case-sensitively.
  if (!reg) return conditionEvaluator();
  return conditionEvaluator(textFieldsOf(reg->IndexList()));
}

std::shared_ptr<finderNextGen> NewCollectionFinder(DatabaseCore& db, DatabaseIndexes& indexes,
                                                   const std::string& collection) {
  std::vector<IndexPtr> all;
  if (auto reg = indexes.GetAllIndices(collection)) {
    all = reg->AllQuerableIndices();
  } else {
    all.push_back(indexes.IdIndexFor(collection));
  }
  return newFinderNextGen(FinderEnvFor(db, collection), std::move(all));
}

}  // namespace ostrel::db::query
