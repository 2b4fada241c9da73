// A collection batch: many writes and deletes of one collection committed together.
#pragma once

#include <memory>
#include <string>

#include "ostrel/collection.h"
#include "ostrel/db/docs/database.h"

namespace ostrel::db::docs {

// autoCommit > 0 commits every autoCommit document writes or deletes (each document whole, with
// its index entries, TTL records and count); 0 or less commits only at Commit.
base::Result<BatchPtr> NewCollBatch(const base::ContextPtr& ctx, std::shared_ptr<DatabaseImpl> db,
                                    const std::string& coll, int autoCommit);

}  // namespace ostrel::db::docs
