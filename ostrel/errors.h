// The database's error values and its wrapping rule.
//
// Database errors are base::Error values, so callers use err.Is(ostrel::ErrNotFound) and the
// usual RETURN_IF_ERROR plumbing. On top of that the database distinguishes its own errors
// ("made by a database layer": a message with an optional cause) from foreign failures (store,
// operating system, context): WrapError keeps the former unchanged and gives the latter a
// message of their own, so the innermost database layer's wording reaches the caller.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace ostrel {

using Error = base::Error;

// The fixed error values: a message and no cause, made once at start-up. The database
// returns these very values, so err.Is(ErrX) finds them through any wrapping.
extern const base::Error ErrNotFound;
extern const base::Error ErrEngineClosed;
extern const base::Error ErrAlreadyExists;
extern const base::Error ErrNotExists;
extern const base::Error ErrBatchHasErrors;
extern const base::Error ErrTxClosed;
extern const base::Error ErrNestedTx;
extern const base::Error ErrTxCommitFailed;
extern const base::Error ErrBadRequest;
extern const base::Error ErrSkipBeyondHardLimit;
extern const base::Error ErrResultTruncated;
extern const base::Error ErrContinuationMismatch;
extern const base::Error ErrResumeUnsupported;
extern const base::Error ErrNotAuthorized;
extern const base::Error ErrInvalidSessionToken;
extern const base::Error ErrInvalidClusterPSK;
extern const base::Error ErrInvalidCredentials;
extern const base::Error ErrCursorAccess;
extern const base::Error ErrFinder;
extern const base::Error ErrUnknownCommand;
extern const base::Error ErrUnexpectedException;
extern const base::Error ErrDatabaseOperation;
extern const base::Error ErrNoWritePermission;
extern const base::Error ErrDatabaseDropped;
extern const base::Error ErrScrollerNotFound;
extern const base::Error ErrForbidden;

// A unique index refusing a value another document holds (or is writing): a database error
// whose text is "unique constraint violation" followed by detail. Every such refusal, whatever
// the value's bytes, is told apart from other failures by IsUniqueViolation.
base::Error UniqueViolation(std::string_view detail);
// Whether err or an error of its cause chain is a UniqueViolation.
bool IsUniqueViolation(const base::Error& err);

// A new database error. Its text is the message alone without a cause, else
// message + ": " + the cause's text (an empty message reads ": " + cause).
base::Error NewError(std::string message, const base::Error& cause = {});

// True for the fixed values and for errors made by NewError, WrapError and WithCause.
bool IsDatabaseError(const base::Error& err);

// The message of a database error without its cause's text; for any other error its text.
std::string ErrorMessage(const base::Error& err);

// A copy of the database error err with the given cause (an absent cause keeps err's own).
// The copy is a new value: wrapping ErrNotFound this way gives an error that is no longer
// ErrNotFound although its message is the same. A foreign err is treated as a message.
base::Error WithCause(const base::Error& err, const base::Error& cause);

// Value equality of database errors: the same message and equal causes. Any other error
// equals only itself.
bool ErrorEquals(const base::Error& a, const base::Error& b);

// True when err or any error of its cause chain equals target by value (so a database error
// made elsewhere with the same message and no cause counts as the fixed value).
bool IsError(const base::Error& err, const base::Error& target);

// The wrapping rule, with an already formatted message:
//  1. err is a database error: err unchanged (message ignored);
//  2. err is present, message empty: message = err's text, cause = err;
//  3. err is present, message not empty: message, cause = err;
//  4. err is absent: message alone, no cause.
base::Error WrapErrorMessage(const base::Error& err, std::string message);

// WrapError(err, "failed to open {}", name): the wrapping rule with an fmt-style format.
template <typename... Args>
base::Error WrapError(const base::Error& err, fmt::format_string<Args...> format, Args&&... args) {
  if (IsDatabaseError(err)) return err;
  return WrapErrorMessage(err, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ostrel
