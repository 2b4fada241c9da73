// Atomic field operations: a queue of field changes applied to stored documents under the
// write locks of every document it names, all of them in one commit.
#pragma once

#include <memory>

#include "ostrel/atomic.h"
#include "ostrel/db/docs/database.h"

namespace ostrel::db::docs {

class TxContext;

// A queue over the database; with tx, Do stages its writes in that transaction instead, so
// they commit or roll back with it.
AtomicModifierPtr NewAtomicModifier(std::shared_ptr<DatabaseImpl> db,
                                    std::shared_ptr<TxContext> tx = nullptr);

}  // namespace ostrel::db::docs
