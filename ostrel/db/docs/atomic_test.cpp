/*
 * Runs queues of field operations against a temporary database and checks the stored JSON, the
 * values handed to result slots, the document's metadata and the exact error texts. The fixture
 * opens collection "c" afresh for each test; Put seeds documents, Mod hands out a queue, builder
 * calls fill it, and Do applies it. Operations on one field run in queue order, each seeing the
 * value the one before it left. Body reads through the ordinary collection handle, so the checks
 * see what was really committed. The flag passed to Do decides whether a missing document is an
 * error or is skipped.
 */
#include <gtest/gtest.h>

#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/db/json_path.h"
#include "ostrel/db/set_options.h"
#include "ostrel/errors.h"

namespace ostrel::db::docs {
namespace {

using namespace std::chrono_literals;
using testing::Bg;
using testing::OpenDB;
using testing::TempDir;

class AtomicTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes gtest skip the test body, so the tests can use db_ without
  // checking it. The check must also come before the Collection call, which goes through that
  // pointer.
  void SetUp() override {
    db_ = OpenDB(dir_.path());
    ASSERT_TRUE(db_);
    coll_ = *db_->Collection("c");
  }
  // Upserting replaces a document with the same _id, which lets the table tests reuse one id for
  // every row. A failed assertion returns only from Put, not from the calling test.
  void Put(const std::string& json) { ASSERT_TRUE(coll_->UpsertJSON(Bg(), json)); }
  std::string Body(const std::string& id) {
    auto j = coll_->GetJSON(Bg(), id, nullptr);
    return j ? *j : "<" + j.error().message() + ">";
  }
  AtomicModifierPtr Mod() { return *db_->Atomic(); }

  // Declared first so that it is destroyed last: the collection handle and the fixture's database
  // reference are released before the directory object goes.
  TempDir dir_;
  std::shared_ptr<DatabaseImpl> db_;
  CollectionExPtr coll_;
};

// One operation on the field "f" of a fresh document holding `before`; `after` is the stored
// body's "f" member text ("-" for absent), or the error's message.
struct Case {
  const char* name;
  const char* before;  // the document's members besides _id
  // Only queues operations, against document "d" in "c"; the loop calls Do itself.
  std::function<void(AtomicModifier&)> op;
  // A value must match the raw text exactly, while an error needs to give only a part of the
  // message.
  const char* after;
};

TEST_F(AtomicTest, OperatorTable) {
  // Fixes the generic lambda's parameter as AtomicModifier&, so that each row can write auto& m.
  auto on = [](auto fn) { return std::function<void(AtomicModifier&)>(fn); };
  // Some expected values need working out. 2.9 is cut to 2 before 5 is added, giving 7, and true
  // counts as 1. 9007199254740993 is 2^53 + 1, which a double cannot hold, so an exact sum shows
  // that integer arithmetic was used. 4611686018427387904 is 2^62, and doubling it passes the
  // 64-bit maximum by one. One hour appears in the message as 3600000000000 nanoseconds. Removing
  // the number 1 also takes 1.0 but leaves the string "1".
  const std::vector<Case> cases = {
      {"set absent", "", on([](auto& m) { m.Set("c", "d", "f", "x"); }), R"("x")"},
      {"set nested creates parents", "", on([](auto& m) { m.Set("c", "d", "f.g", int64_t{1}); }),
       R"({"g":1})"},
      // Floats are written in their shortest plain digits, also beyond the 64-bit integers.
      {"set a float of 1e21", "", on([](auto& m) { m.Set("c", "d", "f", 1e21); }), "1000000000000000000000"},
      {"set a float of -1e19", R"("f":1)", on([](auto& m) { m.Set("c", "d", "f", -1e19); }),
       "-10000000000000000000"},
      {"add a large float", R"("f":1e21)", on([](auto& m) { m.Add("c", "d", "f", 1e21); }),
       "2000000000000000000000"},
      {"unset", R"("f":1)", on([](auto& m) { m.Unset("c", "d", "f"); }), "-"},
      {"add int to absent", "", on([](auto& m) { m.Add("c", "d", "f", int64_t{5}); }), "5"},
      {"add int truncates a float field", R"("f":2.9)", on([](auto& m) { m.Add("c", "d", "f", int64_t{5}); }),
       "7"},
      {"add int to digit string", R"("f":"12")", on([](auto& m) { m.Add("c", "d", "f", int64_t{5}); }), "17"},
      {"add int to other string", R"("f":"abc")", on([](auto& m) { m.Add("c", "d", "f", int64_t{5}); }), "5"},
      {"add float", R"("f":2.5)", on([](auto& m) { m.Add("c", "d", "f", 1.0); }), "3.5"},
      {"add to true", R"("f":true)", on([](auto& m) { m.Add("c", "d", "f", int64_t{1}); }), "2"},
      {"add above 2^53 stays exact", R"("f":9007199254740993)",
       on([](auto& m) { m.Add("c", "d", "f", int64_t{2}); }), "9007199254740995"},
      {"add overflows", R"("f":9223372036854775807)", on([](auto& m) { m.Add("c", "d", "f", int64_t{1}); }),
       "integer overflow in field f"},
      {"add string to present", R"("f":1)", on([](auto& m) { m.Add("c", "d", "f", "x"); }),
       "failed to apply operation {c d f 2 x <nil>} to document d: unsupported increment type for field f"},
      {"add a list to present", R"("f":1)",
       on([](auto& m) { m.Add("c", "d", "f", List{Value(int64_t{1}), Value("a b")}); }),
       "failed to apply operation {c d f 2 [1 a b] <nil>} to document d: unsupported increment type for field f"},
      {"add string to absent", "", on([](auto& m) { m.Add("c", "d", "f", "x"); }), R"("x")"},
      {"subtract float", R"("f":3)", on([](auto& m) { m.Subtract("c", "d", "f", 0.5); }), "2.5"},
      // Deliberate: an operand is negated exactly, not in its own width, so that subtracting
      // gives the difference: 8-bit unsigned 200 would add 56 and 8-bit signed -128 would
      // subtract 128 (it is its own negation there). Integer overflow is refused rather than
      // wrapped.
      {"subtract unsigned does not wrap", R"("f":300)",
       on([](auto& m) { m.Subtract("c", "d", "f", uint8_t{200}); }), "100"},
      {"subtract the most negative 8-bit integer from an absent field", "",
       on([](auto& m) { m.Subtract("c", "d", "f", int8_t{-128}); }), "128"},
      {"subtract a 32-bit integer", R"("f":5)", on([](auto& m) { m.Subtract("c", "d", "f", int32_t{7}); }), "-2"},
      {"subtract the largest unsigned", R"("f":0)",
       on([](auto& m) { m.Subtract("c", "d", "f", std::numeric_limits<uint64_t>::max()); }),
       "the negated operand does not fit in a 64-bit integer"},
      {"subtract most negative", R"("f":0)",
       on([](auto& m) { m.Subtract("c", "d", "f", std::numeric_limits<int64_t>::min()); }),
       "the negated operand does not fit in a 64-bit integer"},
      {"multiply absent", "", on([](auto& m) { m.Multiply("c", "d", "f", int64_t{7}); }), "0"},
      {"multiply int", R"("f":6)", on([](auto& m) { m.Multiply("c", "d", "f", int64_t{7}); }), "42"},
      {"multiply overflows", R"("f":4611686018427387904)",
       on([](auto& m) { m.Multiply("c", "d", "f", int64_t{2}); }), "integer overflow in field f"},
      {"multiply by text", R"("f":6)", on([](auto& m) { m.Multiply("c", "d", "f", "x"); }),
       "unsupported multiplication type for field f"},
      {"divide by int", R"("f":10)", on([](auto& m) { m.Divide("c", "d", "f", int64_t{4}); }), "2.5"},
      {"divide by zero refused", R"("f":10)", on([](auto& m) { m.Divide("c", "d", "f", int64_t{0}); }),
       "division by zero"},
      {"divide by float zero refused", R"("f":10)", on([](auto& m) { m.Divide("c", "d", "f", 0.0); }),
       "division by zero"},
      {"add time", R"("f":"2024-01-01T10:00:00.5+02:00")", on([](auto& m) { m.AddTime("c", "d", "f", 1h); }),
       R"("2024-01-01T11:00:00+02:00")"},
      {"subtract time", R"("f":"2024-01-01T00:00:00Z")",
       on([](auto& m) { m.SubtractTime("c", "d", "f", 1s); }), R"("2023-12-31T23:59:59Z")"},
      {"add time to absent", "", on([](auto& m) { m.AddTime("c", "d", "f", 1h); }),
       "cannot add time to non-existent field f"},
      {"add time to text", R"("f":"soon")", on([](auto& m) { m.AddTime("c", "d", "f", 1h); }),
       "failed to apply operation {c d f 4 3600000000000 <nil>} to document d: field f does not contain a "
       "valid time value"},
      {"append absent", "", on([](auto& m) { m.Append("c", "d", "f", int64_t{1}); }), "[1]"},
      {"append keeps big integers", R"("f":[9007199254740993])",
       on([](auto& m) { m.Append("c", "d", "f", int64_t{1}); }), "[9007199254740993,1]"},
      {"append a list is one element", R"("f":[1])",
       on([](auto& m) { m.Append("c", "d", "f", List{Value(int64_t{2})}); }), "[1,[2]]"},
      {"append to object", R"("f":{})", on([](auto& m) { m.Append("c", "d", "f", int64_t{1}); }),
       "field f is not an array"},
      {"prepend", R"("f":[1])", on([](auto& m) { m.Prepend("c", "d", "f", "a"); }), R"(["a",1])"},
      {"prepend to string", R"("f":"s")", on([](auto& m) { m.Prepend("c", "d", "f", "a"); }),
       "field f is not an array"},
      {"remove value by number", R"("f":[1,1.0,"1",2])",
       on([](auto& m) { m.RemoveValue("c", "d", "f", int64_t{1}); }), R"(["1",2])"},
      {"remove big integers exactly", R"("f":[9007199254740993,9007199254740992])",
       on([](auto& m) { m.RemoveValue("c", "d", "f", int64_t{9007199254740992}); }), "[9007199254740993]"},
      {"remove deep object", R"("f":[{"a":1},{"a":2}])", on([](auto& m) {
         // Objects are matched by content: {"a":1} is removed and {"a":2} stays.
         m.RemoveValue("c", "d", "f", Map{{"a", Value(int64_t{1})}});
       }),
       R"([{"a":2}])"},
      {"remove the only element", R"("f":[1])", on([](auto& m) { m.RemoveValue("c", "d", "f", int64_t{1}); }),
       "null"},
      {"remove from absent", "", on([](auto& m) { m.RemoveValue("c", "d", "f", int64_t{1}); }), "-"},
      {"id is never changed", "", on([](auto& m) { m.Set("c", "d", "_id", "other"); }),
       "the field _id cannot be changed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comma is added only when the row has further members: an empty `before` gives
    // {"_id":"d"}, and "f":1 gives {"_id":"d","f":1}. The text is kept because the failure branch
    // compares the stored body with it.
    std::string body = std::string(R"({"_id":"d")") + (*c.before ? "," : "") + c.before + "}";
    Put(body);
    auto m = Mod();
    c.op(*m);
    // The document was stored just above, so requiring it to exist does not get in the way of the
    // operation being tested.
    auto st = m->Do(Bg(), true);
    if (!st) {
      EXPECT_NE(st.error().message().find(c.after), std::string::npos) << st.error().message();
      EXPECT_EQ(Body("d"), body) << "a failed operation must not write";
      // The checks below expect a field value in `after`, which in an error row holds a message.
      continue;
    }
    // Comparing raw text keeps apart what a parsed value could blur: 17 from "17", plain digits
    // from an exponent form, and a stored null from an absent field, which shows as "-".
    auto f = GetJSONPath(Body("d"), "f");
    EXPECT_EQ(f.exists ? f.raw : "-", c.after);
    EXPECT_EQ(GetJSONPath(Body("d"), "_id").str, "d");
  }
}

TEST_F(AtomicTest, ResultSlotsReceiveNewValues) {
  Put(R"({"_id":"d","n":2,"t":"2024-01-01T10:00:00.5+02:00","l":[1,2]})");
  int64_t sum = 0;
  uint8_t narrow = 0;
  double product = 0;
  List appended, removed;
  Time t;
  auto m = Mod();
  // The field n goes 2 + 3 = 5, then 5 + 251 = 256, then 256 * 0.5 = 128. Each slot receives the
  // value of its own step, so sum stays 5 although two more operations follow.
  m->AddRes("c", "d", "n", int64_t{3}, &sum)
      .AddRes("c", "d", "n", int64_t{251}, &narrow)
      .MultiplyRes("c", "d", "n", 0.5, &product)
      .AppendRes("c", "d", "l", int64_t{3}, &appended)
      .RemoveValueRes("c", "d", "l", int64_t{1}, &removed)
      .AddTimeRes("c", "d", "t", 1h, &t);
  ASSERT_TRUE(m->Do(Bg(), true));
  EXPECT_EQ(sum, 5);
  EXPECT_EQ(narrow, 0);  // 256 wraps to the slot's width
  EXPECT_EQ(product, 128);
  // This slot holds the list as it was after the append, [1,2,3]. The later removal shortens the
  // field to [2,3] without touching it.
  EXPECT_EQ(appended.size(), 3u);
  EXPECT_EQ(removed.size(), 2u);
  // The slot keeps the half second, whereas the stored text is written in whole seconds, as the
  // "add time" row of the table shows.
  EXPECT_EQ(FormatRFC3339(t), "2024-01-01T11:00:00.5+02:00");

  // A failure names the operation with its slot's address.
  std::string text;
  auto bad = Mod();
  // The builder accepts a slot of an unsuitable type; the mismatch shows up only when Do tries to
  // convert the new value.
  bad->AddRes("c", "d", "n", int64_t{1}, &text);
  auto st = bad->Do(Bg(), true);
  ASSERT_FALSE(st);
  // The whole message is compared, so the address must be formatted in the same way. Doubled
  // braces print as single ones, and the cast to const void* is what makes fmt print an address.
  EXPECT_EQ(st.error().message(),
            fmt::format("failed to apply operation {{c d n 8 1 {}}} to document d: failed to set result for "
                        "field n: cannot convert int64 to string",
                        static_cast<const void*>(&text)));

  // A null slot is refused where the value is handed to it, and nothing is written.
  const std::string nil_message =
      "failed to apply operation {c d n 8 1 <nil>} to document d: failed to set result for field n: result "
      "variable pointer is nil";
  // A typed null pointer and a default-constructed slot must fail with the same message.
  for (ResultSlot slot : {ResultSlot(static_cast<int64_t*>(nullptr)), ResultSlot()}) {
    auto nil = Mod();
    // The Set is valid and queued first, so the absence of x afterwards proves that the failing
    // slot held back the whole queue.
    nil->Set("c", "d", "x", int64_t{1}).AddRes("c", "d", "n", int64_t{1}, slot);
    st = nil->Do(Bg(), true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), nil_message);
    EXPECT_FALSE(GetJSONPath(Body("d"), "x").exists);
  }
}

// The inverse builders hand their slot the new value: a subtraction, a division and a
// move back in time, applied in order on the same fields.
TEST_F(AtomicTest, InverseResultSlotsReceiveNewValues) {
  Put(R"({"_id":"d","n":10,"x":9,"t":"2024-01-01T10:00:00.5+02:00"})");
  int64_t difference = 0, twice = 0;
  double quotient = 0;
  Time t;
  auto m = Mod();
  // The steps give 10 - 3 = 7, 7 - 2 = 5, 9 / 4 = 2.25, and 10:00:00.5 less 90 minutes =
  // 08:30:00.5. Two subtractions on one field show that the second starts from the first one's
  // result.
  m->SubtractRes("c", "d", "n", int64_t{3}, &difference)
      .SubtractRes("c", "d", "n", int64_t{2}, &twice)
      .DivideRes("c", "d", "x", 4.0, &quotient)
      .SubtractTimeRes("c", "d", "t", 90min, &t);
  ASSERT_TRUE(m->Do(Bg(), true));
  EXPECT_EQ(difference, 7);
  EXPECT_EQ(twice, 5);
  EXPECT_EQ(quotient, 2.25);
  EXPECT_EQ(FormatRFC3339(t), "2024-01-01T08:30:00.5+02:00");
  EXPECT_EQ(GetJSONPath(Body("d"), "n").raw, "5");
  EXPECT_EQ(GetJSONPath(Body("d"), "x").raw, "2.25");
  // The stored time loses the half second that the slot above still has.
  EXPECT_EQ(GetJSONPath(Body("d"), "t").str, "2024-01-01T08:30:00+02:00");
}

// Removing the last element leaves null in the field and no element in the slot.
TEST_F(AtomicTest, RemovingTheLastElementHandsOnNoList) {
  // The slots start with contents so that an emptied slot can be told from one that was never
  // written. The text works the other way round: it must still hold its first value at the end.
  List list{Value(int64_t{9})};
  Value value(int64_t{9});
  std::string text = "unchanged";
  // Hides the Case declared at namespace level for the rest of this function.
  struct Case {
    const char* name;
    // Points at one of the locals above, which must therefore outlive the call to Do.
    ResultSlot slot;
    std::string error;  // empty: succeeds
  };
  const std::vector<Case> cases = {
      {"list slot", &list, ""},
      {"value slot", &value, ""},
      {"text slot", &text, "failed to set result for field l: cannot convert []interface {} to string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stored again for every row, because a successful row leaves null in the field.
    Put(R"({"_id":"d","l":[1]})");
    auto m = Mod();
    m->RemoveValueRes("c", "d", "l", int64_t{1}, c.slot);
    auto st = m->Do(Bg(), true);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
      // The removal itself was possible; only handing over the result failed, and that alone must
      // keep the document unchanged.
      EXPECT_EQ(Body("d"), R"({"_id":"d","l":[1]})");
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    // The field stays present and holds null, neither an empty array nor a missing member.
    EXPECT_EQ(Body("d"), R"({"_id":"d","l":null})");
  }
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(value.is_null());
  EXPECT_EQ(text, "unchanged");
}

TEST_F(AtomicTest, KeepsExpiryExtensionAndIndexes) {
  ASSERT_TRUE(coll_->EnsureIndices({IndexDescription{.Name = "byN", .Field = "n"}}));
  auto opts = SetOpt();
  opts->WithTTL(1h).WithExtMetaJSON(R"({"owner":"x"})");
  ASSERT_TRUE(coll_->SetJSON(Bg(), opts, R"({"_id":"d","n":1})"));
  // Read before the change so that the expiry can be compared as a value. Equality afterwards
  // shows that the rewrite carried it over instead of dropping it or starting the hour again.
  auto before = (*coll_->Get(Bg(), "d", nullptr))->Metadata();

  auto m = Mod();
  m->Add("c", "d", "n", int64_t{1});
  ASSERT_TRUE(m->Do(Bg(), true));
  auto doc = *coll_->Get(Bg(), "d", nullptr);
  EXPECT_EQ(doc->Metadata().Expiration, before.Expiration);
  EXPECT_EQ(doc->ExtendedMetadata(), R"({"owner":"x"})");
  EXPECT_EQ(GetJSONPath(doc->JSON(), "n").raw, "2");

  auto q = coll_->Find();
  // The index must follow the change from 1 to 2, so the new value has to match exactly one
  // document.
  q->Where("n", "$eq", {Value(int64_t{2})});
  auto found = q->Run(Bg());
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found->cursor->Count(), 1);
  auto old = coll_->Find();
  // The old value is queried too, since an index entry left behind would not disturb the first
  // query.
  old->Where("n", "$eq", {Value(int64_t{1})});
  EXPECT_EQ(*old->Run(Bg())->cursor->Count(), 0);
}

TEST_F(AtomicTest, QueueAppliesOnceAndAllOrNothing) {
  Put(R"({"_id":"a","n":1})");
  Put(R"({"_id":"b","n":"x"})");
  auto m = Mod();
  m->Add("c", "a", "n", int64_t{1}).Multiply("c", "a", "n", int64_t{2}).Set("c", "a", "s", "y");
  ASSERT_TRUE(m->Do(Bg(), true));
  // The order matters: (1 + 1) * 2 = 4, while multiplying first would give 3.
  EXPECT_EQ(Body("a"), R"({"_id":"a","n":4,"s":"y"})");
  ASSERT_TRUE(m->Do(Bg(), true));  // the queue was cleared: nothing applies twice
  EXPECT_EQ(Body("a"), R"({"_id":"a","n":4,"s":"y"})");

  // A failure on one document leaves every document of the queue as it was.
  m->Add("c", "a", "n", int64_t{1}).Append("c", "b", "n", int64_t{1});
  // The Append fails because n in b is a string. The Add on a comes first and would have made 5,
  // so finding 4 below shows that it was not kept.
  auto st = m->Do(Bg(), true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("to document b: field n is not an array"), std::string::npos);
  EXPECT_EQ(Body("a"), R"({"_id":"a","n":4,"s":"y"})");
}

TEST_F(AtomicTest, MissingDocuments) {
  Put(R"({"_id":"a","n":1})");
  auto m = Mod();
  m->Add("c", "a", "n", int64_t{1}).Add("c", "gone", "n", int64_t{1});
  // With false the missing document is skipped: a goes from 1 to 2, the call succeeds, and no
  // document "gone" is created.
  ASSERT_TRUE(m->Do(Bg(), false));
  EXPECT_EQ(Body("a"), R"({"_id":"a","n":2})");
  EXPECT_EQ(Body("gone"), "<document not found>");

  m->Add("c", "gone", "n", int64_t{1});
  auto st = m->Do(Bg(), true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "document gone in collection c does not exist: document not found");
  // The cause stays recognisable by its error value even though the message has been wrapped with
  // the document and collection names.
  EXPECT_TRUE(st.error().Is(ErrNotFound));

  // A colon in a collection name is just a name.
  auto odd = *db_->Collection("a:b");
  // The id has a colon as well, so joining the two names with a colon would leave the boundary
  // between them unclear.
  ASSERT_TRUE(odd->UpsertJSON(Bg(), R"({"_id":"x:y","n":1})"));
  m->Add("a:b", "x:y", "n", int64_t{1});
  // This also shows that the failed Do above emptied the queue: a leftover operation on "gone"
  // would make this call fail, since documents are again required to exist.
  ASSERT_TRUE(m->Do(Bg(), true));
  EXPECT_EQ(*odd->GetJSON(Bg(), "x:y", nullptr), R"({"_id":"x:y","n":2})");
}

TEST_F(AtomicTest, InsideATransactionCommitsOrRollsBackWithIt) {
  Put(R"({"_id":"a","n":1})");
  auto tx = *db_->Transact(Bg());
  auto m = *tx->Atomic();
  m->Add("c", "a", "n", int64_t{10});
  // Success here means only that the change is staged; the transaction still decides its fate.
  ASSERT_TRUE(m->Do(Bg(), true));
  auto view = *tx->Collection("c");
  // A collection obtained from the transaction sees the staged value, 1 + 10 = 11, before any
  // commit.
  EXPECT_EQ(*view->GetJSON(Bg(), "a", nullptr), R"({"_id":"a","n":11})");
  ASSERT_TRUE(tx->Rollback());
  // Read from outside the transaction, the document is back at 1, so the rollback discarded what
  // Do had staged.
  EXPECT_EQ(Body("a"), R"({"_id":"a","n":1})");

  auto tx2 = *db_->Transact(Bg());
  auto m2 = *tx2->Atomic();
  m2->Add("c", "a", "n", int64_t{10});
  ASSERT_TRUE(m2->Do(Bg(), true));
  ASSERT_TRUE(tx2->Commit());
  // The result is 11 and not 21, which confirms that nothing from the rolled-back transaction was
  // carried along.
  EXPECT_EQ(Body("a"), R"({"_id":"a","n":11})");
  // Changing an existing document must not be counted as an insert, so the estimate stays at 1.
  EXPECT_EQ(*coll_->Count(Bg(), CountMode::Estimated), 1);
  // A committed transaction refuses to hand out another queue.
  EXPECT_FALSE(tx2->Atomic());
}

}  // namespace
}  // namespace ostrel::db::docs
