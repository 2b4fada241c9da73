#include "ostrel/db/database_util.h"

namespace ostrel::db {

bool IsPassThroughError(const base::Error& err) {
  for (const base::Error* sentinel : {&ErrNotFound, &ErrEngineClosed, &ErrAlreadyExists, &ErrNotExists,
                                      &ErrTxClosed, &ErrNestedTx, &ErrTxCommitFailed}) {
    if (IsError(err, *sentinel)) return true;
  }
  return false;
}

base::Status iterateEngineKeys(const base::ContextPtr& ctx, Engine& engine, std::string_view first,
                               std::string_view second, bool reverse, const KeyIterateFn& fn) {
  if (auto* keys = dynamic_cast<EngineKeyIterator*>(&engine))
    return keys->IterateKeys(ctx, first, second, reverse, fn);
  IterateFn visit = [&fn](std::string_view key, std::string_view) { return fn(key); };
  if (reverse) return engine.IterateReverse(ctx, first, second, visit);
  return engine.Iterate(ctx, first, second, visit);
}

}  // namespace ostrel::db
