#include "ostrel/db/database_util.h"

#include <gtest/gtest.h>

#include <map>

namespace ostrel::db {
namespace {

TEST(WrapErrTest, Rules) {
  // The seven pass-through errors come back unchanged, also inside another error.
  EXPECT_EQ(wrapErr(ErrNotFound, "failed to read {}", "x"), ErrNotFound);
  EXPECT_EQ(wrapErr(ErrTxCommitFailed, "y"), ErrTxCommitFailed);
  base::Error inside = base::Wrapf(ErrNotFound, "engine: ");
  EXPECT_EQ(wrapErr(inside, "failed"), inside);
  base::Error by_value = NewError("cannot insert, document already exists");
  EXPECT_EQ(wrapErr(by_value, "failed"), by_value);
  // ErrBatchHasErrors is a database error, so it is kept as well (rule 2).
  EXPECT_EQ(wrapErr(ErrBatchHasErrors, "failed"), ErrBatchHasErrors);

  // A database error keeps its own message.
  base::Error x = NewError("x");
  base::Error wrapped = wrapErr(x, "y");
  EXPECT_EQ(wrapped.message(), "x");
  EXPECT_EQ(wrapped, x);

  // A foreign error gets the message and becomes the cause.
  base::Error io("io failure");
  base::Error r = wrapErr(io, "failed to write document to engine");
  EXPECT_EQ(r.message(), "failed to write document to engine: io failure");
  EXPECT_EQ(r.cause(), io);
  EXPECT_EQ(wrapErr(io, "").message(), "io failure: io failure");

  // No error: the message alone.
  base::Error none = wrapErr(base::Error(), "document must have an `_id` field");
  EXPECT_EQ(none.message(), "document must have an `_id` field");
  EXPECT_TRUE(none.cause().ok());
  EXPECT_EQ(newErr("index {} does not exist", "by_a").message(), "index by_a does not exist");
}

// An engine over a sorted map, with or without the key-only walk.
class MapEngine : public Engine {
 public:
  std::map<std::string, std::string> data;
  int value_walks = 0;

  base::Status Backup(const base::ContextPtr&, Writer&) override { return base::Ok(); }
  base::Status Close() override { return base::Ok(); }
  base::Status Compact() override { return base::Ok(); }
  base::Status Delete(const base::ContextPtr&, std::string_view) override { return base::Ok(); }
  base::Result<int64_t> DeleteRange(const base::ContextPtr&, std::string_view, std::string_view) override {
    return 0;
  }
  base::Result<EngineBatchPtr> EngineBatch(int) override { return base::Fail(base::Error("no batches")); }
  base::Result<bool> Exists(const base::ContextPtr&, std::string_view) override { return false; }
  base::Result<std::string> Get(const base::ContextPtr&, std::string_view) override {
    return base::Fail(ErrNotFound);
  }
  base::Result<std::unique_ptr<StoreIterator>> GetRawIterator(std::string_view, std::string_view) override {
    return base::Fail(base::Error("no iterators"));
  }
  base::Status Iterate(const base::ContextPtr&, std::string_view from, std::string_view to,
                       const IterateFn& fn) override {
    ++value_walks;
    for (const auto& [k, v] : data) {
      if ((!from.empty() && k < from) || (!to.empty() && k >= to)) continue;
      ASSIGN_OR_RETURN(bool more, fn(k, v));
      if (!more) break;
    }
    return base::Ok();
  }
  base::Status IterateReverse(const base::ContextPtr&, std::string_view to, std::string_view from,
                              const IterateFn& fn) override {
    ++value_walks;
    for (auto it = data.rbegin(); it != data.rend(); ++it) {
      if ((!from.empty() && it->first < from) || (!to.empty() && it->first >= to)) continue;
      ASSIGN_OR_RETURN(bool more, fn(it->first, it->second));
      if (!more) break;
    }
    return base::Ok();
  }
  base::Status Put(const base::ContextPtr&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  base::Status Restore(const base::ContextPtr&, Reader&) override { return base::Ok(); }
  base::Result<std::unique_ptr<StoreSnapshot>> Snapshot() override { return base::Fail(base::Error("none")); }
  base::Result<EngineStats> Stats() override { return EngineStats{}; }
};

class KeyEngine : public MapEngine, public EngineKeyIterator {
 public:
  int key_walks = 0;
  base::Status IterateKeys(const base::ContextPtr& ctx, std::string_view first, std::string_view second,
                           bool reverse, const KeyIterateFn& fn) override {
    ++key_walks;
    IterateFn visit = [&fn](std::string_view k, std::string_view) { return fn(k); };
    return reverse ? MapEngine::IterateReverse(ctx, first, second, visit)
                   : MapEngine::Iterate(ctx, first, second, visit);
  }
};

TEST(IterateEngineKeysTest, WindowsAndFallback) {
  KeyEngine keyed;
  MapEngine plain;
  for (const char* k : {"a", "b", "c", "d"}) {
    keyed.data[k] = "v";
    plain.data[k] = "v";
  }
  auto ctx = base::Background();
  for (Engine* engine : {static_cast<Engine*>(&keyed), static_cast<Engine*>(&plain)}) {
    std::string seen;
    KeyIterateFn collect = [&seen](std::string_view k) -> base::Result<bool> {
      seen += k;
      return true;
    };
    ASSERT_TRUE(iterateEngineKeys(ctx, *engine, "a", "c", false, collect));
    EXPECT_EQ(seen, "ab");
    seen.clear();
    ASSERT_TRUE(iterateEngineKeys(ctx, *engine, "c", "a", true, collect));  // upper bound first
    EXPECT_EQ(seen, "ba");
    seen.clear();
    ASSERT_TRUE(iterateEngineKeys(ctx, *engine, "", "", false, collect));
    EXPECT_EQ(seen, "abcd");
    seen.clear();
    ASSERT_TRUE(
        iterateEngineKeys(ctx, *engine, "", "", false, [&seen](std::string_view k) -> base::Result<bool> {
          seen += k;
          return false;
        }));
    EXPECT_EQ(seen, "a");
    base::Error stop("stop");
    auto st = iterateEngineKeys(ctx, *engine, "", "", true,
                                [&stop](std::string_view) -> base::Result<bool> { return base::Fail(stop); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), stop);
  }
  EXPECT_EQ(keyed.key_walks, 5);
  EXPECT_EQ(plain.value_walks, 5);
}

// An engine with a key walk of its own gets the suffix walk made of it.
TEST(IterateEngineKeysTest, KeySuffixesByDefaultComeFromTheKeyWalk) {
  KeyEngine keyed;
  for (const char* k : {"p:", "p:a", "p:b", "p:c", "q:d"}) keyed.data[k] = "v";
  auto ctx = base::Background();
  std::vector<std::string> got;
  ASSERT_TRUE(keyed.AppendKeySuffixes(ctx, "p:", "p;", false, 2, 2, got));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  got.clear();
  ASSERT_TRUE(keyed.AppendKeySuffixes(ctx, "p;", "p:", true, 2, 0, got));
  EXPECT_EQ(got, (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(keyed.key_walks, 2);
}

}  // namespace
}  // namespace ostrel::db
