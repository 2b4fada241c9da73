// The query layer over an open database: the finder a collection's Find hands out, and the
// condition evaluator of document reads (with the case-insensitive fields of the collection's
// text indexes).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ostrel/db/database_core.h"
#include "ostrel/db/index/index_upkeep.h"
#include "ostrel/db/query/condition_eval.h"
#include "ostrel/db/query/finder.h"

namespace ostrel::db::query {

using index::DatabaseIndexes;

// A fresh evaluator whose text fields are those of the collection's text indexes; none when the
// registry cannot be loaded.
conditionEvaluator evaluatorFor(DatabaseIndexes& indexes, std::string_view collection);

// The finder over the collection's queryable indexes (the virtual "_id" index alone when the
// registry cannot be loaded) with the database's limits.
std::shared_ptr<finderNextGen> NewCollectionFinder(DatabaseCore& db, DatabaseIndexes& indexes,
                                                   const std::string& collection);

}  // namespace ostrel::db::query
