/*
 * Builds the database's errors and answers questions about them. The fixed values and NewError put
 * their errors in one domain, and that mark decides which errors are wrapped, compared by text or
 * recognised as unique violations. Questions about a whole error are answered by walking its
 * causes until an ok error ends the chain.
 */
#include "ostrel/errors.h"


namespace ostrel {

namespace {

// Database errors are made in this domain, which is how WrapError tells them from foreign
// failures (store, operating system, context).
const base::ErrorDomain kDomain{"ostrel"};

base::Error Fixed(const char* message) { return base::Error::InDomain(kDomain, message); }

}  // namespace

// These are initialised in order of definition, so kDomain must stay above them.
const base::Error ErrNotFound = Fixed("document not found");
const base::Error ErrEngineClosed = Fixed("storage engine use after close");
const base::Error ErrAlreadyExists = Fixed("cannot insert, document already exists");
const base::Error ErrNotExists = Fixed("cannot update, document does not exist");
const base::Error ErrBatchHasErrors = Fixed("batch has errors");
const base::Error ErrTxClosed = Fixed("transaction already closed");
const base::Error ErrNestedTx = Fixed("nested transactions are not supported");
const base::Error ErrTxCommitFailed = Fixed("transaction commit failed");
const base::Error ErrBadRequest = Fixed("bad request, invalid or missing parameters");
const base::Error ErrSkipBeyondHardLimit = Fixed(
    "skip offset is >= result set hard limit: the query would require scanning beyond the allowed limit");
const base::Error ErrResultTruncated = Fixed(
    "result set was truncated by a server side limit; add an explicit Limit and page, or raise the "
    "configured limits");
const base::Error ErrContinuationMismatch =
    Fixed("the continuation token does not belong to this query or its plan has changed; restart the query");
const base::Error ErrResumeUnsupported =
    Fixed("this query builder cannot resume a query from a continuation token");
const base::Error ErrNotAuthorized = Fixed("you are not authorized to perform this operation");
const base::Error ErrInvalidSessionToken = Fixed("invalid or expired session token");
const base::Error ErrInvalidClusterPSK = Fixed("invalid cluster PSK");
const base::Error ErrInvalidCredentials = Fixed("invalid credentials");
const base::Error ErrCursorAccess = Fixed("cursor error while accessing document");
const base::Error ErrFinder = Fixed("finder error");
const base::Error ErrUnknownCommand = Fixed("unknown command");
const base::Error ErrUnexpectedException = Fixed("unexpected exception");
const base::Error ErrDatabaseOperation = Fixed("database operation error");
const base::Error ErrNoWritePermission = Fixed("no write permission for this database");
const base::Error ErrDatabaseDropped = Fixed("database was dropped, operation not allowed");
const base::Error ErrScrollerNotFound =
    Fixed("scroller not found; it may have been evicted due to inactivity");
const base::Error ErrForbidden = Fixed("forbidden, you are not allowed to access this resource");

base::Error NewError(std::string message, const base::Error& cause) {
  return base::Error::InDomain(kDomain, std::move(message), cause);
}

// The address of the domain is compared, not its name, so a second domain also called "ostrel"
// would not match.
bool IsDatabaseError(const base::Error& err) { return err.domain() == &kDomain; }

namespace {
constexpr std::string_view kUniqueViolation = "unique constraint violation";
}  // namespace

// Nothing is put between the two parts, so detail brings its own separator: ": email" gives
// "unique constraint violation: email".
base::Error UniqueViolation(std::string_view detail) {
  std::string text(kUniqueViolation);
  text += detail;
  return NewError(std::move(text));
}

bool IsUniqueViolation(const base::Error& err) {
  for (base::Error e = err; !e.ok(); e = e.cause()) {
    // Only the start is compared because the detail varies, and the domain test keeps a foreign
    // error with the same wording from counting.
    if (IsDatabaseError(e) && e.own_message().starts_with(kUniqueViolation)) return true;
  }
  return false;
}

std::string ErrorMessage(const base::Error& err) { return err.own_message(); }

// For a database error the old cause's text is left out of the message, so "a" caused by "b",
// given the cause "c", reads "a: c".
base::Error WithCause(const base::Error& err, const base::Error& cause) {
  return NewError(ErrorMessage(err), !cause.ok() ? cause : err.cause());
}

bool ErrorEquals(const base::Error& a, const base::Error& b) {
  if (a == b) return true;
  if (!IsDatabaseError(a) || !IsDatabaseError(b)) return false;
  // Causes are compared the same way, level by level, so two errors with the same message still
  // differ when their causes are different foreign errors.
  return a.own_message() == b.own_message() && ErrorEquals(a.cause(), b.cause());
}
bool IsError(const base::Error& err, const base::Error& target) {
  // The loop stops at the first ok error and could never match an ok target, so that case is
  // answered here.
  if (target.ok()) return err.ok();
  for (base::Error e = err; !e.ok(); e = e.cause()) {
    if (ErrorEquals(e, target)) return true;
  }
  return false;
}

base::Error WrapErrorMessage(const base::Error& err, std::string message) {
  if (err.ok()) return NewError(std::move(message));
  // This test comes before message is looked at: wrapping ErrNotFound with "failed to load"
  // returns ErrNotFound itself.
  if (IsDatabaseError(err)) return err;
  if (message.empty()) return NewError(err.message(), err);
  return NewError(std::move(message), err);
}

}  // namespace ostrel
