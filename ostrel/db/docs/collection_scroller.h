// Scrollers: keyset paging through one collection's documents in id order, holding nothing open
// between calls.
#pragma once

#include <memory>
#include <string>

#include "ostrel/cursor.h"
#include "ostrel/db/docs/database.h"

namespace ostrel::db::docs {

// Over the whole collection, or with low and high ids over [low, high] (an empty id leaves
// that side open).
ScrollerPtr NewScroller(const base::ContextPtr& ctx, std::shared_ptr<DatabaseImpl> db,
                        const std::string& coll, const std::string& low = {}, const std::string& high = {});

}  // namespace ostrel::db::docs
