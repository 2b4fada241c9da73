#include "ostrel/errors.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ostrel {
namespace {

TEST(ErrorsTest, FixedValuesKeepTheirTexts) {
  const std::pair<const base::Error*, const char*> cases[] = {
      {&ErrNotFound, "document not found"},
      {&ErrEngineClosed, "storage engine use after close"},
      {&ErrAlreadyExists, "cannot insert, document already exists"},
      {&ErrNotExists, "cannot update, document does not exist"},
      {&ErrBatchHasErrors, "batch has errors"},
      {&ErrTxClosed, "transaction already closed"},
      {&ErrNestedTx, "nested transactions are not supported"},
      {&ErrTxCommitFailed, "transaction commit failed"},
      {&ErrBadRequest, "bad request, invalid or missing parameters"},
      {&ErrSkipBeyondHardLimit,
       "skip offset is >= result set hard limit: the query would require scanning beyond the allowed limit"},
      {&ErrResultTruncated,
       "result set was truncated by a server side limit; add an explicit Limit and page, or raise the "
       "configured "
       "limits"},
      {&ErrContinuationMismatch,
       "the continuation token does not belong to this query or its plan has changed; restart the query"},
      {&ErrResumeUnsupported, "this query builder cannot resume a query from a continuation token"},
      {&ErrNotAuthorized, "you are not authorized to perform this operation"},
      {&ErrInvalidSessionToken, "invalid or expired session token"},
      {&ErrInvalidClusterPSK, "invalid cluster PSK"},
      {&ErrInvalidCredentials, "invalid credentials"},
      {&ErrCursorAccess, "cursor error while accessing document"},
      {&ErrFinder, "finder error"},
      {&ErrUnknownCommand, "unknown command"},
      {&ErrUnexpectedException, "unexpected exception"},
      {&ErrDatabaseOperation, "database operation error"},
      {&ErrNoWritePermission, "no write permission for this database"},
      {&ErrDatabaseDropped, "database was dropped, operation not allowed"},
      {&ErrScrollerNotFound, "scroller not found; it may have been evicted due to inactivity"},
      {&ErrForbidden, "forbidden, you are not allowed to access this resource"},
  };
  EXPECT_EQ(std::size(cases), 26u);
  for (const auto& [err, text] : cases) {
    EXPECT_EQ(err->message(), text);
    EXPECT_TRUE(err->cause().ok()) << text;
    EXPECT_TRUE(IsDatabaseError(*err)) << text;
    // Distinct values: no two fixed errors are the same.
    for (const auto& [other, other_text] : cases) {
      if (err != other) {
        EXPECT_FALSE(err->Is(*other)) << text << " vs " << other_text;
      }
    }
  }
}

TEST(ErrorsTest, TextJoinsMessageAndCause) {
  base::Error cause("disk full");
  EXPECT_EQ(NewError("failed to write").message(), "failed to write");
  EXPECT_EQ(NewError("failed to write", cause).message(), "failed to write: disk full");
  EXPECT_EQ(NewError("", cause).message(), ": disk full");
  EXPECT_EQ(ErrorMessage(NewError("failed to write", cause)), "failed to write");
  EXPECT_EQ(NewError("failed to write", cause).cause(), cause);
}

TEST(ErrorsTest, WrapErrorRules) {
  // Rule 1: a database error comes back unchanged, fixed or not.
  EXPECT_EQ(WrapError(ErrNotFound, "failed to get {}", "x"), ErrNotFound);
  base::Error inner = NewError("invalid JSON");
  EXPECT_EQ(WrapError(inner, "failed to set document"), inner);
  base::Error layered = NewError("failed to iterate", base::Error("io error"));
  EXPECT_EQ(WrapError(layered, "failed to retrieve documents"), layered);

  // Rule 2: a foreign error with an empty format: message is its text, cause is it.
  base::Error foreign("io error");
  base::Error r2 = WrapErrorMessage(foreign, "");
  EXPECT_EQ(ErrorMessage(r2), "io error");
  EXPECT_EQ(r2.cause(), foreign);
  EXPECT_EQ(r2.message(), "io error: io error");

  // Rule 3: a foreign error with a format and no arguments.
  base::Error r3 = WrapError(foreign, "failed to open database");
  EXPECT_EQ(r3.message(), "failed to open database: io error");
  EXPECT_EQ(r3.cause(), foreign);
  EXPECT_TRUE(r3.Is(foreign));
  EXPECT_TRUE(IsDatabaseError(r3));
  EXPECT_FALSE(IsDatabaseError(foreign));
  // ... and the result is a database error, so a second wrapping keeps the first wording.
  EXPECT_EQ(WrapError(r3, "outer"), r3);

  // Rule 4: no error: the filled-in format alone.
  base::Error r4 = WrapError(base::Error(), "collection {} not found", "users");
  EXPECT_EQ(r4.message(), "collection users not found");
  EXPECT_TRUE(r4.cause().ok());
  EXPECT_TRUE(IsDatabaseError(r4));

  // A foreign error that wraps a fixed value is still foreign, and is still recognised.
  base::Error wrapped_fixed = base::Wrapf(ErrNotFound, "engine: ");
  base::Error r5 = WrapError(wrapped_fixed, "failed to read");
  EXPECT_TRUE(r5.Is(ErrNotFound));
  EXPECT_EQ(r5.message(), "failed to read: engine: document not found");
}

TEST(ErrorsTest, ValueEqualityThroughTheChain) {
  // A database error made anywhere with the same message and no cause equals the fixed value.
  base::Error same = NewError("document not found");
  EXPECT_TRUE(ErrorEquals(same, ErrNotFound));
  EXPECT_TRUE(IsError(same, ErrNotFound));
  EXPECT_TRUE(IsError(base::Wrapf(same, "reading: "), ErrNotFound));
  EXPECT_TRUE(IsError(NewError("failed", ErrNotFound), ErrNotFound));
  EXPECT_FALSE(IsError(NewError("failed", ErrNotExists), ErrNotFound));
  // A foreign error with that text is not the value.
  EXPECT_FALSE(IsError(base::Error("document not found"), ErrNotFound));
  // No error is only "no error".
  EXPECT_TRUE(IsError(base::Error(), base::Error()));
  EXPECT_FALSE(IsError(ErrNotFound, base::Error()));
}

TEST(ErrorsTest, WithCauseMakesANewValue) {
  base::Error cause("low level");
  base::Error e = WithCause(ErrNotFound, cause);
  EXPECT_EQ(ErrorMessage(e), "document not found");
  EXPECT_EQ(e.message(), "document not found: low level");
  EXPECT_FALSE(ErrorEquals(e, ErrNotFound));
  EXPECT_FALSE(e.Is(ErrNotFound));
  EXPECT_TRUE(e.Is(cause));
  EXPECT_TRUE(ErrNotFound.cause().ok());  // the receiver is unchanged

  // An absent cause keeps the old one.
  base::Error again = WithCause(e, base::Error());
  EXPECT_EQ(again.cause(), cause);
  EXPECT_NE(again, e);
  EXPECT_TRUE(ErrorEquals(again, e));
}

TEST(ErrorsTest, RecentErrorsStayRecognisedUnderLoad) {
  base::Error kept = NewError("kept");
  for (int i = 0; i < 100; ++i) (void)NewError("filler");
  EXPECT_TRUE(IsDatabaseError(kept));
}

TEST(ErrorsTest, DatabaseErrorsStayDatabaseErrorsHoweverManyAreMade) {
  // Errors made long ago, and on other threads, keep their wording when wrapped again.
  base::Error old = NewError("old failure");
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 5000; ++i) (void)NewError("filler");
    });
  }
  threads.clear();
  EXPECT_TRUE(IsDatabaseError(old));
  EXPECT_EQ(WrapError(old, "outer"), old);
  EXPECT_TRUE(IsDatabaseError(ErrNotFound));
  EXPECT_EQ(WrapError(ErrNotFound, "outer"), ErrNotFound);
  EXPECT_FALSE(IsDatabaseError(base::Error("foreign")));
}

}  // namespace
}  // namespace ostrel
