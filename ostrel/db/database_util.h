// The database's error convention and key-only walks.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "ostrel/engine_interface.h"
#include "ostrel/errors.h"

namespace ostrel::db {

// True when err is, anywhere along its chain, one of the seven errors wrapErr passes through:
// ErrNotFound, ErrEngineClosed, ErrAlreadyExists, ErrNotExists, ErrTxClosed, ErrNestedTx,
// ErrTxCommitFailed (ErrBatchHasErrors is not among them).
bool IsPassThroughError(const base::Error& err);

// The wrapping every failure inside the database goes through:
//  1. err holds one of the seven pass-through errors: err unchanged;
//  2. err is a database error: err unchanged, with its own message and cause;
//  3. another error: a database error with the formatted message (err's text for an empty
//     format) and err as cause, whose text reads message ": " cause;
//  4. no error: a database error with the formatted message and no cause.
template <typename... Args>
base::Error wrapErr(const base::Error& err, fmt::format_string<Args...> format, Args&&... args) {
  if (!err.ok() && IsPassThroughError(err)) return err;
  return WrapError(err, format, std::forward<Args>(args)...);
}

// A database error with a formatted message and no cause.
template <typename... Args>
base::Error newErr(fmt::format_string<Args...> format, Args&&... args) {
  return NewError(fmt::format(format, std::forward<Args>(args)...));
}

// Visits keys only: forward over [first, second), or with reverse descending over
// [second, first) (first is then the exclusive upper bound). Uses the engine's key-only walk
// when it has one, else its walks with values.
base::Status iterateEngineKeys(const base::ContextPtr& ctx, Engine& engine, std::string_view first,
                               std::string_view second, bool reverse, const KeyIterateFn& fn);

}  // namespace ostrel::db
