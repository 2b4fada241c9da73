// A Ferrox client of the test tree: one remote VFS per name, each a map of paths to entries held
// in memory. It records the calls it gets, so tests can check what the back-end asked.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavel/ferroxfs/client.h"
#include "kavel/kavel/errors.h"
#include "kavel/kavel/vpath.h"

namespace kavel::ferroxfs::testing {

using kavel::ferroxfs::IFilePtr;

// One node of a VFS tree, either a directory or a regular file. Copying an entry copies the
// pointer to its bytes and not the bytes, so a renamed file still shares its content with handles
// opened earlier.
struct MemEntry {
  bool is_dir = false;
  // Shared with each MemFile opened on the entry: writes through a handle show up here at once,
  // and the bytes outlive the entry while a handle is open.
  std::shared_ptr<std::string> data = std::make_shared<std::string>();
  uint32_t mode = 0644;
  int64_t mtime = 0;
};

// One logged request. The field extra holds what the other fields can't: a mode, both times, an
// offset, open flags, a rename target or a hash algorithm, as text.
struct Call {
  std::string method, sess, user, vfs, path, extra;
};

// An open handle with its own position over the shared bytes of an entry. It knows nothing of the
// map, so it goes on working after its path is renamed or removed.
class MemFile : public File {
 public:
  MemFile(std::string name, std::shared_ptr<std::string> data, int64_t pos, bool can_read, bool can_write,
          bool append)
      : name_(std::move(name)), data_(std::move(data)), pos_(pos), read_(can_read), write_(can_write),
        append_(append) {}
  base::Status Close() override {
    if (closed_) return base::Fail(ErrClosed);
    closed_ = true;
    return base::Ok();
  }
  // Moves the position by the count ReadAt gives, so a failed read, which reports 0, leaves it in
  // place.
  IOResult Read(std::span<uint8_t> buf) override {
    IOResult r = ReadAt(buf, pos_);
    pos_ += static_cast<int64_t>(r.n);
    return r;
  }
  // A short read gives its bytes and ErrEOF together. With 10 bytes stored, a buffer of 8 at
  // offset 6 yields n = 4 and ErrEOF.
  IOResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (closed_ || !read_) return {0, base::Error("bad file descriptor")};
    // Must come before the subtraction below, which is unsigned and would wrap for an offset past
    // the end.
    if (off >= static_cast<int64_t>(data_->size())) return {0, ErrEOF};
    size_t n = std::min(buf.size(), data_->size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), data_->data() + off, n);
    // A buffer filled exactly to the end gives no error; the next read then starts at the size and
    // gets ErrEOF with 0 bytes.
    return {n, n < buf.size() ? ErrEOF : base::Error()};
  }
  // A whence other than SeekStart or SeekCurrent counts from the end: with 10 bytes, an offset of
  // -3 lands on 7. A position past the end is allowed; reads there give ErrEOF and a write fills
  // the gap.
  base::Result<int64_t> Seek(int64_t off, int whence) override {
    int64_t base = whence == SeekStart ? 0 : whence == SeekCurrent ? pos_ : static_cast<int64_t>(data_->size());
    if (base + off < 0) return base::Fail(base::Error("invalid argument"));
    pos_ = base + off;
    return pos_;
  }
  // The size is read live from the shared bytes, while mode and time are constants. Changes made
  // by Chmod or Chtimes show in the client's Stat, not here.
  base::Result<FileInfo> Stat() override {
    return FileInfo(name_, static_cast<int64_t>(data_->size()), 0644, Time{});
  }
  IOResult Write(std::span<const uint8_t> buf) override {
    // Done before each write and not just at open, because another handle may have made the file
    // longer since.
    if (append_) pos_ = static_cast<int64_t>(data_->size());
    IOResult r = WriteAt(buf, pos_);
    pos_ += static_cast<int64_t>(r.n);
    return r;
  }
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t off) override {
    if (closed_ || !write_) return {0, base::Error("bad file descriptor")};
    // Grows the content but never shrinks it, and fills a gap with zero bytes: with 4 bytes
    // stored, writing 3 at offset 6 makes the size 9 and leaves bytes 4 and 5 zero.
    if (data_->size() < static_cast<size_t>(off) + buf.size()) data_->resize(static_cast<size_t>(off) + buf.size());
    std::memcpy(data_->data() + off, buf.data(), buf.size());
    return {buf.size(), {}};
  }

 private:
  std::string name_;
  std::shared_ptr<std::string> data_;
  int64_t pos_;
  bool read_, write_, append_;
  bool closed_ = false;
};

// The file operations take mu_, log the call, and only then look at the tree, so refused calls are
// logged too. Paths are used as map keys just as they come, so callers must pass them absolute and
// without a trailing slash. The mutex is not recursive: a method that holds it may use the private
// helpers but must not call another locking method.
class MemClient : public kavel::ferroxfs::IClient {
 public:
  std::vector<Call> calls;
  base::Error fail_mkdir_all;  // returned by MkdirAll when set

  base::Status Chmod(const std::string& s, const std::string& u, const std::string& v, const std::string& p,
                     uint32_t mode) override {
    std::lock_guard lock(mu_);
    Record("Chmod", s, u, v, p, std::to_string(mode));
    MemEntry* e = Find(v, p);
    if (e == nullptr) return NotExist(p);
    // Only mode bits are replaced. The directory flag lives in is_dir and Info adds it again, so a
    // chmod can't turn a directory into a file.
    e->mode = mode;
    return base::Ok();
  }
  base::Status Chtimes(const std::string& s, const std::string& u, const std::string& v, const std::string& p,
                       int64_t atime, int64_t mtime) override {
    std::lock_guard lock(mu_);
    // The access time is kept only in this log entry; MemEntry has no field for it.
    Record("Chtimes", s, u, v, p, std::to_string(atime) + " " + std::to_string(mtime));
    MemEntry* e = Find(v, p);
    if (e == nullptr) return NotExist(p);
    e->mtime = mtime;
    return base::Ok();
  }
  std::string GetStatsPretty() override { return "memory"; }
  base::Status Mkdir(const std::string& s, const std::string& u, const std::string& v, const std::string& p) override {
    std::lock_guard lock(mu_);
    Record("Mkdir", s, u, v, p);
    // Applies to a file as well as a directory at the path, and comes before the check of the
    // parent.
    if (Find(v, p) != nullptr) return base::Fail(base::Error::FromErrno(EEXIST, "mkdir", p));
    MemEntry* parent = Find(v, SlashDir(p));
    if (parent == nullptr) return NotExist(p);
    if (!parent->is_dir) return base::Fail(ErrNotADirectory);
    Vfs(v)[p] = MemEntry{.is_dir = true, .mode = 0755};
    return base::Ok();
  }
  base::Status MkdirAll(const std::string& s, const std::string& u, const std::string& v,
                        const std::string& p) override {
    std::lock_guard lock(mu_);
    Record("MkdirAll", s, u, v, p);
    // Sits after Record, so a test that injects a failure still sees the call, while no directory
    // is made.
    if (!fail_mkdir_all.ok()) return base::Fail(fail_mkdir_all);
    std::string cur;
    // Goes from the top down, so a parent exists before its child. If a file blocks a deeper
    // level, directories made above it stay.
    for (const auto& level : Levels(p)) {
      MemEntry* e = Find(v, level);
      if (e == nullptr)
        Vfs(v)[level] = MemEntry{.is_dir = true, .mode = 0755};
      else if (!e->is_dir)
        return base::Fail(ErrObjectNotDir);
    }
    return base::Ok();
  }
  base::Result<IFilePtr> Open(const std::string& s, const std::string& u, const std::string& v, const std::string& p,
                              uint64_t offset) override {
    std::lock_guard lock(mu_);
    Record("Open", s, u, v, p, std::to_string(offset));
    MemEntry* e = Find(v, p);
    if (e == nullptr) return base::Fail(NotExistErr(p));
    if (e->is_dir) return base::Fail(ErrNotAFile);
    // The handle is read-only and starts at the offset. An offset past the end is no error here;
    // the first Read reports ErrEOF.
    return IFilePtr(new MemFile(SlashBase(p), e->data, static_cast<int64_t>(offset), true, false, false));
  }
  base::Result<IFilePtr> OpenFile(const std::string& s, const std::string& u, const std::string& v,
                                  const std::string& p, int flags) override {
    std::lock_guard lock(mu_);
    Record("OpenFile", s, u, v, p, std::to_string(flags));
    MemEntry* e = Find(v, p);
    if (e == nullptr) {
      if (!(flags & OpenCreate)) return base::Fail(NotExistErr(p));
      MemEntry* parent = Find(v, SlashDir(p));
      if (parent == nullptr || !parent->is_dir) return base::Fail(NotExistErr(p));
      // A default entry is an empty regular file. The pointer stays good because std::map does not
      // move its nodes on insertion.
      e = &(Vfs(v)[p] = MemEntry{});
    } else if (e->is_dir) {
      return base::Fail(ErrNotAFile);
    } else if ((flags & OpenCreate) && (flags & OpenExclusive)) {
      return base::Fail(base::Error::FromErrno(EEXIST, "open", p));
    }
    // Clears the shared string in place, so handles already open on the file see it empty too.
    if (flags & OpenTruncate) e->data->clear();
    const int mode = flags & OpenAccessMask;
    // The access mode is compared as a value and not tested bit by bit; read-write differs from
    // both constants and so gets both rights.
    return IFilePtr(new MemFile(SlashBase(p), e->data, 0, mode != OpenWriteOnly, mode != OpenReadOnly,
                                (flags & OpenAppend) != 0));
  }
  base::Result<std::vector<FileInfo>> ReadDir(const std::string& s, const std::string& u, const std::string& v,
                                              const std::string& p) override {
    std::lock_guard lock(mu_);
    Record("ReadDir", s, u, v, p);
    MemEntry* dir = Find(v, p);
    if (dir == nullptr) return base::Fail(NotExistErr(p));
    if (!dir->is_dir) return base::Fail(ErrNotADirectory);
    std::vector<FileInfo> out;
    // Scans the whole VFS and keeps direct children only. Results follow the map's order of full
    // paths, and the root is left out of its own listing.
    for (const auto& [path, e] : Vfs(v))
      if (path != "/" && SlashDir(path) == p) out.push_back(Info(path, e));
    return out;
  }
  base::Status Remove(const std::string& s, const std::string& u, const std::string& v,
                      const std::string& p) override {
    std::lock_guard lock(mu_);
    Record("Remove", s, u, v, p);
    MemEntry* e = Find(v, p);
    if (e == nullptr) return NotExist(p);
    if (e->is_dir) return base::Fail(ErrNotAFile);
    // Drops the entry only; a MemFile still open on it keeps the bytes.
    Vfs(v).erase(p);
    return base::Ok();
  }
  base::Status RemoveAll(const std::string& s, const std::string& u, const std::string& v,
                         const std::string& p) override {
    std::lock_guard lock(mu_);
    Record("RemoveAll", s, u, v, p);
    // Takes p itself along with what lies below it, and succeeds if nothing matches. For "/" the
    // map ends up empty, and Vfs puts a new root in on the next access.
    std::erase_if(Vfs(v), [&](const auto& kv) { return Below(kv.first, p); });
    return base::Ok();
  }
  base::Status Rename(const std::string& s, const std::string& u, const std::string& v, const std::string& from,
                      const std::string& to) override {
    std::lock_guard lock(mu_);
    Record("Rename", s, u, v, from, to);
    if (Find(v, from) == nullptr) return NotExist(from);
    auto& m = Vfs(v);
    // Moved entries wait here until the scan is over. Inserted at once, a key such as "/a/b/x",
    // made by renaming "/a" to "/a/b", could be met again by the same loop.
    std::map<std::string, MemEntry> moved;
    for (auto it = m.begin(); it != m.end();) {
      if (Below(it->first, from)) {
        // Swaps the prefix and keeps the rest: from "/a" to "/b", the key "/a/x" becomes "/b" +
        // "/x".
        moved[to + it->first.substr(from.size())] = it->second;
        it = m.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [k, e] : moved) m[k] = e;
    return base::Ok();
  }
  // Nothing to reset and nothing logged, since Vfs makes a VFS when its name is first used.
  void ResetVFSList(const std::vector<std::string>&) override {}
  base::Status Rmdir(const std::string& s, const std::string& u, const std::string& v,
                     const std::string& p) override {
    std::lock_guard lock(mu_);
    Record("Rmdir", s, u, v, p);
    MemEntry* e = Find(v, p);
    if (e == nullptr) return NotExist(p);
    if (!e->is_dir) return base::Fail(ErrNotADirectory);
    // Below also matches the directory itself, hence the first test; one other match is enough to
    // refuse.
    for (const auto& [path, _] : Vfs(v))
      if (path != p && Below(path, p)) return base::Fail(base::Error::FromErrno(ENOTEMPTY, "rmdir", p));
    Vfs(v).erase(p);
    return base::Ok();
  }
  base::Status Serve() override { return base::Ok(); }
  base::Status Shutdown() override { return base::Ok(); }
  base::Result<FileInfo> Stat(const std::string& s, const std::string& u, const std::string& v,
                              const std::string& p) override {
    std::lock_guard lock(mu_);
    Record("Stat", s, u, v, p);
    MemEntry* e = Find(v, p);
    if (e == nullptr) return base::Fail(NotExistErr(p));
    return Info(p, *e);
  }
  base::Result<int64_t> TreeSize(const std::string& s, const std::string& u, const std::string& v,
                                 const std::string& p) override {
    std::lock_guard lock(mu_);
    Record("TreeSize", s, u, v, p);
    MemEntry* e = Find(v, p);
    if (e == nullptr) return base::Fail(NotExistErr(p));
    if (!e->is_dir) return base::Fail(ErrNotADirectory);
    int64_t total = 0;
    // Adds up files at every depth, and directories count as nothing.
    for (const auto& [path, entry] : Vfs(v))
      if (!entry.is_dir && Below(path, p)) total += static_cast<int64_t>(entry.data->size());
    return total;
  }

  std::vector<Call> Calls(const std::string& method) {
    std::lock_guard lock(mu_);
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.method == method) out.push_back(c);
    return out;
  }

 private:
  static base::Error NotExistErr(const std::string& p) { return base::Error::FromErrno(ENOENT, "stat", p); }
  static base::Status NotExist(const std::string& p) { return base::Fail(NotExistErr(p)); }
  // True for dir itself and for paths under it. The test for '/' after the prefix keeps "/ab" from
  // counting as below "/a"; the root needs its own case because it already ends in that slash.
  static bool Below(const std::string& path, const std::string& dir) {
    if (dir == "/") return true;
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/');
  }
  // Lists the ancestors of p and then p: "/a/b" gives "/a" and "/a/b". Starting at 1 skips the
  // leading slash, so the root appears only when p is "/".
  static std::vector<std::string> Levels(const std::string& p) {
    std::vector<std::string> out;
    for (size_t i = 1; i <= p.size(); ++i)
      if (i == p.size() || p[i] == '/') out.push_back(p.substr(0, i));
    return out;
  }
  static FileInfo Info(const std::string& path, const MemEntry& e) {
    return FileInfo(path == "/" ? "/" : SlashBase(path), e.is_dir ? 0 : static_cast<int64_t>(e.data->size()),
                    e.mode | (e.is_dir ? ModeDir : 0), Time(std::chrono::seconds(e.mtime)));
  }
  // Makes the VFS on first use, so no name is unknown, and keeps the rule that a VFS has a root.
  std::map<std::string, MemEntry>& Vfs(const std::string& v) {
    auto& m = vfs_[v];
    if (m.empty()) m["/"] = MemEntry{.is_dir = true, .mode = 0755};
    return m;
  }
  // The pointer leads into the map and is good until that entry is erased; callers hold mu_ while
  // they use it.
  MemEntry* Find(const std::string& v, const std::string& p) {
    auto& m = Vfs(v);
    auto it = m.find(p);
    return it == m.end() ? nullptr : &it->second;
  }
  void Record(std::string m, const std::string& s, const std::string& u, const std::string& v, const std::string& p,
              std::string extra = "") {
    calls.push_back({std::move(m), s, u, v, p, std::move(extra)});
  }

  std::mutex mu_;
  // VFS name, then path, then entry. The sorted keys put a directory before what it contains.
  std::map<std::string, std::map<std::string, MemEntry>> vfs_;
};

// A client that also hashes: the digest is "h:" + the algorithm, or the error set.
class HashingMemClient : public MemClient, public kavel::ferroxfs::IFileHasher {
 public:
  base::Error hash_error;
  kavel::ferroxfs::IFileHasher* Hasher() override { return this; }
  base::Result<kavel::ferroxfs::FileHash> HashFile(const base::ContextPtr&, const std::string& vfs,
                                                          const std::string& sess, const std::string& user,
                                                          const std::string& path, const std::string& algo) override {
    // The arguments arrive with the VFS first, unlike in the other calls, and are put in the order
    // of Call here. Logging comes before the injected error.
    calls.push_back({"HashFile", sess, user, vfs, path, algo});
    if (!hash_error.ok()) return base::Fail(hash_error);
    // The path is not looked up, so the digest depends on the algorithm alone: "md5" gives
    // "h:md5".
    return kavel::ferroxfs::FileHash{"h:" + algo, 0};
  }
};

}  // namespace kavel::ferroxfs::testing
