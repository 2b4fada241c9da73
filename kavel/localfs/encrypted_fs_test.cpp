/*
 * Exercises the encrypted file system end to end against real temporary folders: content goes in
 * through handles, readers, local files or copies, and is checked both as plain text read back and
 * as bytes on disk. The fixture's Put and Get carry most of this traffic, while a log recorder
 * shared by the file systems it makes shows what the background tasks did. Reading those records
 * is reliable only after a handle's Close, which waits for its task. Later tests cover damage,
 * failed and abandoned writes, a killed writer, hashing, listing, and links that lead out of the
 * root.
 */
#include "kavel/localfs/encrypted_fs.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "kavel/localfs/dare.h"
#include "kavel/localfs/encrypted_header.h"
#include "kavel/localfs/test_util.h"
#include "kavel/pipedfile/pipe.h"
#include "kavel/pipedfile/transfer.h"

namespace kavel::localfs {
namespace {

using testing::LogRecorder;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const base::ContextPtr& Ctx() {
  static const base::ContextPtr ctx = base::Background();
  return ctx;
}

// The same size and seed give the same bytes on each call, so a test can fail and be repeated on
// identical data. The bytes may include zeros, so contents have to be compared by length and not
// as C strings.
std::string Content(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = char(rng());
  return s;
}

// The view points into the string's own buffer and is valid only until the string is resized or
// destroyed.
std::span<uint8_t> Span(std::string& s) {
  return {reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

// Open descriptors of this process inside the private pipe folder.
size_t PipeFds() {
  size_t count = 0;
  auto dir = pipedfile::PipeDir();
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) {
    char link[512];
    const std::string p = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(p.c_str(), link, sizeof link - 1);
    // readlink adds no terminating zero, so its length bounds the view. Matching only the prefix
    // also counts unlinked files, whose link text ends in a "deleted" mark. Entries such as "."
    // that are not links give -1 and are skipped.
    if (dir && n > 0 && std::string_view(link, size_t(n)).starts_with(*dir)) ++count;
  }
  closedir(d);
  return count;
}

// Names in a directory on disk (temporary files of an unfinished write show up here).
std::vector<std::string> DiskNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to let two snapshots be compared
  // directly.
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a fresh root folder, a log recorder and one encrypted file system with full
// permissions on that root.
class CryptFSTest : public ::testing::Test {
 protected:
  void SetUp() override { fs_ = Make("secret"); }

  // Further file systems made here share the root and the recorder, so one with another pass
  // phrase sees the same stored files and logs to the same place. A failed construction is
  // reported and yields a null pointer.
  VirtualFSPtr Make(std::string_view pass) {
    auto fs =
        NewCryptFS(pass, {WithLogCallback(logs_.Callback()),
                          WithPermissionChecker(NewPermChecker({{"/", AllPerms()}})), WithRoot(dir_.path())});
    EXPECT_TRUE(fs) << fs.error().message();
    return fs ? *fs : nullptr;
  }

  // Writes through a handle, in chunks of the given size.
  base::Status Put(VirtualFS& fs, const std::string& path, const std::string& data, size_t chunk = 100000) {
    // The result of Close is what counts, since only Close puts the new content in place; a failed
    // Write returns early and drops the handle unclosed. With the default chunk, 150000 bytes go
    // out as 100000 and 50000. Empty data skips the loop and still creates a file through open and
    // Close.
    auto f = fs.OpenFile(Ctx(), path, OpenCopyTarget);
    if (!f) return base::Fail(f.error());
    for (size_t off = 0; off < data.size(); off += chunk) {
      IOResult w = (*f)->Write(AsBytes(std::string_view(data).substr(off, chunk)));
      if (!w.err.ok()) return base::Fail(w.err);
    }
    return (*f)->Close();
  }
  base::Status Put(const std::string& path, const std::string& data) { return Put(*fs_, path, data); }

  base::Result<std::string> Get(VirtualFS& fs, const std::string& path, int64_t offset = 0) {
    ASSIGN_OR_RETURN(FilePtr f, fs.Open(Ctx(), path, offset));
    auto all = ReadAll(*f);
    // The handle is closed even when reading failed. A failure of Close is returned first;
    // otherwise the caller gets the content or the read error.
    RETURN_IF_ERROR(f->Close());
    return all;
  }
  base::Result<std::string> Get(const std::string& path, int64_t offset = 0) {
    return Get(*fs_, path, offset);
  }

  // Members are destroyed in reverse order, so fs_ goes first and its tasks end while the recorder
  // they log to and the folder they write in still exist. Keep fs_ last.
  TempDir dir_;
  LogRecorder logs_;
  VirtualFSPtr fs_;
};

TEST_F(CryptFSTest, RoundTripsThroughEveryPath) {
  // The sizes sit where package handling changes: no content, a single byte, one below, at and one
  // above a full payload, and a length that needs many packages with a short last one.
  for (size_t size : {size_t(0), size_t(1), kDareMaxPayload - 1, kDareMaxPayload, kDareMaxPayload + 1,
                      size_t(3 * 1024 * 1024 + 5)}) {
    SCOPED_TRACE(size);
    const std::string data = Content(size, uint32_t(size));
    // Handles.
    ASSERT_TRUE(Put("/h.bin", data));
    const std::string stored = ReadFile(dir_ / "h.bin");
    ASSERT_GE(stored.size(), kCryptHeaderSize);
    EXPECT_EQ(stored.substr(0, 4), std::string("\x15\x17\x2A\x10", 4));
    // The plain size has to follow from the stored length alone, because Stat and listings report
    // it without decrypting anything.
    EXPECT_EQ(CryptPlainSize(int64_t(stored.size())), int64_t(size));
    auto info = fs_->Stat(Ctx(), "/h.bin");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Size(), int64_t(size));
    EXPECT_EQ(info->Mode(), 0644u);
    auto back = Get("/h.bin");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == data);
    // Reader and writer.
    BytesReader in(data);
    ASSERT_TRUE(fs_->ImportFromReader(in, "/deep/er/i.bin"));
    StringWriter out;
    ASSERT_TRUE(fs_->ExportToWriter("/deep/er/i.bin", out));
    EXPECT_TRUE(out.str() == data);
    // Local files.
    // In a folder of their own: beside the root they would meet other test runs' files.
    TempDir outside;
    WriteFile(outside / "plain-in.bin", data);
    ASSERT_TRUE(fs_->ImportFile(outside / "plain-in.bin", "/f.bin"));
    // The folder "out" does not exist in the fresh temporary directory, so the export has to
    // create it.
    ASSERT_TRUE(fs_->ExportFile("/f.bin", outside / "out/plain-out.bin"));
    EXPECT_TRUE(ReadFile(outside / "out/plain-out.bin") == data);
  }
  EXPECT_TRUE(logs_.Has("OpenFile", "Encrypt", 2));
  EXPECT_TRUE(logs_.Has("ImportFromReader", "imported", 2));
  EXPECT_TRUE(logs_.Has("ExportToWriter", "exported", 2));
}

// Each open for writing draws a new salt and so derives a new key, which makes equal contents
// differ on disk while both still read back the same.
TEST_F(CryptFSTest, SameContentStoredDifferently) {
  ASSERT_TRUE(Put("/a", "same content"));
  ASSERT_TRUE(Put("/b", "same content"));
  EXPECT_NE(ReadFile(dir_ / "a"), ReadFile(dir_ / "b"));
  EXPECT_EQ(*Get("/a"), "same content");
  EXPECT_EQ(*Get("/b"), "same content");
}

TEST_F(CryptFSTest, PlainFileIsRefused) {
  WriteFile(dir_ / "plain.txt", "0123456789");
  auto info = fs_->Stat(Ctx(), "/plain.txt");
  // Stat needs neither the header nor the key, so a foreign file still has an entry. Its 10 bytes
  // are fewer than the 36 of a header, and the size is reported as it is.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Size(), 10);
  auto f = fs_->Open(Ctx(), "/plain.txt", 0);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "unrecognized file format");
  EXPECT_TRUE(logs_.Has("Open", "cryptHeader.read", 5));
  StringWriter out;
  EXPECT_EQ(fs_->ExportToWriter("/plain.txt", out).error().message(), "unrecognized file format");
}

TEST_F(CryptFSTest, ReadsFromAnOffset) {
  const std::string data = Content(200000);
  ASSERT_TRUE(Put("/r.bin", data));
  // Opening at 100 makes the handle's position 0 the plain byte 100; the sequential loop below
  // must deliver the remaining 199900 bytes.
  auto f = fs_->Open(Ctx(), "/r.bin", 100);
  ASSERT_TRUE(f);
  std::string got;
  std::string buf(7000, '\0');
  for (;;) {
    IOResult r = (*f)->Read(Span(buf));
    got.append(buf, 0, r.n);
    if (r.eof()) break;
    ASSERT_TRUE(r.err.ok()) << r.err.message();
  }
  EXPECT_TRUE(got == data.substr(100));
  // Positions count from the start offset, across package boundaries, forwards and back.
  for (int64_t pos : {int64_t(0), int64_t(65436), int64_t(65435), int64_t(131000), int64_t(5)}) {
    std::string part(300, '\0');
    IOResult r = (*f)->ReadAt(Span(part), pos);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_TRUE(part == data.substr(size_t(100 + pos), 300)) << pos;
  }
  // Seek counts from the start of the file, unlike ReadAt: 100, the offset the handle was opened
  // at, is accepted and returned, while going back to 0 is refused.
  auto at = (*f)->Seek(100, SeekStart);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, 100);
  EXPECT_TRUE((*f)->Seek(0, SeekStart).error().Is(ErrOpNotSupported));
  // Streamed and positioned reads both count: 199900 bytes from the loop plus five times 300 make
  // 201400.
  EXPECT_EQ(dynamic_cast<CryptFile&>(**f).BytesRead(), int64_t(data.size() - 100 + 5 * 300));
  ASSERT_TRUE((*f)->Close());

  EXPECT_EQ(*Get("/r.bin", 199999), data.substr(199999));
  // An offset past the end is not an error; it reads as empty.
  EXPECT_EQ(*Get("/r.bin", 500000), "");
  // A negative offset fails at the first read with the positioned decryption's error.
  auto neg = fs_->Open(Ctx(), "/r.bin", -1);
  ASSERT_TRUE(neg);
  uint8_t b[4];
  EXPECT_TRUE((*neg)->Read(b).err.Is(ErrDareNegativeOffset));
  EXPECT_TRUE((*neg)->Close());
}

TEST_F(CryptFSTest, WrongPassPhraseAndDamageRefused) {
  // Three full payloads and 10 bytes make four packages, so there is intact data on both sides of
  // the one damaged below.
  const std::string data = Content(3 * kDareMaxPayload + 10);
  ASSERT_TRUE(Put("/s.bin", data));
  {
    auto other = Make("not the secret");
    auto f = other->Open(Ctx(), "/s.bin", 0);
    // Any pass phrase yields some key, so a wrong one shows only when the first package fails to
    // authenticate. No byte may reach the caller before that.
    ASSERT_TRUE(f) << "opening needs no authentication";
    std::string buf(1000, '\0');
    IOResult r = (*f)->Read(Span(buf));
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err.Is(ErrDareAuthentication)) << r.err.message();
    ASSERT_TRUE((*f)->Close());
    bool logged = false;
    // The record comes from the decrypting task, so it is looked up only after Close has waited
    // for that task.
    for (auto& l : logs_.Of("Open"))
      if (l.step == "Decrypt" && l.sev == 2 && l.err == ErrDareAuthentication.message()) logged = true;
    EXPECT_TRUE(logged);
    StringWriter out;
    EXPECT_TRUE(other->ExportToWriter("/s.bin", out).error().Is(ErrDareAuthentication));
    EXPECT_EQ(out.str(), "");
  }
  // One flipped bit in the second package: the first package is delivered, nothing after it.
  std::string stored = ReadFile(dir_ / "s.bin");
  // Skips the header and one whole package and goes 1000 bytes into the second, then flips a
  // single bit there.
  stored[kCryptHeaderSize + kDareMaxPackage + 1000] ^= 0x10;
  WriteFile(dir_ / "s.bin", stored);
  auto f = fs_->Open(Ctx(), "/s.bin", 0);
  ASSERT_TRUE(f);
  std::string got;
  std::string buf(4096, '\0');
  base::Error err;
  for (;;) {
    IOResult r = (*f)->Read(Span(buf));
    got.append(buf, 0, r.n);
    if (!r.err.ok()) {
      err = r.err;
      break;
    }
  }
  EXPECT_TRUE(err.Is(ErrDareAuthentication)) << err.message();
  // Exactly one payload arrives: the first package authenticates and is handed on whole, and the
  // stream stops at the second.
  EXPECT_EQ(got.size(), kDareMaxPayload);
  EXPECT_TRUE(got == data.substr(0, got.size()));
  EXPECT_TRUE((*f)->Close());
  // Positioned reads of the damaged package fail too, and so does the digest.
  auto g = fs_->Open(Ctx(), "/s.bin", int64_t(kDareMaxPayload) + 5);
  ASSERT_TRUE(g);
  EXPECT_TRUE((*g)->Read(Span(buf)).err.Is(ErrDareAuthentication));
  EXPECT_TRUE((*g)->Close());
  EXPECT_TRUE(fs_->Hash(Ctx(), "/s.bin", "sha256", 0, 0).error().Is(ErrDareAuthentication));
  // An export of a damaged file leaves no partial plain text at the local path.
  TempDir outside;
  WriteFile(outside / "old-export.bin", "old");
  EXPECT_FALSE(fs_->ExportFile("/s.bin", outside / "old-export.bin"));
  EXPECT_EQ(ReadFile(outside / "old-export.bin"), "old");
}

TEST_F(CryptFSTest, HandleRules) {
  ASSERT_TRUE(Put("/ten.txt", "0123456789"));
  auto w = fs_->OpenFile(Ctx(), "/w.txt", OpenCopyTarget);
  ASSERT_TRUE(w);
  uint8_t b[4];
  EXPECT_TRUE((*w)->Read(b).err.Is(ErrEncryptedRead));
  EXPECT_TRUE((*w)->Seek(0, SeekStart).error().Is(ErrOpNotSupported));
  ASSERT_TRUE((*w)->Write(AsBytes("first ")).err.ok());
  ASSERT_TRUE((*w)->Write(AsBytes("second")).err.ok());
  ASSERT_TRUE((*w)->Close());
  EXPECT_EQ(*Get("/w.txt"), "first second");
  // Positioned writes in any order, as long as no gap is left.
  auto wa = fs_->OpenFile(Ctx(), "/wa.txt", OpenCopyTarget);
  ASSERT_TRUE(wa);
  // "world" fills bytes 6 to 10 and "hello " then fills 0 to 5. The encrypting task consumes the
  // pipe in sequence, so the later bytes have to wait there until the front is filled.
  ASSERT_TRUE((*wa)->WriteAt(AsBytes("world"), 6).err.ok());
  ASSERT_TRUE((*wa)->WriteAt(AsBytes("hello "), 0).err.ok());
  ASSERT_TRUE((*wa)->Close());
  EXPECT_EQ(*Get("/wa.txt"), "hello world");

  auto r = fs_->Open(Ctx(), "/ten.txt", 0);
  ASSERT_TRUE(r);
  EXPECT_TRUE((*r)->Write(AsBytes("x")).err.Is(ErrEncryptedWrite));
  auto st = (*r)->Stat();
  ASSERT_TRUE(st);
  // The handle's Stat looks at the stored file, so it counts the header and the overhead of one
  // package, while the file system's Stat on the next line gives the plain 10.
  EXPECT_EQ(st->Size(), int64_t(kCryptHeaderSize + 10 + kDareOverhead));  // the stored size
  EXPECT_EQ(fs_->Stat(Ctx(), "/ten.txt")->Size(), 10);
  ASSERT_TRUE((*r)->Close());
  EXPECT_TRUE((*r)->Close().error().Is(ErrClosed));
  bool close_logged = false;
  for (auto& l : logs_.Of("file.Close"))
    if (l.step == "closed" && l.Field("bytesRead") == "0" && l.svc == "vfs-cryptfs") close_logged = true;
  EXPECT_TRUE(close_logged);

  // Appending opens are refused before anything is created.
  auto append = fs_->OpenFile(Ctx(), "/new.txt", OpenWriteOnly | OpenCreate);
  EXPECT_TRUE(append.error().Is(ErrAppendNotSupported));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "new.txt"));
  // The open flags still decide about missing and existing files.
  EXPECT_TRUE(IsNotExist(fs_->OpenFile(Ctx(), "/missing.txt", OpenWriteOnly | OpenTruncate).error()));
  // OpenFile has to make this check itself: it writes under a temporary name, so the system's own
  // exclusive open would never meet the existing file.
  EXPECT_EQ(fs_->OpenFile(Ctx(), "/ten.txt", OpenCopyTarget | OpenExclusive).error().code(), EEXIST);
  std::filesystem::create_directory(dir_ / "sub");
  EXPECT_TRUE(fs_->OpenFile(Ctx(), "/sub", OpenCopyTarget).error().Is(ErrNotAFile));
  EXPECT_TRUE(fs_->Open(Ctx(), "/sub", 0).error().Is(ErrNotAFile));
  EXPECT_TRUE(fs_->Truncate(Ctx(), "/ten.txt", 0).error().Is(ErrOpNotSupported));
  EXPECT_FALSE(fs_->SupportsAppend());
  EXPECT_FALSE(fs_->SupportsCombine());
  EXPECT_EQ(fs_->SvcName(), "vfs-cryptfs");
}

TEST_F(CryptFSTest, EarlyCloseStopsTheTask) {
  ASSERT_TRUE(Put("/big.bin", Content(8 << 20)));
  // Drops the records of the Put above, so that the single "Open" record expected below can only
  // come from this handle's decrypting task.
  logs_.Clear();
  auto f = fs_->Open(Ctx(), "/big.bin", 0);
  ASSERT_TRUE(f);
  uint8_t b[16];
  ASSERT_TRUE((*f)->Read(b).err.ok());
  ASSERT_TRUE((*f)->Close());  // returns once the task has stopped
  auto decrypt = logs_.Of("Open");
  ASSERT_EQ(decrypt.size(), 1u);
  EXPECT_EQ(decrypt[0].step, "Decrypt");
  EXPECT_EQ(decrypt[0].sev, 2);
  EXPECT_EQ(decrypt[0].err, ErrUnexpectedEOF.message());  // its write was cut off
  // The task cannot run through the whole file, since the pipe takes only a limited amount ahead
  // of the 16 bytes read; closing cuts it off well before 8 MiB.
  EXPECT_LT(decrypt[0].bw, int64_t(8 << 20));
  EXPECT_EQ(dynamic_cast<CryptFS&>(*fs_).OpenTransfers(), 0u);
}

// A write that fails, in the handle or at its close, leaves the old content whole.
TEST_F(CryptFSTest, FailedWritesKeepTheOldContent) {
  ASSERT_TRUE(Put("/keep.txt", "old content"));
  // This snapshot is compared again after the failures, so a temporary file left behind by any of
  // them would show up as an extra name.
  const auto names = DiskNames(dir_.path());
  {
    // Dropped without Close.
    auto f = fs_->OpenFile(Ctx(), "/keep.txt", OpenCopyTarget);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(AsBytes("new content, unfinished")).err.ok());
  }
  EXPECT_EQ(*Get("/keep.txt"), "old content");
  EXPECT_EQ(DiskNames(dir_.path()), names);
  {
    // Bytes past a gap that was never filled: Close reports it instead of cutting the content.
    auto f = fs_->OpenFile(Ctx(), "/keep.txt", OpenCopyTarget);
    ASSERT_TRUE(f);
    // Only bytes 100 to 103 are written. Bytes 0 to 99 never arrive, so the content cannot be
    // completed.
    ASSERT_TRUE((*f)->WriteAt(AsBytes("tail"), 100).err.ok());
    auto st = (*f)->Close();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(pipedfile::ErrPipeGap));
    bool logged = false;
    for (auto& l : logs_.Of("file.Close"))
      if (l.err == pipedfile::ErrPipeGap.message()) logged = true;
    EXPECT_TRUE(logged);
  }
  EXPECT_EQ(*Get("/keep.txt"), "old content");
  {
    // The folder vanishes under the write: the failure comes back from Close.
    std::filesystem::create_directory(dir_ / "sub");
    ASSERT_TRUE(Put("/sub/x.txt", "in sub"));
    auto f = fs_->OpenFile(Ctx(), "/sub/x.txt", OpenCopyTarget);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(AsBytes("data")).err.ok());
    // Removes the temporary file together with its folder, so Close has nothing it could put in
    // place. It also brings the root back to the names in the snapshot.
    std::filesystem::remove_all(dir_ / "sub");
    EXPECT_FALSE((*f)->Close());
  }
  {
    // An import whose source fails.
    class FailingReader : public Reader {
     public:
      IOResult Read(std::span<uint8_t> buf) override {
        // The first read fills the whole buffer and only the second fails, so the import breaks
        // after content has already been taken in, not before it starts.
        if (sent_) return {0, base::Error("source broke")};
        sent_ = true;
        std::fill(buf.begin(), buf.end(), uint8_t('x'));
        return {buf.size(), {}};
      }
      bool sent_ = false;
    } broken;
    EXPECT_EQ(fs_->ImportFromReader(broken, "/keep.txt").error().message(), "source broke");
  }
  EXPECT_EQ(*Get("/keep.txt"), "old content");
  EXPECT_EQ(DiskNames(dir_.path()), names);
}

// What a handle's Close has accepted is in place when it returns, on both local file systems
// alike: a writer killed right after it loses nothing, and the content replaced is gone.
TEST_F(CryptFSTest, AClosedWriteOutlivesItsWriterKilledAtOnce) {
  const std::string content = Content(6 << 20, 7);
  struct Case {
    const char* name;
    std::function<VirtualFSPtr()> make;
  };
  const Case cases[] = {
      {"plain", [&] { return *localfs::New(std::vector<Option>{WithRoot(dir_.path()),
                                                               WithPermissionChecker(NewPermChecker({{"/", AllPerms()}}))}); }},
      {"encrypted", [&] { return Make("secret"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/") + c.name + ".bin";
    VirtualFSPtr fs = c.make();
    ASSERT_TRUE(Put(*fs, path, "old content"));
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    // The old content is written before the fork, so a lost replacement would show up as the old
    // bytes and not as a missing file.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[0]);
      // The child builds its own file system because only the calling thread survives a fork;
      // tasks of the parent's copy would not run here. After reporting, it pauses, so no
      // destructor can finish work that Close left undone.
      VirtualFSPtr own = c.make();
      const char ok = Put(*own, path, content, 1 << 20) ? '1' : '0';
      (void)!::write(done[1], &ok, 1);
      ::pause();
      ::_exit(0);
    }
    ::close(done[1]);
    // Stays 0 if the child dies before reporting: the parent has closed its own write end, so the
    // read then returns 0 instead of blocking. The child is killed and reaped before this is
    // asserted, so a failure leaves no process behind.
    char ok = 0;
    EXPECT_EQ(::read(done[0], &ok, 1), 1);
    ::close(done[0]);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_EQ(ok, '1');
    // Reads through a newly made file system, so the result rests on what is on disk. The
    // temporary pointer lives until the call has returned.
    auto back = Get(*c.make(), path);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(*back == content) << "read back " << back->size() << " bytes";
  }
}

TEST_F(CryptFSTest, HashDigestsTheContent) {
  const std::string data = Content(100000);
  ASSERT_TRUE(Put("/h.bin", data));
  TempDir plain_dir;
  WriteFile(plain_dir / "h.bin", data);
  // The plain file system over the same bytes supplies the expected digests, so no constants are
  // needed here.
  auto plain = New({WithRoot(plain_dir.path()), WithPermissionChecker(NewPermChecker({{"/", AllPerms()}}))});
  ASSERT_TRUE(plain);
  struct Range {
    int64_t start, end;
  } ranges[] = {{0, 0}, {10, 20}, {65530, 65550}, {99999, 0}, {200000, 0}, {5, 5}};
  for (const char* algo :
       {"md5", "sha1", "crc32", "sha256", "sha384", "sha512", "sha3-256", "sha3-384", "sha3-512"}) {
    for (const Range& r : ranges) {
      auto want = (*plain)->Hash(Ctx(), "/h.bin", algo, r.start, r.end);
      auto got = fs_->Hash(Ctx(), "/h.bin", algo, r.start, r.end);
      ASSERT_TRUE(want && got) << algo << " " << r.start;
      EXPECT_EQ(*got, *want) << algo << " " << r.start << " " << r.end;
    }
  }
  // The end lies one byte past the 100000 of content, which fails instead of digesting a shorter
  // range. Algorithm names, checked next, are case-sensitive.
  EXPECT_EQ(fs_->Hash(Ctx(), "/h.bin", "sha256", 0, 100001).error().message(), "EOF");
  EXPECT_EQ(fs_->Hash(Ctx(), "/h.bin", "SHA256", 0, 0).error().message(), "unsupported hash type: SHA256");
  std::filesystem::create_directory(dir_ / "d");
  EXPECT_TRUE(fs_->Hash(Ctx(), "/d", "md5", 0, 0).error().Is(ErrNotAFile));
}

TEST_F(CryptFSTest, ListsPlainSizes) {
  std::filesystem::create_directory(dir_ / "list");
  ASSERT_TRUE(Put("/list/ten.txt", "0123456789"));
  ASSERT_TRUE(Put("/list/big.log", Content(70000)));
  std::filesystem::create_directory(dir_ / "list/sub");
  auto reader = fs_->ReadDir(Ctx(), "/list");
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ((*reader)->SvcName(), "vfs-cryptfs-dir");
  (*reader)->Sort(DirSortName, DirSortAsc);
  const auto& all = (*reader)->ListAll();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Name(), "big.log");
  EXPECT_EQ(all[0].Size(), 70000);
  EXPECT_EQ(all[1].Name(), "sub");
  // The folder is made with the process's umask, so 0755 assumes the usual 022. The files' 0644
  // does not depend on it, because OpenFile sets that mode explicitly on new files.
  EXPECT_EQ(all[1].Mode(), ModeDir | 0755u);
  EXPECT_EQ(all[2].Name(), "ten.txt");
  EXPECT_EQ(all[2].Size(), 10);
  EXPECT_EQ(all[2].Mode(), 0644u);
  bool sorted_logged = false;
  for (auto& l : logs_.Of("Sort"))
    if (l.svc == "vfs-cryptfs-dir" && l.Field("sortBy") == "1" && l.Field("sortDir") == "0")
      sorted_logged = true;
  EXPECT_TRUE(sorted_logged);
  // A page logs what it holds; an empty page logs nothing.
  logs_.Clear();
  // Of three entries, skipping one leaves two. The record checked below carries that number as its
  // limit, not the 10 asked for.
  EXPECT_EQ((*reader)->List(1, 10)->size(), 2u);
  EXPECT_EQ((*reader)->List(5, 1)->size(), 0u);
  auto lists = logs_.Of("List");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].Field("skip"), "1");
  EXPECT_EQ(lists[0].Field("limit"), "2");

  auto txt = fs_->ReadDir(Ctx(), "/list/*.txt");
  ASSERT_TRUE(txt);
  ASSERT_EQ((*txt)->Count(), 1);
  EXPECT_EQ((*txt)->ListAll()[0].Size(), 10);
  EXPECT_TRUE(fs_->ReadDir(Ctx(), "/list/ten.txt").error().Is(ErrNotADirectory));
  // A path ending in a pattern stands for the folder it lists, so its entry is that of "list".
  EXPECT_EQ(fs_->Stat(Ctx(), "/list/*.txt")->Name(), "list");
}

// A file system that accepts a copy but fails it when the target file is closed.
class FailingTargetFS : public BaseFS {
 public:
  // Write claims to take everything, so a copy runs through without trouble and the failure can
  // come only from Close.
  class Sink : public File {
   public:
    base::Status Close() override { return base::Fail(base::Error("upload rejected")); }
    IOResult Read(std::span<uint8_t>) override { return {0, ErrNotSupportedByVFS}; }
    IOResult ReadAt(std::span<uint8_t>, int64_t) override { return {0, ErrNotSupportedByVFS}; }
    base::Result<int64_t> Seek(int64_t, int) override { return base::Fail(ErrNotSupportedByVFS); }
    base::Result<FileInfo> Stat() override { return base::Fail(ErrNotSupportedByVFS); }
    IOResult Write(std::span<const uint8_t> b) override { return {b.size(), {}}; }
    IOResult WriteAt(std::span<const uint8_t> b, int64_t) override { return {b.size(), {}}; }
  };
  // Succeeds so that preparing the target's folder does not fail the copy before it reaches the
  // file.
  base::Status MkdirAll(ContextRef, std::string_view) override { return base::Ok(); }
  base::Result<FilePtr> OpenFile(ContextRef, std::string_view, int) override {
    return FilePtr(std::make_unique<Sink>());
  }
  base::Result<DirReaderPtr> ReadDir(ContextRef, std::string_view) override {
    return base::Fail(ErrNotSupportedByVFS);
  }
  base::Status RemoveAll(ContextRef, std::string_view) override { return base::Fail(ErrNotSupportedByVFS); }
  base::Result<int64_t> TreeSize(ContextRef, std::string_view) override {
    return base::Fail(ErrNotSupportedByVFS);
  }
};

TEST_F(CryptFSTest, CopiesAndMoves) {
  const std::string data = Content(150000);
  ASSERT_TRUE(Put("/src.bin", data));
  TempDir plain_dir;
  auto plain = New({WithRoot(plain_dir.path()), WithPermissionChecker(NewPermChecker({{"/", AllPerms()}}))});
  ASSERT_TRUE(plain);
  // Out to a plain file system: plain text arrives.
  ASSERT_TRUE(fs_->CopyToVFS("/src.bin", **plain, "/a/copy.bin"));
  EXPECT_TRUE(ReadFile(plain_dir / "a/copy.bin") == data);
  // Into this one from a plain one, and within this one.
  ASSERT_TRUE((*plain)->CopyToVFS("/a/copy.bin", *fs_, "/in/back.bin"));
  EXPECT_TRUE(*Get("/in/back.bin") == data);
  ASSERT_TRUE(fs_->MoveToVFS("/in/back.bin", *fs_, "/moved.bin"));
  EXPECT_TRUE(*Get("/moved.bin") == data);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "in/back.bin"));
  // Both spellings name the same file. Carrying out the move would end with removing the source,
  // which is also the only copy, so it has to be refused.
  EXPECT_FALSE(fs_->MoveToVFS("/moved.bin", *fs_, "//moved.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "moved.bin"));
  // A target that fails at its close fails the move, and the source stays.
  FailingTargetFS failing;
  // The source may be removed only once the target's Close has succeeded; until then it can be the
  // only whole copy.
  auto st = fs_->MoveToVFS("/src.bin", failing, "/x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upload rejected");
  EXPECT_TRUE(*Get("/src.bin") == data);
  EXPECT_TRUE(logs_.Has("CopyToVFS", "copied", 2));
}

// Files a caller never closes do not outlive their file system: no task, no pipe file, and an
// unfinished write never replaces the old content.
TEST_F(CryptFSTest, UnclosedFilesEndWithTheFileSystem) {
  ASSERT_TRUE(Put("/big.bin", Content(4 << 20)));
  ASSERT_TRUE(Put("/keep.txt", "old content"));
  // Counted before the opens, so that descriptors held elsewhere in the process do not matter.
  // Each open handle is expected to add one in the pipe folder.
  const size_t fds_before = PipeFds();
  auto reading = fs_->Open(Ctx(), "/big.bin", 0);
  ASSERT_TRUE(reading);
  uint8_t b[16];
  ASSERT_TRUE((*reading)->Read(b).err.ok());
  auto writing = fs_->OpenFile(Ctx(), "/keep.txt", OpenCopyTarget);
  ASSERT_TRUE(writing);
  ASSERT_TRUE((*writing)->Write(AsBytes("new")).err.ok());
  // This raw pointer is good only until fs_ is reset below.
  auto* crypt = dynamic_cast<CryptFS*>(fs_.get());
  ASSERT_NE(crypt, nullptr);
  EXPECT_EQ(crypt->OpenTransfers(), 2u);
  EXPECT_EQ(PipeFds(), fds_before + 2);

  // Drops the last reference, so the destructor shuts down both transfers while the test still
  // holds the handles. Afterwards the reader reports the closed file system but closes normally,
  // while the writer's Close must fail, since its content was never put in place.
  fs_.reset();  // the run ends; the handles are still held
  EXPECT_EQ(PipeFds(), fds_before);
  EXPECT_TRUE((*reading)->Read(b).err.Is(pipedfile::ErrFileSystemClosed));
  EXPECT_FALSE((*writing)->Close());
  EXPECT_TRUE((*reading)->Close());

  // A new file system on the same root shows that the abandoned write left the stored file
  // readable and unchanged.
  auto again = Make("secret");
  EXPECT_EQ(*Get(*again, "/keep.txt"), "old content");
}

TEST_F(CryptFSTest, ConstructionFailureUnchanged) {
  auto fs = NewCryptFS("x", {WithRoot(dir_ / "missing")});
  ASSERT_FALSE(fs);
  EXPECT_TRUE(IsNotExist(fs.error()));
  // The caller's name comes first in the options and the fixed one is appended after it, so the
  // later one wins.
  auto named = NewCryptFS("x", {WithName("mine"), WithRoot(dir_.path())});
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->SvcName(), "vfs-cryptfs");
}

}  // namespace
}  // namespace kavel::localfs

namespace kavel::localfs {
namespace {

// The encrypted file system lists through the same resolution as the plain one: a bracketed
// name (listed whole) that is a link out of the root is refused, not followed.
TEST_F(CryptFSTest, ListingsDoNotLeaveTheRoot) {
  TempDir outside;
  WriteFile(outside / "secret.txt", "x");
  // The brackets are pattern characters but here belong to a real link name. Both this link and
  // the ordinary one below point to a folder outside the root.
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "[x]").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ / "out").c_str()), 0);
  for (const char* listed_path : {"/[x]", "/out"}) {
    auto listed = fs_->ReadDir(Ctx(), listed_path);
    ASSERT_FALSE(listed.has_value()) << listed_path << " listed " << (*listed)->Count() << " entries";
  }
  // The exact error matters: a listing refused for another reason, such as a name not found, would
  // also pass the loop above.
  EXPECT_EQ(fs_->ReadDir(Ctx(), "/[x]").error(), ErrOutsideRoot);
}

}  // namespace
}  // namespace kavel::localfs
