// The engine over the power-cut file system: cuts at each stage of the pre-written log
// region's cycle, with the unsynced tail dropped, cut short or torn, and folder entries kept or
// undone. Every synced put is there after the cut; the open never fails.
#include "ostrel/engine/power_cut_fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/engine/test_util.h"

namespace ostrel::engine {
namespace {

base::ContextPtr Bg() {
  return base::Background();
}

std::string Key(int i) {
  return "key-" + std::to_string(i);
}

std::unique_ptr<CelerantEngine> OpenOn(const std::string& path, PowerCutFS* cut, uint64_t memtable = 0) {
  auto e = CelerantEngine::New(path, {[&](Options& o) {
                                 if (cut != nullptr) o.BaseFS = cut->fs();
                                 if (memtable != 0) o.MemTableSize = memtable;
                               }});
  EXPECT_TRUE(e) << e.error().message();
  return e ? std::move(*e) : nullptr;
}

TEST(PowerCutFS, EverySyncedPutSurvivesACutAtEachStageOfTheLogRegion) {
  struct Stage {
    const char* what;
    int puts;           // synced puts before the cut
    size_t value_size;  // bytes per value
    uint64_t memtable;  // != 0: small, so the log rotates
  };
  const Stage stages[] = {
      {"pre-written region, no record yet", 0, 100, 0},
      {"records over the zeros", 50, 100, 0},
      {"growth past the region", 300, 4000, 0},
      {"large commits past the zeros", 20, 40000, 0},
      {"rotation to new logs", 300, 3000, 256 << 10},
  };
  const UnsyncedData variants[] = {UnsyncedData::Dropped, UnsyncedData::Prefix, UnsyncedData::Torn};
  uint64_t seed = 1;
  for (const Stage& st : stages) {
    for (UnsyncedData data : variants) {
      for (bool undo_entries : {true, false}) {
        SCOPED_TRACE(std::string(st.what) + ", data " + std::to_string(static_cast<int>(data)) +
                     (undo_entries ? ", entries undone" : ", entries kept"));
        TempDir dir;
        PowerCutFS cut;
        auto e = OpenOn(dir / "db", &cut, st.memtable);
        ASSERT_TRUE(e);
        for (int i = 0; i < st.puts; ++i) {
          ASSERT_TRUE(e->Put(Bg(), Key(i), std::string(st.value_size, static_cast<char>('a' + i % 26))));
        }
        // The power goes while the next commit waits for its sync: its record is written, unsynced.
        cut.FreezeAtNextSync();
        EXPECT_FALSE(e->Put(Bg(), "in-flight", "value"));
        (void)e->Close();  // fails: the power is gone
        e.reset();
        cut.PowerCut({.data = data, .undo_folder_entries = undo_entries, .seed = ++seed});

        auto again = OpenOn(dir / "db", nullptr);
        ASSERT_TRUE(again);
        for (int i = 0; i < st.puts; ++i) {
          auto v = again->Get(Bg(), Key(i));
          ASSERT_TRUE(v) << Key(i) << ": " << v.error().message();
          EXPECT_EQ(*v, std::string(st.value_size, static_cast<char>('a' + i % 26)));
        }
        ASSERT_TRUE(again->Put(Bg(), "after", "the cut"));  // and it takes writes again
        ASSERT_TRUE(again->Close());
      }
    }
  }
}

// The power goes while a flush's record waits for the MANIFEST's sync: that record was never
// acknowledged, so however its page was left (dropped, cut short, torn with garbage), the store
// opens at the state before it with every synced put.
TEST(PowerCutFS, AnUnsyncedManifestTailNeverBlocksTheOpen) {
  const UnsyncedData variants[] = {UnsyncedData::Dropped, UnsyncedData::Prefix, UnsyncedData::Torn};
  for (UnsyncedData data : variants) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE("data " + std::to_string(static_cast<int>(data)) + ", seed " + std::to_string(seed));
      TempDir dir;
      PowerCutFS cut;
      auto e = OpenOn(dir / "db", &cut);
      ASSERT_TRUE(e);
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(e->Put(Bg(), Key(i), std::string(500, 'v')));
      ASSERT_TRUE(e->Compact());  // a few records in the MANIFEST, synced
      for (int i = 100; i < 200; ++i) ASSERT_TRUE(e->Put(Bg(), Key(i), std::string(500, 'w')));
      cut.FreezeAtNextSyncOf("MANIFEST-");
      EXPECT_FALSE(e->Compact());  // the flush's table is written, its record unsynced
      (void)e->Close();
      e.reset();
      const auto figures = cut.PowerCut({.data = data, .undo_folder_entries = seed % 2 == 0, .seed = seed});
      EXPECT_GE(figures.files_cut, 1);

      auto again = OpenOn(dir / "db", nullptr);
      ASSERT_TRUE(again);
      for (int i = 0; i < 200; ++i) {
        auto v = again->Get(Bg(), Key(i));
        ASSERT_TRUE(v) << Key(i) << ": " << v.error().message();
        EXPECT_EQ(*v, std::string(500, i < 100 ? 'v' : 'w'));
      }
      ASSERT_TRUE(again->Put(Bg(), "after", "the cut"));
      ASSERT_TRUE(again->Close());
    }
  }
}

// A store whose flush fails at close (the disk is gone) is still closed: the engine then goes
// away cleanly, and what was written before is there at the next open.
TEST(PowerCutFS, AFailedFlushAtCloseStillClosesTheStore) {
  TempDir dir;
  PowerCutFS cut;
  {
    auto e = OpenOn(dir / "db", &cut);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->Put(Bg(), "k", "v"));
    cut.Freeze();
    EXPECT_FALSE(e->Close());
    EXPECT_FALSE(e->Put(Bg(), "k2", "v"));  // closed, not half open
  }
  cut.PowerCut({});
  auto again = OpenOn(dir / "db", nullptr);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get(Bg(), "k").value_or(""), "v");
}

// The power goes while the store is busy as a service keeps it: several threads write (jobs
// recording their runs, administrators signing in), the store keeps its own report file beside
// the service log, and then the service stops. Every write after the cut fails with an error,
// none aborts the process, the close ends, and what was acknowledged is there after the cut.
TEST(PowerCutFS, CutWhileThreadsWriteFailsTheirWritesAndTheStopEnds) {
  for (const bool at_sync : {false, true}) {
    SCOPED_TRACE(at_sync ? "cut at a sync" : "cut at any moment");
    TempDir dir;
    PowerCutFS cut;
    std::atomic<int> acked_upto[4] = {};
    {
      auto e = CelerantEngine::New(dir / "db", {[&](Options& o) {
                                     o.BaseFS = cut.fs();
                                     o.MemTableSize = 64 << 10;
                                     o.InfoLogDir = dir / "log";
                                   }});
      ASSERT_TRUE(e) << e.error().message();
      std::atomic<int> failed{0};
      std::atomic<bool> frozen{false};
      std::vector<std::thread> writers;
      for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
          const std::string value(t == 3 ? 100 : 1500, 'v');  // the last one writes small records
          for (int i = 0; i < 1500; ++i) {
            if ((*e)->Put(Bg(), "t" + std::to_string(t) + "-" + std::to_string(i), value)) {
              if (!frozen.load()) acked_upto[t] = i + 1;
            } else {
              ++failed;
            }
          }
        });
      }
      while (acked_upto[0].load() < 300) std::this_thread::yield();
      if (at_sync) {
        cut.FreezeAtNextSync();
      } else {
        cut.Freeze();
      }
      frozen = true;
      for (auto& w : writers) w.join();
      EXPECT_GT(failed.load(), 0);
      (void)(*e)->Close();
    }
    cut.PowerCut({});
    auto again = OpenOn(dir / "db", nullptr);
    ASSERT_TRUE(again);
    for (int t = 0; t < 4; ++t) {
      for (int i = 0; i < acked_upto[t].load(); ++i) {
        const std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        ASSERT_TRUE(again->Get(Bg(), key)) << key << " was acknowledged before the cut";
      }
    }
    ASSERT_TRUE(again->Close());
  }
}

}  // namespace
}  // namespace ostrel::engine
