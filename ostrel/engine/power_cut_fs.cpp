/*
 * Passes file operations to the platform's file system while recording what a sync has made
 * durable, then simulates a power cut by taking the rest back. Writes save the synced pages they
 * are about to overwrite, and name changes are listed in order until their folder is synced.
 * Freezing makes later tracked writes, syncs and name changes fail; PowerCut then cuts unsynced
 * file data, undoes or settles the listed name changes, and starts afresh with the power on.
 * Files, folders and the file system share one state, whose mutex is held across an operation and
 * its record.
 */
#include "ostrel/engine/power_cut_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include <rocksdb/file_system.h>

#include "ostrel/engine/wal_fs.h"

namespace ostrel::engine {
namespace {

// The unit in which overwritten synced data is saved and in which a torn end is filled with
// garbage.
constexpr uint64_t kPage = 4096;

rocksdb::IOStatus PoweredOff() {
  return rocksdb::IOStatus::IOError("power cut");
}

std::string FolderOf(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

uint64_t RealSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string ReadAt(const std::string& path, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, out.data(), n, static_cast<off_t>(offset));
  ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

void WriteAt(const std::string& path, uint64_t offset, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n <= 0) break;
    data.remove_prefix(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  ::close(fd);
}

}  // namespace

// What a sync made durable, per file (by its current name) and per folder.
struct PowerCutState {
  struct File {
    uint64_t synced_size = 0;                       // the file's length at its last sync
    std::map<uint64_t, std::string> synced_pages;   // pages below synced_size overwritten since
    uint64_t first_unsynced = std::numeric_limits<uint64_t>::max();  // lowest offset written since
  };
  enum class Kind { Made, Renamed, Deleted };
  struct Entry {
    Kind kind;
    std::string path;   // the name made, renamed onto or deleted
    std::string from;   // Renamed: the old name
    std::string saved;  // a second name of what was replaced or deleted, "" when nothing was
  };

  // Guards the fields below. The methods do not lock it and it is not recursive, so the caller
  // holds it exactly once.
  std::mutex mu;
  bool frozen = false;
  bool freeze_at_sync = false;
  std::string freeze_at_sync_of;  // "": any file
  std::map<std::string, File> files;
  std::vector<Entry> entries;  // folder entries not yet made durable, in order
  int saved_seq = 0;

  std::string SaveAside(const std::string& path) {
    // A hard link keeps the contents reachable after the name is replaced or removed, with no
    // copying. The counter is not reset by a power cut: /db/CURRENT may give
    // /db/CURRENT.powercut-1, and whatever is saved next gets -2.
    std::string saved = path + ".powercut-" + std::to_string(++saved_seq);
    return ::link(path.c_str(), saved.c_str()) == 0 ? saved : std::string();
  }

  void Made(const std::string& path, bool existed) {
    // A fresh record has synced size 0, so until its first sync the whole file can be lost. Only a
    // name that was not there before adds a folder entry, as undoing it means removing the name.
    files[path] = File{};
    if (!existed) entries.push_back({Kind::Made, path, "", ""});
  }

  void BeforeWrite(const std::string& path, uint64_t offset, uint64_t n) {
    File& f = files[path];
    f.first_unsynced = std::min(f.first_unsynced, offset);
    // Only bytes below the synced size need a copy. With 10000 synced bytes, a write of 6000 at
    // 5000 saves page 1 (4096 to 8191) and the 1808 synced bytes of page 2, and stops there.
    const uint64_t end = std::min(offset + n, f.synced_size);
    for (uint64_t page = offset / kPage; page * kPage < end; ++page) {
      // The first copy since the sync is the durable one; a later copy would hold unsynced bytes.
      if (!f.synced_pages.contains(page)) {
        const uint64_t at = page * kPage;
        f.synced_pages[page] = ReadAt(path, at, static_cast<size_t>(std::min(kPage, f.synced_size - at)));
      }
    }
  }

  // From here on the present contents are what a power cut falls back to.
  void Synced(const std::string& path) {
    File& f = files[path];
    f.synced_size = RealSize(path);
    f.synced_pages.clear();
    f.first_unsynced = std::numeric_limits<uint64_t>::max();
  }

  void FolderSynced(const std::string& folder) {
    std::erase_if(entries, [&](const Entry& e) {
      // An entry belongs to the folder of its new name, so a rename across folders is settled by
      // the target's folder.
      if (FolderOf(e.path) != folder) return false;
      if (!e.saved.empty()) {
        ::unlink(e.saved.c_str());
        files.erase(e.saved);
      }
      return true;
    });
  }

  // Unsynced data of one file dropped, cut short or torn; true when anything changed.
  bool CutFile(const std::string& path, File& f, UnsyncedData mode, std::mt19937_64& rng) {
    const uint64_t size = RealSize(path);
    // No write since the last sync and nothing beyond the synced length: the file stays as it is.
    if (f.first_unsynced == std::numeric_limits<uint64_t>::max() && size <= f.synced_size) return false;
    // The lowest offset that may be lost. With 10000 synced bytes and 6000 appended it is 10000,
    // and keep then falls anywhere from 10000 to 16000, both included, or stays at 10000 when
    // unsynced data is dropped.
    const uint64_t from = std::min(f.first_unsynced, std::min(size, f.synced_size));
    uint64_t keep = from;
    if (mode != UnsyncedData::Dropped && size > from) keep = from + rng() % (size - from + 1);
    // Overwritten synced bytes from keep on get their old contents back. If keep is 9000 and the
    // saved page holds 8192 to 9999, its first 808 bytes stay as written and the last 1000 are
    // restored.
    for (const auto& [page, old] : f.synced_pages) {
      const uint64_t at = page * kPage;
      if (at + old.size() <= keep) continue;
      const uint64_t skip = keep > at ? keep - at : 0;
      WriteAt(path, at + skip, std::string_view(old).substr(static_cast<size_t>(skip)));
    }
    // The cut does not shorten the file below its synced length, even when keep falls inside it.
    uint64_t end = std::max(keep, f.synced_size);
    // A torn page: garbage after the cut up to the end of its page, in any file.
    if (mode == UnsyncedData::Torn && keep < size) {
      // With a size of 16000, a cut at 11000 puts garbage up to 12288 and the file ends there; a
      // cut at 13000 has its page end at 16384, so the garbage stops at 16000.
      const uint64_t torn_end = std::min(size, (keep / kPage + 1) * kPage);
      std::string garbage(static_cast<size_t>(torn_end - keep), '\0');
      for (char& c : garbage) c = static_cast<char>(rng());
      WriteAt(path, keep, garbage);
      end = std::max(end, torn_end);
    }
    if (end < size) (void)::truncate(path.c_str(), static_cast<off_t>(end));  // the file is ours to cut
    return true;
  }

  void UndoEntry(const Entry& e) {
    switch (e.kind) {
      case Kind::Made:
        ::unlink(e.path.c_str());
        break;
      // The file goes back to its old name first; moving the saved one in before that would
      // overwrite it.
      case Kind::Renamed:
        ::rename(e.path.c_str(), e.from.c_str());
        if (!e.saved.empty()) ::rename(e.saved.c_str(), e.path.c_str());
        break;
      case Kind::Deleted:
        // Without a second name there is nothing to bring back, and the file stays deleted.
        if (!e.saved.empty()) ::rename(e.saved.c_str(), e.path.c_str());
        break;
    }
  }
};

namespace {

using State = PowerCutState;

// A file written through the power-cut file system: each write is announced before it is made,
// each sync recorded after it succeeded; nothing is written once the power is off.
class TrackedFile final : public rocksdb::FSWritableFileOwnerWrapper {
 public:
  TrackedFile(std::unique_ptr<rocksdb::FSWritableFile> file, std::string path, std::shared_ptr<State> state)
      : rocksdb::FSWritableFileOwnerWrapper(std::move(file)), path_(std::move(path)), state_(std::move(state)) {}

  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                           rocksdb::IODebugContext* dbg) override {
    return Write(target()->GetFileSize(o, dbg), data.size(), [&] { return target()->Append(data, o, dbg); });
  }
  rocksdb::IOStatus Append(const rocksdb::Slice& data, const rocksdb::IOOptions& o,
                           const rocksdb::DataVerificationInfo& info, rocksdb::IODebugContext* dbg) override {
    return Write(target()->GetFileSize(o, dbg), data.size(), [&] { return target()->Append(data, o, info, dbg); });
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data, uint64_t offset, const rocksdb::IOOptions& o,
                                     rocksdb::IODebugContext* dbg) override {
    return Write(offset, data.size(), [&] { return target()->PositionedAppend(data, offset, o, dbg); });
  }
  rocksdb::IOStatus PositionedAppend(const rocksdb::Slice& data, uint64_t offset, const rocksdb::IOOptions& o,
                                     const rocksdb::DataVerificationInfo& info,
                                     rocksdb::IODebugContext* dbg) override {
    return Write(offset, data.size(), [&] { return target()->PositionedAppend(data, offset, o, info, dbg); });
  }
  rocksdb::IOStatus Truncate(uint64_t size, const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    std::lock_guard lock(state_->mu);
    if (state_->frozen) return PoweredOff();
    return target()->Truncate(size, o, dbg);
  }
  rocksdb::IOStatus Sync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    return Synced([&] { return target()->Sync(o, dbg); });
  }
  rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    return Synced([&] { return target()->Fsync(o, dbg); });
  }
  rocksdb::IOStatus RangeSync(uint64_t, uint64_t, const rocksdb::IOOptions&, rocksdb::IODebugContext*) override {
    return rocksdb::IOStatus::OK();  // a write-back hint, never durability
  }

 private:
  template <class F>
  rocksdb::IOStatus Write(uint64_t offset, uint64_t n, F write) {
    // Saving the old pages and writing form one step under the lock, so no other tracked write or
    // power cut comes between them. The record comes first because the write destroys the bytes it
    // saves; if the write fails, the file merely counts as unsynced.
    std::lock_guard lock(state_->mu);
    if (state_->frozen) return PoweredOff();
    state_->BeforeWrite(path_, offset, n);
    return write();
  }
  template <class F>
  rocksdb::IOStatus Synced(F sync) {
    std::lock_guard lock(state_->mu);
    // The power goes off before the sync runs, so that sync fails and the data it was to make
    // durable remains unsynced. The prefix is matched against the file name without its folder:
    // "MANIFEST-" matches /db/MANIFEST-000004.
    if (state_->freeze_at_sync &&
        std::filesystem::path(path_).filename().string().starts_with(state_->freeze_at_sync_of)) {
      state_->frozen = true;
    }
    if (state_->frozen) return PoweredOff();
    auto s = sync();
    if (s.ok()) state_->Synced(path_);
    return s;
  }

  const std::string path_;
  std::shared_ptr<State> state_;
};

// A folder sync is what makes name changes durable. It does not set off a freeze armed for the
// next sync, which looks at files only.
class TrackedFolder final : public rocksdb::FSDirectoryWrapper {
 public:
  TrackedFolder(std::unique_ptr<rocksdb::FSDirectory> d, std::string path, std::shared_ptr<State> state)
      : rocksdb::FSDirectoryWrapper(std::move(d)), path_(std::move(path)), state_(std::move(state)) {}
  rocksdb::IOStatus Fsync(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg) override {
    return Synced([&] { return FSDirectoryWrapper::Fsync(o, dbg); });
  }
  rocksdb::IOStatus FsyncWithDirOptions(const rocksdb::IOOptions& o, rocksdb::IODebugContext* dbg,
                                        const rocksdb::DirFsyncOptions& d) override {
    return Synced([&] { return FSDirectoryWrapper::FsyncWithDirOptions(o, dbg, d); });
  }

 private:
  template <class F>
  rocksdb::IOStatus Synced(F sync) {
    std::lock_guard lock(state_->mu);
    if (state_->frozen) return PoweredOff();
    auto s = sync();
    if (s.ok()) state_->FolderSynced(path_);
    return s;
  }
  const std::string path_;
  std::shared_ptr<State> state_;
};

// Records are keyed by path text, so spellings of one path must agree: /db/./a and /db//a both
// become /db/a.
std::string Clean(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

}  // namespace

class PowerCutFileSystem final : public rocksdb::FileSystemWrapper {
 public:
  PowerCutFileSystem();
  const char* Name() const override { return "ostrel-power-cut-fs"; }
  void Freeze();
  void FreezeAtNextSync(std::string prefix);
  PowerCutFigures PowerCut(const PowerCutOptions& options);

  rocksdb::IOStatus NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSWritableFile>* r,
                                    rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                       std::unique_ptr<rocksdb::FSWritableFile>* r,
                                       rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus ReuseWritableFile(const std::string& f, const std::string& old, const rocksdb::FileOptions& o,
                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                      rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus NewRandomRWFile(const std::string& f, const rocksdb::FileOptions& o,
                                    std::unique_ptr<rocksdb::FSRandomRWFile>* r,
                                    rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus NewDirectory(const std::string& d, const rocksdb::IOOptions& o,
                                 std::unique_ptr<rocksdb::FSDirectory>* r, rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus RenameFile(const std::string& src, const std::string& dst, const rocksdb::IOOptions& o,
                               rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus DeleteFile(const std::string& f, const rocksdb::IOOptions& o,
                               rocksdb::IODebugContext* dbg) override;
  rocksdb::IOStatus LinkFile(const std::string& src, const std::string& dst, const rocksdb::IOOptions& o,
                             rocksdb::IODebugContext* dbg) override;

 private:
  // Opens a writable file (anew, or reopened to append) and tracks what reaches the disk.
  rocksdb::IOStatus OpenTracked(const std::string& f, const rocksdb::FileOptions& o,
                                std::unique_ptr<rocksdb::FSWritableFile>* r, rocksdb::IODebugContext* dbg,
                                bool reopen);

  std::shared_ptr<PowerCutState> state_;
};

PowerCutFileSystem::PowerCutFileSystem()
    : rocksdb::FileSystemWrapper(rocksdb::FileSystem::Default()), state_(std::make_shared<State>()) {}

PowerCutFS::PowerCutFS() : fs_(std::make_shared<PowerCutFileSystem>()) {}
PowerCutFS::~PowerCutFS() = default;
std::shared_ptr<rocksdb::FileSystem> PowerCutFS::fs() const { return fs_; }
void PowerCutFS::Freeze() { fs_->Freeze(); }
// Each file name starts with the empty prefix, so the first file sync to come is the one that
// fails.
void PowerCutFS::FreezeAtNextSync() { fs_->FreezeAtNextSync(""); }
void PowerCutFS::FreezeAtNextSyncOf(std::string prefix) { fs_->FreezeAtNextSync(std::move(prefix)); }
PowerCutFigures PowerCutFS::PowerCut(const PowerCutOptions& options) { return fs_->PowerCut(options); }

void PowerCutFileSystem::Freeze() {
  std::lock_guard lock(state_->mu);
  state_->frozen = true;
}

void PowerCutFileSystem::FreezeAtNextSync(std::string prefix) {
  std::lock_guard lock(state_->mu);
  state_->freeze_at_sync = true;
  state_->freeze_at_sync_of = std::move(prefix);
}

PowerCutFigures PowerCutFileSystem::PowerCut(const PowerCutOptions& options) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  s.frozen = true;
  // The same seed over the same files gives the same cuts, since the map is walked in path order.
  std::mt19937_64 rng(options.seed);
  PowerCutFigures figures;
  // Data is cut before names are undone because the records are keyed by the present names,
  // including the second names of deleted files.
  for (auto& [path, file] : s.files) {
    if (s.CutFile(path, file, options.data, rng)) ++figures.files_cut;
  }
  if (options.undo_folder_entries) {
    // Newest first: for a temporary file made and then renamed onto CURRENT, the rename is taken
    // back and then the temporary name removed. In the other order the removal would miss it and
    // the file would stay.
    for (auto e = s.entries.rbegin(); e != s.entries.rend(); ++e) {
      s.UndoEntry(*e);
      ++figures.entries_undone;
    }
  } else {
    // The name changes stand as if the folder had been synced, so only the second names are
    // cleared away.
    for (const auto& e : s.entries) {
      if (!e.saved.empty()) ::unlink(e.saved.c_str());
    }
  }
  // The next run starts without records, and a file it reopens counts as synced at the length
  // found. Frozen is cleared as well, so a file handle still open from before the cut would write
  // again.
  s.entries.clear();
  s.files.clear();
  s.frozen = false;
  s.freeze_at_sync = false;
  s.freeze_at_sync_of.clear();
  return figures;
}

rocksdb::IOStatus PowerCutFileSystem::OpenTracked(const std::string& f, const rocksdb::FileOptions& o,
                                                  std::unique_ptr<rocksdb::FSWritableFile>* r,
                                                  rocksdb::IODebugContext* dbg, bool reopen) {
  const std::string path = Clean(f);
  std::lock_guard lock(state_->mu);
  if (state_->frozen) return PoweredOff();
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  auto s = reopen ? target()->ReopenWritableFile(f, o, r, dbg) : target()->NewWritableFile(f, o, r, dbg);
  if (!s.ok()) return s;
  if (!reopen || !existed) {
    state_->Made(path, existed);
  } else if (!state_->files.contains(path)) {
    state_->files[path].synced_size = RealSize(path);  // what was there before counts as synced
  }
  *r = std::make_unique<TrackedFile>(std::move(*r), path, state_);
  return s;
}

rocksdb::IOStatus PowerCutFileSystem::NewWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                                      std::unique_ptr<rocksdb::FSWritableFile>* r,
                                                      rocksdb::IODebugContext* dbg) {
  return OpenTracked(f, o, r, dbg, false);
}

rocksdb::IOStatus PowerCutFileSystem::ReopenWritableFile(const std::string& f, const rocksdb::FileOptions& o,
                                                         std::unique_ptr<rocksdb::FSWritableFile>* r,
                                                         rocksdb::IODebugContext* dbg) {
  return OpenTracked(f, o, r, dbg, true);
}

rocksdb::IOStatus PowerCutFileSystem::ReuseWritableFile(const std::string& f, const std::string& old,
                                                const rocksdb::FileOptions& o,
                                                std::unique_ptr<rocksdb::FSWritableFile>* r,
                                                rocksdb::IODebugContext* dbg) {
  // Both calls lock the state themselves, so it must not be held here. The rename is recorded like
  // any other and can be undone.
  auto s = RenameFile(old, f, rocksdb::IOOptions(), dbg);
  if (!s.ok()) return s;
  return NewWritableFile(f, o, r, dbg);
}

rocksdb::IOStatus PowerCutFileSystem::NewRandomRWFile(const std::string&, const rocksdb::FileOptions&,
                                              std::unique_ptr<rocksdb::FSRandomRWFile>*, rocksdb::IODebugContext*) {
  // Refused, since writes through such a file would pass the records by.
  return rocksdb::IOStatus::NotSupported("random read-write files are not tracked by the power-cut file system");
}

rocksdb::IOStatus PowerCutFileSystem::NewDirectory(const std::string& d, const rocksdb::IOOptions& o,
                                           std::unique_ptr<rocksdb::FSDirectory>* r, rocksdb::IODebugContext* dbg) {
  auto s = target()->NewDirectory(d, o, r, dbg);
  if (s.ok()) *r = std::make_unique<TrackedFolder>(std::move(*r), Clean(d), state_);
  return s;
}

rocksdb::IOStatus PowerCutFileSystem::RenameFile(const std::string& src, const std::string& dst, const rocksdb::IOOptions& o,
                                         rocksdb::IODebugContext* dbg) {
  const std::string from = Clean(src), to = Clean(dst);
  std::lock_guard lock(state_->mu);
  if (state_->frozen) return PoweredOff();
  // The target's old contents must get a second name before the rename, which replaces them.
  const std::string saved = ::access(to.c_str(), F_OK) == 0 ? state_->SaveAside(to) : std::string();
  auto s = target()->RenameFile(src, dst, o, dbg);
  if (!s.ok()) {
    if (!saved.empty()) ::unlink(saved.c_str());
    return s;
  }
  // The record follows the file to its new name. For a source without one, the target's record is
  // dropped, as it described the replaced file.
  if (auto node = state_->files.extract(from)) {
    node.key() = to;
    state_->files.insert_or_assign(to, std::move(node.mapped()));
  } else {
    state_->files.erase(to);
  }
  state_->entries.push_back({State::Kind::Renamed, to, from, saved});
  return s;
}

rocksdb::IOStatus PowerCutFileSystem::DeleteFile(const std::string& f, const rocksdb::IOOptions& o,
                                         rocksdb::IODebugContext* dbg) {
  const std::string path = Clean(f);
  std::lock_guard lock(state_->mu);
  if (state_->frozen) return PoweredOff();
  // If the link fails, saved is empty: the deletion still goes ahead but cannot be undone.
  const std::string saved = state_->SaveAside(path);
  auto s = target()->DeleteFile(f, o, dbg);
  if (!s.ok()) {
    if (!saved.empty()) ::unlink(saved.c_str());
    return s;
  }
  // The record moves to the second name, so a power cut also cuts the unsynced data of a file
  // whose deletion it then undoes.
  if (auto node = state_->files.extract(path); node && !saved.empty()) {
    node.key() = saved;
    state_->files.insert(std::move(node));
  }
  state_->entries.push_back({State::Kind::Deleted, path, "", saved});
  return s;
}

rocksdb::IOStatus PowerCutFileSystem::LinkFile(const std::string& src, const std::string& dst, const rocksdb::IOOptions& o,
                                       rocksdb::IODebugContext* dbg) {
  std::lock_guard lock(state_->mu);
  if (state_->frozen) return PoweredOff();
  auto s = target()->LinkFile(src, dst, o, dbg);
  // A link is a new name for existing data; undoing it removes that name and leaves src alone.
  if (s.ok()) state_->entries.push_back({State::Kind::Made, Clean(dst), "", ""});
  return s;
}

}  // namespace ostrel::engine
