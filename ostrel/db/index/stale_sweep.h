// The paced, resumable sweep of stale index entries: walks every index entry key of the
// database in key order and deletes those whose index, document or current content no longer
// produces them, in batches, under the locks of the documents concerned.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "ostrel/db/database_core.h"
#include "ostrel/db/index/index_cache.h"
#include "ostrel/types.h"

namespace ostrel::db::index {

base::Result<SweepStats> sweepStaleIndexEntries(DatabaseCore& db, indexCache& cache,
                                                const base::ContextPtr& ctx, const SweepOptions& opts);

}  // namespace ostrel::db::index
