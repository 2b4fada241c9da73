// Power cuts: the database runs over a file system that remembers what was synced; at a random
// moment of a workload the power goes (every later write fails), the files are turned into
// what a power cut could leave (unsynced data dropped, cut short or torn; unsynced folder
// entries undone), and the database is opened again from them. Then: it opens; every write
// acknowledged as synced is there; no transaction is half applied; the index agrees with the
// documents both ways, and the stale-entry sweep finds nothing. Writes with sync off may be
// lost, but must never corrupt or block the open.
//
// The short form runs in the test suite; the long form is a soak run:
//   OSTREL_POWER_CUTS=1000 build/ostrel/db/docs/ostrel_db_docs_test --gtest_filter='PowerCut.*'
// which prints the loop's figures.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <filesystem>
#include <thread>

#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/db/set_options.h"
#include "ostrel/engine/options.h"
#include "ostrel/engine/power_cut_fs.h"
#include "ostrel/errors.h"
#include "ostrel/io.h"
#include "base/testing/processes.h"
#include "nakku/durable_file.h"

namespace ostrel::db::docs {
namespace {

using testing::Bg;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr const char* kColl = "docs";

// What the workload was told: the acknowledged value of each document's indexed field "g",
// and the value of a write that was under way when the power went (it may or may not be there).
struct Acked {
  std::mutex mu;
  std::map<std::string, int64_t> value;
  std::map<std::string, int64_t> in_flight;
  std::map<std::string, std::string> pair_of;  // transactions: doc a -> doc b written together
  int64_t writes = 0;

  void Start(const std::string& id, int64_t v) {
    std::lock_guard l(mu);
    in_flight[id] = v;
  }
  void Ack(const std::string& id, int64_t v) {
    std::lock_guard l(mu);
    value[id] = v;
    in_flight.erase(id);
    ++writes;
  }
};

// The last backup and export that completed, and the documents acknowledged before each began.
struct Copies {
  std::mutex mu;
  std::map<std::string, int64_t> in_backup, in_export;
  bool backup = false, exported = false;
};

enum class Workload { Inserts, InsertMany, Transactions, IndexMoves, Drops, Compactions, SetManyTTL, Copies };
constexpr Workload kWorkloads[] = {Workload::Inserts,    Workload::InsertMany,  Workload::Transactions,
                                   Workload::IndexMoves, Workload::Drops,       Workload::Compactions,
                                   Workload::SetManyTTL, Workload::Copies};
const char* Name(Workload w) {
  switch (w) {
    case Workload::Inserts: return "synced single inserts";
    case Workload::InsertMany: return "insertMany";
    case Workload::Transactions: return "transactions of two documents";
    case Workload::IndexMoves: return "updates that move index entries";
    case Workload::Drops: return "collection drops";
    case Workload::Compactions: return "flush and compaction";
    case Workload::SetManyTTL: return "setMany with TTL, expiry sweeping beside it";
    case Workload::Copies: return "backups and exports between inserts";
  }
  return "";
}

nakku::Json Doc(const std::string& id, int64_t g) {
  return {{"_id", id}, {"g", g}, {"pad", std::string(64 + g % 200, 'x')}};
}

// Runs w until a write fails (the power is gone); every success is acknowledged in acked, each
// completed backup and export in copies (files in folder).
void RunWorkload(Workload w, Database& db, Acked& acked, int round, const std::string& folder, Copies& copies) {
  auto coll = db.Collection(kColl);
  if (!coll) return;
  for (int64_t i = 0;; ++i) {
    const std::string id = fmt::format("r{}-{}", round, i);
    switch (w) {
      case Workload::Inserts:
      case Workload::Compactions: {
        acked.Start(id, i);
        if (!(*coll)->Insert(Bg(), Doc(id, i))) return;
        acked.Ack(id, i);
        if (w == Workload::Compactions && i % 50 == 49 && !db.Compact()) return;
        break;
      }
      case Workload::InsertMany: {
        JsonValues docs;
        for (int j = 0; j < 10; ++j) {
          acked.Start(id + "-" + std::to_string(j), i);
          docs.push_back(Doc(id + "-" + std::to_string(j), i));
        }
        if (!(*coll)->InsertMany(Bg(), docs)) return;
        for (int j = 0; j < 10; ++j) acked.Ack(id + "-" + std::to_string(j), i);
        break;
      }
      case Workload::Transactions: {
        // Two documents always written together with the same value.
        const std::string a = fmt::format("r{}-a{}", round, i % 5), b = fmt::format("r{}-b{}", round, i % 5);
        {
          std::lock_guard l(acked.mu);
          acked.pair_of[a] = b;
        }
        acked.Start(a, i);
        acked.Start(b, i);
        auto tx = db.Transact(Bg());
        if (!tx) return;
        auto view = (*tx)->Collection(kColl);
        if (!view || !(*view)->Upsert(Bg(), Doc(a, i)) || !(*view)->Upsert(Bg(), Doc(b, i)) || !(*tx)->Commit()) {
          (void)(*tx)->Rollback();  // the power is gone; nothing more can be written
          return;
        }
        acked.Ack(a, i);
        acked.Ack(b, i);
        break;
      }
      case Workload::IndexMoves: {
        // Ten documents whose indexed value keeps changing.
        const std::string doc = fmt::format("r{}-m{}", round, i % 10);
        acked.Start(doc, i);
        if (!(*coll)->Upsert(Bg(), Doc(doc, i))) return;
        acked.Ack(doc, i);
        break;
      }
      case Workload::SetManyTTL: {
        // Documents that last (with TTL records) in the main collection; beside them documents
        // that expire at once, which the cleanup sweep deletes while the writes go on.
        static const SetOptionsPtr hour = [] {
          auto o = SetOpt();
          o->WithTTL(std::chrono::hours(1));
          return o;
        }();
        static const SetOptionsPtr now = [] {
          auto o = SetOpt();
          o->WithTTL(std::chrono::milliseconds(1));
          return o;
        }();
        JsonValues docs;
        for (int j = 0; j < 10; ++j) {
          acked.Start(id + "-" + std::to_string(j), i);
          docs.push_back(Doc(id + "-" + std::to_string(j), i));
        }
        auto expiring = db.Collection("expiring");
        if (!expiring || !(*expiring)->SetMany(Bg(), now, docs)) return;
        if (!(*coll)->SetMany(Bg(), hour, docs)) return;
        for (int j = 0; j < 10; ++j) acked.Ack(id + "-" + std::to_string(j), i);
        break;
      }
      case Workload::Copies: {
        acked.Start(id, i);
        if (!(*coll)->Insert(Bg(), Doc(id, i))) return;
        acked.Ack(id, i);
        if (i % 25 != 24) break;
        std::map<std::string, int64_t> before;
        {
          std::lock_guard l(acked.mu);
          before = acked.value;
        }
        if (i % 50 == 24) {
          // A backup as the service keeps one: streamed, then written durably under its name.
          std::string stream;
          StringWriter out(&stream);
          if (!db.Backup(Bg(), out) || !nakku::WriteFileDurably(folder + "/backup", stream, 0600)) return;
          std::lock_guard l(copies.mu);
          copies.in_backup = std::move(before);
          copies.backup = true;
        } else {
          if (!db.Export(Bg(), folder + "/export.jsonl", false, "", {kColl})) return;
          std::lock_guard l(copies.mu);
          copies.in_export = std::move(before);
          copies.exported = true;
        }
        break;
      }
      case Workload::Drops: {
        // A side collection filled and dropped; the main one gets one document per step.
        const std::string side = fmt::format("side{}", i % 3);
        auto s = db.Collection(side);
        if (!s || !(*s)->Insert(Bg(), Doc(id, i)) || !db.DropCollection(side)) return;
        acked.Start(id, i);
        if (!(*coll)->Insert(Bg(), Doc(id, i))) return;
        acked.Ack(id, i);
        break;
      }
    }
  }
}

struct Figures {
  int cuts = 0;
  int64_t acked = 0, lost = 0, failed_opens = 0, disagreements = 0, half_transactions = 0;
  int64_t files_cut = 0, entries_undone = 0, copies = 0;
  Clock::duration time{};
};

// Checks the reopened database against what was acknowledged; adds to the figures.
void Check(Database& db, Acked& acked, bool synced, Figures& f) {
  auto coll = db.Collection(kColl);
  ASSERT_TRUE(coll) << coll.error().message();
  // The documents the workload wrote or was writing, as stored now.
  std::map<std::string, int64_t> stored;
  auto read = [&](const std::string& id) {
    nakku::Json body;
    if (auto st = (*coll)->GetAndDecode(Bg(), id, body, nullptr); st) {
      stored[id] = body["g"].get<int64_t>();
    } else if (!st.error().Is(ostrel::ErrNotFound)) {
      ADD_FAILURE() << id << ": " << st.error().message();
    }
  };
  for (const auto& [id, v] : acked.value) read(id);
  for (const auto& [id, v] : acked.in_flight) read(id);
  // Nothing else is there.
  auto count = (*coll)->Count(Bg(), CountMode::Exact);
  ASSERT_TRUE(count) << count.error().message();
  if (*count != static_cast<int64_t>(stored.size())) {
    ++f.disagreements;
    ADD_FAILURE() << "the collection counts " << *count << " documents, " << stored.size() << " were written";
  }
  for (const auto& [id, v] : acked.value) {
    auto it = stored.find(id);
    const bool ok = it != stored.end() &&
                    (it->second == v || (acked.in_flight.contains(id) && it->second == acked.in_flight[id]));
    if (!ok && synced) {
      ++f.lost;
      ADD_FAILURE() << "acknowledged write lost: " << id << " = " << v;
    }
  }
  for (const auto& [a, b] : acked.pair_of) {
    auto ia = stored.find(a), ib = stored.find(b);
    if ((ia == stored.end()) != (ib == stored.end()) || (ia != stored.end() && ia->second != ib->second)) {
      ++f.half_transactions;
      ADD_FAILURE() << "transaction half applied: " << a << ", " << b;
    }
  }
  // The index finds each document under its value, and nothing else.
  std::map<int64_t, int64_t> per_value;
  for (const auto& [id, v] : stored) ++per_value[v];
  for (const auto& [v, n] : per_value) {
    auto q = (*coll)->Find();
    q->Where("g", "$eq", {Value(v)});
    auto r = q->Run(Bg());
    size_t found = 0;
    if (r) {
      auto ids = r->cursor->AllIDs();
      found = ids ? ids->size() : 0;
    }
    if (found != static_cast<size_t>(n)) {
      ++f.disagreements;
      ADD_FAILURE() << "index finds " << found << " documents with g = " << v << ", the collection holds " << n;
    }
  }
  auto sweep = db.SweepStaleIndexEntries(Bg(), SweepOptions{.DisableThrottle = true});
  ASSERT_TRUE(sweep) << sweep.error().message();
  if (sweep->Deleted != 0) {
    f.disagreements += sweep->Deleted;
    ADD_FAILURE() << "the stale-entry sweep removed " << sweep->Deleted << " index entries";
  }
}

// A completed backup restores, and a completed export imports, into a new database with every
// document acknowledged before it began; no copy is there that did not complete.
void CheckCopies(const std::string& folder, Copies& copies, Figures& f) {
  auto holds = [&](Database& db, const std::map<std::string, int64_t>& docs, const char* what) {
    auto coll = db.Collection(kColl);
    ASSERT_TRUE(coll) << coll.error().message();
    for (const auto& [id, v] : docs) {
      nakku::Json body;
      auto st = (*coll)->GetAndDecode(Bg(), id, body, nullptr);
      if (!st || body["g"].get<int64_t>() != v) {
        ++f.lost;
        ADD_FAILURE() << what << " lacks " << id << " = " << v;
      }
    }
  };
  EXPECT_EQ(std::filesystem::exists(folder + "/backup"), copies.backup);
  EXPECT_EQ(std::filesystem::exists(folder + "/export.jsonl"), copies.exported);
  if (copies.backup) {
    TempDir dir;
    auto db = OpenOrCreate(dir.path(), "restored", testing::TestOptions({}));
    ASSERT_TRUE(db) << db.error().message();
    const std::string stream = base::testing::ReadWholeFile(folder + "/backup");
    StringReader in(stream);
    ASSERT_TRUE((*db)->Restore(Bg(), in));
    holds(**db, copies.in_backup, "the restored backup");
    ++f.copies;
    ASSERT_TRUE((*db)->Close(Bg()));
  }
  if (copies.exported) {
    TempDir dir;
    auto db = OpenOrCreate(dir.path(), "imported", testing::TestOptions({}));
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->Import(Bg(), folder + "/export.jsonl", "", false, {}));
    holds(**db, copies.in_export, "the imported export");
    ++f.copies;
    ASSERT_TRUE((*db)->Close(Bg()));
  }
}

int Rounds() {
  const char* env = std::getenv("OSTREL_POWER_CUTS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 42;
}

TEST(PowerCut, AcknowledgedWritesSurviveEveryCut) {
  const int rounds = Rounds();
  std::mt19937_64 rng(std::random_device{}());
  const uint64_t seed = rng();
  SCOPED_TRACE("seed " + std::to_string(seed));
  rng.seed(seed);
  Figures f;
  for (int round = 0; round < rounds; ++round) {
    const Workload w = kWorkloads[round % std::size(kWorkloads)];
    const auto data = static_cast<engine::UnsyncedData>((round / std::size(kWorkloads)) % 3);
    const bool undo_entries = (round / (3 * std::size(kWorkloads))) % 2 == 0;
    const bool synced = round % 5 != 4;  // every fifth round writes with sync off
    SCOPED_TRACE(fmt::format("round {}: {}, data {}, folder entries {}, {}", round, Name(w), static_cast<int>(data),
                             undo_entries ? "undone" : "kept", synced ? "synced" : "sync off"));
    const auto start = Clock::now();
    TempDir dir, copies_dir;
    engine::PowerCutFS cut;
    Acked acked;
    Copies copies;
    {
      auto db = OpenOrCreate(dir.path(), "power",
                             testing::TestOptions({WithCleanupInterval(std::chrono::milliseconds(20)),
                                                   WithEngineOption([&](engine::Options& o) {
                                                     o.BaseFS = cut.fs();
                                                     o.SyncWrites = synced;
                                                   })}));
      ASSERT_TRUE(db) << db.error().message();
      auto coll = (*db)->Collection(kColl);
      ASSERT_TRUE(coll);
      ASSERT_TRUE((*coll)->EnsureIndices({{.Name = "byG", .Field = "g", .Type = IndexType::General}}));
      std::thread writer([&] { RunWorkload(w, **db, acked, round, copies_dir.path(), copies); });
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150000));
      // Half the cuts come while a commit waits for its sync, its record written but unsynced.
      if (round % 2 == 0 || !synced) {
        cut.Freeze();
      } else {
        cut.FreezeAtNextSync();
      }
      writer.join();
      (void)(*db)->Close(Bg());  // fails: the power is gone
    }
    const auto figures = cut.PowerCut({.data = data, .undo_folder_entries = undo_entries, .seed = rng()});
    f.files_cut += figures.files_cut;
    f.entries_undone += figures.entries_undone;
    auto db = OpenOrCreate(dir.path(), "power", testing::TestOptions({}));
    if (!db) {
      ++f.failed_opens;
      ADD_FAILURE() << "open after the cut failed: " << db.error().message();
      continue;
    }
    Check(**db, acked, synced, f);
    ASSERT_TRUE((*db)->Close(Bg()));
    CheckCopies(copies_dir.path(), copies, f);
    ++f.cuts;
    f.acked += acked.writes;
    f.time += Clock::now() - start;
  }
  std::printf(
      "power cuts: %d, acknowledged writes: %lld, writes lost: %lld, opens that failed: %lld, "
      "index/document disagreements: %lld, half transactions: %lld, files cut: %lld, folder entries "
      "undone: %lld, backups and exports restored: %lld, time per cut: %.1f ms\n",
      f.cuts, static_cast<long long>(f.acked), static_cast<long long>(f.lost),
      static_cast<long long>(f.failed_opens), static_cast<long long>(f.disagreements),
      static_cast<long long>(f.half_transactions), static_cast<long long>(f.files_cut),
      static_cast<long long>(f.entries_undone), static_cast<long long>(f.copies),
      f.cuts ? std::chrono::duration<double, std::milli>(f.time).count() / f.cuts : 0.0);
  EXPECT_EQ(f.lost, 0);
  EXPECT_EQ(f.failed_opens, 0);
  EXPECT_EQ(f.disagreements, 0);
}

}  // namespace
}  // namespace ostrel::db::docs
