// The differential check of the query engine: random documents (mixed kinds, missing fields,
// lists) and random queries, each answered by the finder with its own plan, with every forced
// index, and by a plain walk over all documents with the condition evaluator and a stable sort.
// All answers must agree. A test helper: the tests run it with a fixed seed, the query
// benchmark for longer runs.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "ostrel/cursor.h"
#include "ostrel/db/compare.h"
#include "ostrel/db/index/index_common.h"
#include "ostrel/db/index/index_registry.h"
#include "ostrel/db/keys.h"
#include "ostrel/db/query/finder.h"
#include "ostrel/db/query/ostrelql.h"
#include "ostrel/engine/engine.h"
#include "ostrel/value_json.h"

namespace ostrel::db::query::differential {

using index::IndexBg;
using index::newIndices;
using index::ostrelIndicesPtr;

// Counts are taken at different steps of Run: a finder run is counted once it has started, its
// strategy only after its ids were read.
struct Report {
  // Queries the builder accepted; refused ones are skipped, so this can stay below the number
  // asked for.
  int queries = 0;
  int runs = 0;                           // finder runs compared
  int forcedRefused = 0;                  // forced indexes that refused the query
  int textRuns = 0;                       // queries also run from their OstrelQL text
  std::map<std::string, int> strategies;  // runs per executed strategy
  std::vector<std::string> failures;
};

// Draws documents and queries from one random stream. The same seed and the same sequence of calls
// give the same results, which Run relies on to rebuild one query for several finders. An added
// draw shifts everything drawn after it.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  int Int(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // The draw lies in 0 to 99, so 12 succeeds for the draws 0 to 11, 0 cannot succeed and 100
  // cannot fail.
  bool Chance(int percent) { return Int(0, 99) < percent; }
  // The list must not be empty, or the upper bound becomes -1. The result refers into v, so a
  // caller that passes a braced list must use or copy it within the same expression.
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(Int(0, static_cast<int>(v.size()) - 1))];
  }

  // JSON text of one scalar: in ten draws about four whole numbers, one decimal, two texts, one
  // boolean and two nulls. The texts "5" and "10" are spelled like numbers from the first group,
  // so an answer that confuses the kinds shows up.
  std::string Scalar() {
    switch (Int(0, 9)) {
      case 0:
      case 1:
      case 2:
      case 3:
        return std::to_string(Int(-3, 12));
      case 4:
        // 4.9999999 and 5.0000001 lie close around the whole number 5, so a comparison or index
        // key that loses precision changes the answer.
        return Pick<std::string>({"2.5", "5.0000001", "4.9999999", "-0.5", "1e-12", "7.25"});
      case 5:
      case 6:
        return Pick<std::string>({R"("5")", R"("715")", R"("7a")", R"("abc")", R"("B")", R"("b")", R"("")",
                                  R"("10")", R"("Alice")", R"("alice")"});
      case 7:
        return Chance(50) ? "true" : "false";
      default:
        return "null";
    }
  }

  // Builds the body as text: i = 7 starts it as {"_id":"d00007" and the brace stays open until the
  // return. Five padded digits make text order equal number order up to 99999, which the fixture's
  // id-ordered list needs.
  std::string Document(int i) {
    std::string d = fmt::format(R"({{"_id":"d{:05d}")", i);
    // The comma comes first, which is right because "_id" is already written.
    auto field = [&](const std::string& name, const std::string& json) { d += ",\"" + name + "\":" + json; };
    // a: anything, lists with nulls included.
    if (!Chance(12)) {
      if (Chance(15)) {
        std::string l = "[";
        // Zero items give "[]", so empty lists occur beside nulls and missing fields.
        int n = Int(0, 3);
        for (int k = 0; k < n; ++k) l += (k ? "," : "") + Scalar();
        field("a", l + "]");
      } else {
        field("a", Scalar());
      }
    }
    // b: numbers, a few texts, lists of numbers (part of a compound index: no nulls in lists).
    if (!Chance(15)) {
      if (Chance(15)) {
        field("b", fmt::format("[{},{}]", Int(0, 6), Int(0, 6)));
      } else if (Chance(20)) {
        field("b", Pick<std::string>({R"("x")", R"("y")", R"("Z")"}));
      } else {
        // Some two-digit values: their encodings extend the one-digit ones (1 and 12).
        field("b", std::to_string(Chance(25) ? Int(0, 60) : Int(0, 6)));
      }
    }
    if (!Chance(10))
      field("c", Chance(85) ? Pick<std::string>({R"("red")", R"("green")", R"("Blue")", R"("blue")"}) : "3");
    if (!Chance(10)) {
      // Spellings that differ only in case meet the text index on this field, and the number 7
      // puts a value there that is not text.
      field("name", Chance(90) ? Pick<std::string>({R"("Alice")", R"("alice")", R"("ALICE")", R"("Bob")",
                                                    R"("bob")", R"("Carol")", R"("al")"})
                               : "7");
    }
    if (!Chance(20)) {
      if (Chance(80)) {
        std::string l = "[";
        // Items are drawn independently, so a list may hold "x" twice; an answer must still name
        // the document once.
        int n = Int(0, 3);
        for (int k = 0; k < n; ++k)
          l += (k ? "," : "") + Pick<std::string>({R"("x")", R"("y")", R"("z")", R"("X")", "5"});
        field("tags", l + "]");
      } else {
        field("tags", Pick<std::string>({R"("x")", "5"}));
      }
    }
    if (!Chance(15)) {
      if (Chance(85)) {
        field("n", fmt::format(R"({{"x":{}}})", Chance(80) ? std::to_string(Int(0, 5)) : R"("5")"));
      } else {
        // Here n is a plain number, so the path n.x has no object to step into.
        field("n", "4");
      }
    }
    if (!Chance(10))
      field("score", Chance(50) ? std::to_string(Int(0, 50)) : fmt::format("{}.{}", Int(0, 49), Int(1, 9)));
    return d + "}";
  }

  // Values for conditions, largely overlapping with what Document writes, so that conditions find
  // matches. "d0" and "d001" are beginnings of ids: "d001" covers d00100 to d00199.
  Value QueryValue() {
    switch (Int(0, 9)) {
      case 0:
      case 1:
      case 2:
        return Value(static_cast<int64_t>(Int(-3, 12)));
      case 3:
        return Value(Pick<double>({2.5, 5.0000001, 4.9999999, 0.5, 7.25, 25.5}));
      case 4:
      case 5:
      case 6:
        return Value(Pick<std::string>(
            {"5", "7", "a", "alice", "ALICE", "x", "X", "red", "Blue", "d0", "d001", "b", "al"}));
      case 7:
        return Value(Chance(50));
      case 8:
        return Value();
      default:
        return Value(static_cast<int64_t>(Int(0, 50)));
    }
  }

  // Chooses a value list by operator. Some lists do not suit their operator; Run skips the query
  // when the builder refuses the number of values.
  std::vector<Value> ValuesFor(const std::string& op) {
    if (op == "$in") {
      std::vector<Value> v;
      int n = Int(1, 4);
      for (int k = 0; k < n; ++k) v.push_back(QueryValue());
      return v;
    }
    if (op == "$between") {
      Value lo = QueryValue(), hi = QueryValue();
      // Bounds of one class that come out reversed, such as 9 and 2, are put in order 70 times in
      // 100. The rest stay reversed, and bounds of different classes stay as drawn, so odd ranges
      // are compared too.
      if (Chance(70) && valueClass(lo) == valueClass(hi) && compareValues(lo, hi) > 0) std::swap(lo, hi);
      return {lo, hi};
    }
    if (op == "$exists") {
      if (Chance(20)) return {};
      return {Value(Chance(60))};
    }
    if (op == "$contains" || op == "$starts_with" || op == "$ends_with" || op == "$has_substring") {
      // The other fifth falls through to the last return, so text operators also meet numbers,
      // booleans and null.
      if (Chance(80))
        return {Value(Pick<std::string>({"x", "a", "A", "al", "5", "7", "", "d00", "re", "b"}))};
    }
    return {QueryValue()};
  }

  // A random chain of builder calls.
  void Query(QueryBuilder& q) {
    // "zz" is a field Document does not write, and "n.x" is a path into a nested object.
    static const std::vector<std::string> fields{"a", "b", "c", "name", "tags", "n.x", "score", "_id", "zz"};
    // "$eq" is listed twice to double its share, 2 of 14. "$foo" stands for an unknown operator,
    // whose missing text form Run accepts.
    static const std::vector<std::string> ops{
        "$eq",      "$eq",     "$gt",       "$gte",         "$lt",        "$lte",           "$in",
        "$between", "$exists", "$contains", "$starts_with", "$ends_with", "$has_substring", "$foo"};
    auto leaf = [&](auto fn) {
      // The operator is drawn first because the shape of the values depends on it.
      std::string op = Pick(ops);
      fn(Pick(fields), op, ValuesFor(op));
    };
    leaf([&](std::string f, std::string op, std::vector<Value> v) { q.Where(f, op, v); });
    // Counts the open groups: at most two nest, and EndGroup is called only while one is open. A
    // chain may end with groups still open.
    int depth = 0;
    int steps = Int(0, 4);
    for (int s = 0; s < steps; ++s) {
      // Of twelve draws, 0 to 3 add with And, 4 and 5 with Or, 6 with AndNot and 7 with OrNot. 8
      // opens a group and 9 closes one; where depth forbids that, they fall to the last branch
      // with 10 and 11 and add another And.
      int k = Int(0, 11);
      auto add = [&](auto fn) { leaf(fn); };
      if (k <= 3) {
        add([&](std::string f, std::string op, std::vector<Value> v) { q.And(f, op, v); });
      } else if (k <= 5) {
        add([&](std::string f, std::string op, std::vector<Value> v) { q.Or(f, op, v); });
      } else if (k == 6) {
        add([&](std::string f, std::string op, std::vector<Value> v) { q.AndNot(f, op, v); });
      } else if (k == 7) {
        add([&](std::string f, std::string op, std::vector<Value> v) { q.OrNot(f, op, v); });
      } else if (k == 8 && depth < 2) {
        switch (Int(0, 4)) {
          case 0:
            q.AndGroup();
            break;
          case 1:
            q.OrGroup();
            break;
          case 2:
            q.NotGroup();
            break;
          case 3:
            q.AndNotGroup();
            break;
          default:
            q.OrNotGroup();
            break;
        }
        ++depth;
        // A leaf follows the opening at once, so EndGroup cannot come directly after it.
        leaf([&](std::string f, std::string op, std::vector<Value> v) { q.And(f, op, v); });
      } else if (k == 9 && depth > 0) {
        q.EndGroup();
        --depth;
      } else {
        add([&](std::string f, std::string op, std::vector<Value> v) { q.And(f, op, v); });
      }
    }
  }

  // An empty list means unsorted, a little over half the time. Two keys may name the same field,
  // even in opposite directions.
  std::vector<SortField> Sort() {
    static const std::vector<std::string> fields{"a", "b", "c", "name", "tags", "n.x", "score", "_id", "zz"};
    std::vector<SortField> out;
    if (Chance(55)) return out;
    int n = Chance(75) ? 1 : 2;
    for (int k = 0; k < n; ++k) {
      out.push_back(SortField{Pick(fields), Chance(50) ? SortOrder::Ascending : SortOrder::Descending});
    }
    return out;
  }

 private:
  std::mt19937_64 rng_;
};

// A temporary store with the test collection, its indexes and documents.
class Fixture {
 public:
  // The registry was built on the engine, so it is released before the engine closes. The engine
  // is tested because Open may have failed before setting it. The directory is declared first and
  // therefore destroyed last, after the store in it.
  ~Fixture() {
    reg_.reset();
    if (engine_) (void)engine_->Close();
  }

  // Must succeed before Put or Find, which use the engine and the registry unchecked. The indexes
  // are described here, ahead of the documents, because Put writes index entries along with each
  // document.
  base::Status Open() {
    auto e = engine::CelerantEngine::New(dir_ / "store");
    if (!e) return base::Fail(e.error());
    engine_ = EnginePtr(std::move(*e));
    ASSIGN_OR_RETURN(reg_, newIndices(engine_, coll_));
    RETURN_IF_ERROR(reg_->addDescription("ia", "a", {}, IndexType::General));
    RETURN_IF_ERROR(reg_->addDescription("ib", "b", {}, IndexType::General));
    // A compound index passes an empty single field and a field list instead. Its two directions
    // differ, so ascending and descending encodings meet in one key.
    RETURN_IF_ERROR(reg_->addDescription(
        "cab", "", {{"c", SortOrder::Ascending}, {"b", SortOrder::Descending}}, IndexType::General));
    RETURN_IF_ERROR(reg_->addDescription("tname", "name", {}, IndexType::Text));
    RETURN_IF_ERROR(reg_->addDescription("itags", "tags", {}, IndexType::General));
    RETURN_IF_ERROR(reg_->addDescription("nx", "n.x", {}, IndexType::General));
    RETURN_IF_ERROR(reg_->addDescription("iscore", "score", {}, IndexType::General));
    RETURN_IF_ERROR(reg_->addDescription(
        "cnxs", "", {{"n.x", SortOrder::Ascending}, {"score", SortOrder::Ascending}}, IndexType::General));
    return base::Ok();
  }

  // Writes batches of up to 2000 documents, 4500 bodies making 2000, 2000 and 500. Both loops
  // advance the same i. Bodies must come in ascending id order, since docs_ is the reference for
  // key order.
  base::Status Put(const std::vector<std::string>& bodies) {
    size_t i = 0;
    while (i < bodies.size()) {
      ASSIGN_OR_RETURN(auto b, engine_->EngineBatch(0));
      for (size_t n = 0; n < 2000 && i < bodies.size(); ++n, ++i) {
        ASSIGN_OR_RETURN(auto map, DecodeMapJSON(bodies[i]));
        // Each body needs a text "_id", as Document writes it, because the pointer is used without
        // a test.
        std::string id = *map.at("_id").get_if<std::string>();
        // The record and its index entries go into the same batch, so one commit makes both
        // visible to the finders.
        RETURN_IF_ERROR(
            b->Put(makeDocIdForEngine(coll_, id), R"({"meta":{"ts":1},"doc":)" + bodies[i] + "}"));
        RETURN_IF_ERROR(reg_->IndexDocumentWithBatch(id, map, *b));
        // The map is moved away here, so this must stay after the indexing call that reads it.
        docs_.emplace_back(id, std::move(map));
      }
      RETURN_IF_ERROR(b->Commit(IndexBg()));
    }
    return base::Ok();
  }

  FinderEnv Env() const {
    FinderEnv env;
    env.engine = engine_;
    env.collection = coll_;
    env.dbName = "differential";
    // Every answer is compared whole: no limit may cut it.
    env.defaultLimit = 1000000;
    env.hardLimit = 1000000;
    return env;
  }
  std::shared_ptr<finderNextGen> Find() const { return newFinderNextGen(Env(), reg_->AllQuerableIndices()); }
  const std::vector<std::pair<std::string, DocumentMap>>& docs() const { return docs_; }
  const ostrelIndicesPtr& reg() const { return reg_; }
  const EnginePtr& engine() const { return engine_; }

 private:
  base::testing::TempDir dir_;
  std::string coll_ = "things";
  EnginePtr engine_;
  ostrelIndicesPtr reg_;
  std::vector<std::pair<std::string, DocumentMap>> docs_;  // in id order
};

// Whether the OstrelQL text of the tree reads back with the same values: the language reads the
// items of an "$in" list unquoted, so a text item that looks like a number or a boolean does not.
inline bool textReadsBackAlike(const ConditionGroup& g) {
  // Walks nested groups and stops at the first item that would change. With "$in" over the texts
  // "5" and "red" the answer is false, as "5" would come back as a number.
  for (const auto& m : g.GetConditions()) {
    if (const auto* sg = std::get_if<std::shared_ptr<ConditionGroup>>(&m); sg && *sg) {
      if (!textReadsBackAlike(**sg)) return false;
      continue;
    }
    const auto* e = std::get_if<std::shared_ptr<ConditionExpression>>(&m);
    if (!e || !*e || (*e)->GetOperator() != "$in") continue;
    // This copy keeps the list alive while items points into it. A value that is not a list leaves
    // items null and the loop does nothing.
    Value v = (*e)->GetValue();
    const List* items = v.get_if<List>();
    for (size_t i = 0; items && i < items->size(); ++i) {
      const auto* text = (*items)[i].get_if<std::string>();
      if (text && !parseValue(*text).is<std::string>()) return false;
    }
  }
  return true;
}

// One key per sort field, in the same order. A missing field counts as null, so the two tie.
inline std::vector<Value> SortKeys(const DocumentMap& m, const std::vector<SortField>& sort) {
  std::vector<Value> out;
  for (const auto& s : sort) {
    const Value* v = getNestedValueEx(m, s.Field);
    out.push_back(sortKey(v ? *v : Value(), s.Order));
  }
  return out;
}

// Keys are the same when compareValues finds no difference at each position; two empty lists, as
// for an unsorted query, agree.
inline bool SameKeys(const std::vector<Value>& a, const std::vector<Value>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (compareValues(a[i], b[i]) != 0) return false;
  }
  return true;
}

// Runs `queries` random queries against the fixture's documents.
inline Report Run(Fixture& fx, uint64_t seed, int queries) {
  // Each round draws a query, computes the expected answer from the fixture's list, then compares
  // the finder's own plan, every forced index, the text form and repeated runs with it.
  // Disagreements are collected, not thrown, so one round does not end the others.
  Report rep;
  Generator gen(seed);
  // Holds pointers into the fixture's list, so no document may be added while this runs.
  std::map<std::string, const DocumentMap*> byID;
  for (const auto& [id, m] : fx.docs()) byID[id] = &m;
  // Gets the text-indexed fields from the same indices the finders use, so both sides judge a
  // field under the same setup.
  conditionEvaluator ev(textFieldsOf(fx.reg()->AllQuerableIndices()));
  std::vector<std::string> names;
  for (const auto& idx : fx.reg()->AllQuerableIndices()) names.push_back(idx->Name());

  for (int qn = 0; qn < queries; ++qn) {
    // The query has its own seed, and build starts a fresh Generator from it, so the probe and the
    // finders below receive identical calls without disturbing gen.
    uint64_t qseed = static_cast<uint64_t>(gen.Int(0, 1 << 30));
    auto sort = gen.Sort();
    // Only sorted queries get a limit: without an order, different documents could fill it and
    // still be right. Zero means no limit.
    int64_t limit = !sort.empty() && gen.Chance(30) ? gen.Int(1, 40) : 0;
    auto build = [&](finderNextGen& f) {
      Generator g(qseed);
      g.Query(f);
      for (size_t k = 0; k < sort.size(); ++k) {
        if (k == 0) {
          f.SortBy(sort[k].Field, sort[k].Order);
        } else {
          f.ThenBy(sort[k].Field, sort[k].Order);
        }
      }
      f.Limit(limit);
    };
    // The probe is not run; it supplies the tree, the error state and the exported texts.
    auto probe = fx.Find();
    build(*probe);
    if (probe->builder().err()) continue;  // a value count the builder refused
    ++rep.queries;
    auto tree = probe->GetConditionTree();
    std::string text = probe->ExportJSON().value_or("?");

    // The reference: every document in key order, the evaluator, a stable sort.
    struct Row {
      std::string id;
      std::vector<Value> keys;
    };
    std::vector<Row> want;
    for (const auto& [id, m] : fx.docs()) {
      if (ev.Matches(m, tree)) want.push_back(Row{id, SortKeys(m, sort)});
    }
    // Ties keep id order. Descending flips the comparison instead of reversing the list, so ties
    // keep it there too. The limit is applied only after sorting.
    std::stable_sort(want.begin(), want.end(), [&](const Row& x, const Row& y) {
      for (size_t k = 0; k < sort.size(); ++k) {
        int c = compareValues(x.keys[k], y.keys[k]);
        if (c != 0) return sort[k].Order == SortOrder::Descending ? c > 0 : c < 0;
      }
      return false;
    });
    if (limit > 0 && static_cast<int64_t>(want.size()) > limit) want.resize(static_cast<size_t>(limit));
    std::set<std::string> wantSet;
    for (const auto& r : want) wantSet.insert(r.id);

    // An answer agrees when it holds the same documents (the same sort keys in order, when sorted).
    auto agrees = [&](const std::vector<std::string>& ids) {
      bool ok = ids.size() == want.size();
      // Equal size plus equal sets also catches an id that comes twice. With a sort and a limit
      // the sets may rightly differ: for keys 1, 2, 2 and limit 2, either document with key 2 may
      // come second, so only the keys are compared.
      if (ok && (sort.empty() || limit == 0)) {
        std::set<std::string> got(ids.begin(), ids.end());
        ok = got == wantSet;
      }
      if (ok && !sort.empty()) {
        for (size_t k = 0; k < ids.size() && ok; ++k)
          ok = SameKeys(SortKeys(*byID[ids[k]], sort), want[k].keys);
      }
      return ok;
    };

    // The empty name stands for the finder's own choice of plan; the others force one index each.
    std::vector<std::string> forced{""};
    forced.insert(forced.end(), names.begin(), names.end());
    for (const auto& name : forced) {
      auto f = fx.Find();
      build(*f);
      if (!name.empty()) f->UsingIndex(name);
      auto res = f->Run(base::Background());
      std::string label =
          fmt::format("query {} {} sort={} limit={} index='{}'", qn, text, sort.size(), limit, name);
      if (!res) {
        // A forced index may decline a query it cannot answer. The same message without a forced
        // index is a failure, since the finder must find some plan of its own.
        if (!name.empty() && res.error().message().find("cannot safely satisfy") != std::string::npos) {
          ++rep.forcedRefused;
          continue;
        }
        rep.failures.push_back(label + ": " + res.error().message());
        continue;
      }
      ++rep.runs;
      auto ids = res->cursor->AllIDs();
      if (!ids) {
        rep.failures.push_back(label + ": " + ids.error().message());
        continue;
      }
      ++rep.strategies[res->stats.Strategy];
      std::string how =
          res->stats.Strategy + (res->stats.IndexName.empty() ? "" : " on " + res->stats.IndexName);
      if (!agrees(*ids)) {
        std::string got, exp;
        for (const auto& id : *ids) got += id + " ";
        for (const auto& r : want) exp += r.id + " ";
        rep.failures.push_back(fmt::format("{} ({}): got [{}] want [{}]", label, how, got, exp));
      }
      if (name.empty() && textReadsBackAlike(*tree)) {
        // The query read back from its OstrelQL text answers alike.
        auto ql = probe->ExportOstrelQL(false);
        // This finder gets nothing but the text, so the text must carry the sort and limit too for
        // agrees to accept the answer.
        auto g = fx.Find();
        // A failed export, import or run is passed along as an error, so textIDs alone tells
        // whether the whole chain worked.
        auto st = ql ? g->ImportOstrelQL(*ql) : base::Status(base::Fail(ql.error()));
        auto fromText =
            st ? g->Run(base::Background()) : QueryRun(base::Fail(st.error()));
        auto textIDs = fromText ? fromText->cursor->AllIDs()
                                : base::Result<std::vector<std::string>>(base::Fail(fromText.error()));
        if (!textIDs && text.find("$foo") != std::string::npos) {
          // An operator outside the language has no text form.
        } else if (!textIDs) {
          rep.failures.push_back(
              fmt::format("{} text {}: {}", label, ql.value_or("?"), textIDs.error().message()));
        } else if (!agrees(*textIDs)) {
          rep.failures.push_back(fmt::format("{} text {}: answers differ", label, ql.value_or("?")));
        } else {
          ++rep.textRuns;
        }
      }
      if (name.empty()) {
        // The same finder run again (a prepared query) answers alike, with the same bodies; from
        // its third run on it takes the records the run before read unchanged from its memo.
        std::vector<std::string> second;
        // The run above was the first, so these are the second to fourth.
        for (int run = 2; run <= 4; ++run) {
          auto again = f->Run(base::Background());
          auto docs = again ? again->cursor->AllDocs()
                            : base::Result<std::vector<DocumentPtr>>(base::Fail(again.error()));
          std::vector<std::string> got, gotIDs;
          if (docs) {
            for (const auto& d : *docs) {
              gotIDs.push_back(d->ID());
              got.push_back(d->ID() + " " + d->JSON());
            }
          }
          // The ids must repeat the first run's in exact order, ties included, which is stricter
          // than agrees. Bodies are compared from run 3 on, because the first run read only ids
          // and run 2 sets the pattern.
          if (!docs || gotIDs != *ids || (run > 2 && got != second)) {
            rep.failures.push_back(fmt::format("{}: run {} of the same finder differs", label, run));
            break;
          }
          if (run == 2) second = std::move(got);
        }
      }
    }
  }
  return rep;
}

}  // namespace ostrel::db::query::differential
