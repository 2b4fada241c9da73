#include "ostrel/errors.h"

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ostrel {

namespace {

// base::Error has no room for a kind tag, so database errors are remembered by the identity of
// their shared record. The fixed values stay registered for good; errors made at run time are
// kept (alive, so their identity cannot be reused) in a bounded ring of the most recent ones.
// An error that fell out of the ring is only ever treated as foreign, which makes WrapError add
// its outer message: a longer text, never a wrong cause chain.
class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry();  // never destroyed: used by static initialisers
    return *r;
  }

  void AddFixed(const base::Error& err) {
    std::lock_guard lock(mu_);
    fixed_.emplace(Key(err), err.message());
    fixed_values_.push_back(err);
  }

  void Add(const base::Error& err, std::string message) {
    std::lock_guard lock(mu_);
    if (ring_.size() < kRingSize) {
      recent_.emplace(Key(err), ring_.size());
      ring_.push_back(Entry{err, std::move(message)});
      return;
    }
    Entry& slot = ring_[next_];
    recent_.erase(Key(slot.err));
    slot = Entry{err, std::move(message)};
    recent_.emplace(Key(err), next_);
    next_ = (next_ + 1) % kRingSize;
  }

  // The database message of err, or false when err is not a known database error.
  bool Lookup(const base::Error& err, std::string* message) {
    if (!err) return false;
    std::lock_guard lock(mu_);
    if (auto it = fixed_.find(Key(err)); it != fixed_.end()) {
      if (message != nullptr) *message = it->second;
      return true;
    }
    if (auto it = recent_.find(Key(err)); it != recent_.end()) {
      if (message != nullptr) *message = ring_[it->second].message;
      return true;
    }
    return false;
  }

 private:
  static constexpr std::size_t kRingSize = 8192;
  struct Entry {
    base::Error err;
    std::string message;
  };
  // The address of the message lives inside the shared record: one per live error value.
  static const void* Key(const base::Error& err) { return &err.message(); }

  std::mutex mu_;
  std::unordered_map<const void*, std::string> fixed_;
  std::vector<base::Error> fixed_values_;
  std::unordered_map<const void*, std::size_t> recent_;
  std::vector<Entry> ring_;
  std::size_t next_ = 0;
};

base::Error Fixed(const char* message) {
  base::Error err{std::string(message)};
  Registry::Get().AddFixed(err);
  return err;
}

}  // namespace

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
  base::Error err;
  if (cause) {
    std::string text = message + ": " + cause.message();
    err = base::Error::WithCause(std::move(text), cause);
  } else {
    err = base::Error(message);
  }
  Registry::Get().Add(err, std::move(message));
  return err;
}

bool IsDatabaseError(const base::Error& err) {
  return Registry::Get().Lookup(err, nullptr);
}

std::string ErrorMessage(const base::Error& err) {
  std::string message;
  if (Registry::Get().Lookup(err, &message)) return message;
  return err.message();
}

base::Error WithCause(const base::Error& err, const base::Error& cause) {
  return NewError(ErrorMessage(err), cause ? cause : err.cause());
}

bool ErrorEquals(const base::Error& a, const base::Error& b) {
  if (a == b) return true;
  std::string ma, mb;
  if (!Registry::Get().Lookup(a, &ma) || !Registry::Get().Lookup(b, &mb)) return false;
  return ma == mb && ErrorEquals(a.cause(), b.cause());
}

bool IsError(const base::Error& err, const base::Error& target) {
  if (!target) return !err;
  for (base::Error e = err; e; e = e.cause()) {
    if (ErrorEquals(e, target)) return true;
  }
  return false;
}

base::Error WrapErrorMessage(const base::Error& err, std::string message) {
  if (!err) return NewError(std::move(message));
  if (IsDatabaseError(err)) return err;
  if (message.empty()) return NewError(err.message(), err);
  return NewError(std::move(message), err);
}

}  // namespace ostrel
