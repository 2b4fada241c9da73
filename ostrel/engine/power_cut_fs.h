// Test support: a file system for the engine's BaseFS hook that can turn the store's files into
// what a power cut could leave behind.
//
// It passes everything through to the platform's file system and remembers, per file, what a
// sync made durable (its size and, for pages overwritten since, their synced content) and, per
// folder, which entries (files made, renamed, deleted) a sync of the folder made durable.
// PowerCut() then rewrites the files on disk: data written since the last sync is dropped (or,
// as variants, a random prefix of it is kept, or the page at its end is torn with garbage), and
// folder entries made since the folder's last sync are undone (a rename moves back over what
// it replaced, a deleted file comes back, a new file goes). Freeze() comes first: from then on
// every write and sync fails, as on a machine whose power has gone while the store still runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>


namespace rocksdb {
class FileSystem;
}

namespace ostrel::engine {

enum class UnsyncedData {
  Dropped,  // everything written since the last sync is gone
  Prefix,   // a random prefix of it is kept
  Torn,     // a random prefix is kept, and the rest of its page holds garbage
};

struct PowerCutOptions {
  UnsyncedData data = UnsyncedData::Dropped;
  bool undo_folder_entries = true;  // false: every folder entry made counts as durable
  uint64_t seed = 1;
};

// What a cut did, for the loop's figures.
struct PowerCutFigures {
  int files_cut = 0;      // files whose unsynced data was dropped, cut short or torn
  int entries_undone = 0;  // folder entries taken back
};

class PowerCutFileSystem;

class PowerCutFS {
 public:
  PowerCutFS();
  ~PowerCutFS();
  PowerCutFS(const PowerCutFS&) = delete;
  PowerCutFS& operator=(const PowerCutFS&) = delete;

  // The file system to give the engine (Options::BaseFS).
  std::shared_ptr<rocksdb::FileSystem> fs() const;
  // From now on every write, sync, rename and deletion fails.
  void Freeze();
  // The power goes at the next sync of a file: that sync fails, so what was written before it
  // stays unsynced (a commit's record left in the page cache).
  void FreezeAtNextSync();
  // The same, at the next sync of a file whose name starts with prefix ("MANIFEST-").
  void FreezeAtNextSyncOf(std::string prefix);
  // Rewrites the files as a power cut could have left them, then forgets all state and
  // thaws: the store can be opened again through this file system (or any other).
  PowerCutFigures PowerCut(const PowerCutOptions& options);

 private:
  std::shared_ptr<PowerCutFileSystem> fs_;
};

}  // namespace ostrel::engine
