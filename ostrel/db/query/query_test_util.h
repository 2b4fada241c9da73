// Helpers of the query tests: a store with one indexed collection filled through the index
// registry, and finders over it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/cursor.h"
#include "ostrel/db/index/index_registry.h"
#include "ostrel/db/index/index_test_util.h"
#include "ostrel/db/keys.h"
#include "ostrel/db/query/finder.h"
#include "ostrel/value_json.h"

namespace ostrel::db::query::testing {

using index::IndexBg;
using index::newIndices;
using index::ostrelIndicesPtr;
using index::testing::IndexStore;

// The JSON form of a builder's condition tree (its groups closed first).
inline std::string GroupJSON(queryBuilderEx& b) {
  std::string out;
  EXPECT_TRUE(AppendQueryGroupJSON(out, *b.GetConditionTree()));
  return out;
}

class QueryStore {
 public:
  explicit QueryStore(std::string coll = "items") : coll_(std::move(coll)) {
    auto r = newIndices(store_.engine(), coll_);
    EXPECT_TRUE(r);
    reg_ = *r;
  }
  void AddIndex(const std::string& name, const std::string& field, IndexType t = IndexType::General) {
    auto st = reg_->addDescription(name, field, {}, t);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  }
  void AddCompound(const std::string& name, std::vector<IndexField> fields) {
    auto st = reg_->addDescription(name, "", fields, IndexType::General);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
  }
  // Stores documents (JSON bodies with "_id") and their index entries, in batches.
  void Put(const std::vector<std::string>& bodies, const std::string& meta = R"({"ts":1})") {
    size_t i = 0;
    while (i < bodies.size()) {
      auto b = store_.engine()->EngineBatch(0);
      ASSERT_TRUE(b);
      for (size_t n = 0; n < 2000 && i < bodies.size(); ++n, ++i) {
        auto map = DecodeMapJSON(bodies[i]);
        ASSERT_TRUE(map) << bodies[i];
        const auto* id = map->at("_id").get_if<std::string>();
        ASSERT_NE(id, nullptr);
        ASSERT_TRUE(
            (*b)->Put(makeDocIdForEngine(coll_, *id), R"({"meta":)" + meta + R"(,"doc":)" + bodies[i] + "}"));
        auto st = reg_->IndexDocumentWithBatch(*id, *map, **b);
        ASSERT_TRUE(st) << st.error().message();
      }
      ASSERT_TRUE((*b)->Commit(IndexBg()));
    }
  }
  FinderEnv Env() const {
    FinderEnv env;
    env.engine = store_.engine();
    env.collection = coll_;
    env.dbName = "testdb";
    return env;
  }
  std::shared_ptr<finderNextGen> Find(FinderEnv env) const {
    return newFinderNextGen(std::move(env), reg_->AllQuerableIndices());
  }
  std::shared_ptr<finderNextGen> Find() const { return Find(Env()); }
  const EnginePtr& engine() const { return store_.engine(); }
  const ostrelIndicesPtr& reg() const { return reg_; }
  const std::string& coll() const { return coll_; }

 private:
  IndexStore store_;
  std::string coll_;
  ostrelIndicesPtr reg_;
};

inline std::vector<std::string> IDsOf(const QueryResult& r) {
  auto ids = r.cursor->AllIDs();
  EXPECT_TRUE(ids);
  return ids ? *ids : std::vector<std::string>{};
}

// Each id of a result with its document's JSON. Ids and documents that do not pair up, or an id
// that comes twice, fail the test.
inline std::map<std::string, std::string> DocsByID(const QueryResult& r) {
  auto ids = r.cursor->AllIDs();
  auto docs = r.cursor->AllDocs();
  EXPECT_TRUE(ids && docs);
  std::map<std::string, std::string> out;
  if (!ids || !docs) return out;
  EXPECT_EQ(ids->size(), docs->size());
  for (size_t i = 0; i < ids->size() && i < docs->size(); ++i) {
    EXPECT_TRUE(out.emplace((*ids)[i], (*docs)[i]->JSON()).second) << (*ids)[i] << " twice";
  }
  return out;
}

}  // namespace ostrel::db::query::testing
