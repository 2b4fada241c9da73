// Joins the query layer to an open database: the condition matching of document reads (with
// the case-insensitive fields of the collection's text indexes) and the finder behind a
// collection's Find.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ostrel/db/docs/database.h"
#include "ostrel/db/index/index_upkeep.h"
#include "ostrel/db/query/condition_eval.h"
#include "ostrel/db/query/finder.h"

namespace ostrel::db {

// A fresh evaluator whose text fields are those of the collection's text indexes; none when the
// registry cannot be loaded.
conditionEvaluator evaluatorFor(DatabaseIndexes& indexes, std::string_view collection);

// Installs the condition matcher of document reads and the query provider behind a collection's
// Find. The database keeps both; they refer to the database and the indexes weakly.
void AttachQueries(DatabaseImpl& db, const DatabaseIndexesPtr& indexes);

// The finder a collection's Find hands out: the collection's queryable indexes (the virtual
// "_id" index alone when the registry cannot be loaded) and the database's limits.
std::shared_ptr<finderNextGen> NewCollectionFinder(DatabaseImpl& db, DatabaseIndexes& indexes,
                                                   const std::string& collection);

}  // namespace ostrel::db
