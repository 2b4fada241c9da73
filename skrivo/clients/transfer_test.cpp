// The drivers over a store that maps slash paths onto a local folder, where a server's
// hostile answers can be staged.
#include "skrivo/clients/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "skrivo/clients/paths.h"
#include "skrivo/clients/test_logger.h"

namespace skrivo::clients {
namespace {

namespace fs = std::filesystem;

using testing::RecordingLogger;

class StringReader : public RemoteReader {
 public:
  explicit StringReader(std::string s) : data_(std::move(s)), r_(data_) {}
  kavel::IOResult Read(std::span<uint8_t> buf) override { return r_.Read(buf); }
  base::Status Close() override { return base::Ok(); }

 private:
  std::string data_;
  kavel::BytesReader r_;
};

// Writes through to a local file. With a budget, the write that goes past it fails and marks
// the connection gone.
class FileWriter : public RemoteWriter {
 public:
  FileWriter(std::unique_ptr<LocalFile> f, int64_t* budget, bool* gone)
      : f_(std::move(f)), budget_(budget), gone_(gone) {}
  kavel::IOResult Write(std::span<const uint8_t> buf) override {
    if (*budget_ >= 0 && static_cast<int64_t>(buf.size()) > *budget_) {
      *gone_ = true;
      return {0, base::Error("connection lost")};
    }
    if (*budget_ >= 0) *budget_ -= static_cast<int64_t>(buf.size());
    return f_->Write(buf);
  }
  base::Status Close() override {
    base::Status st = f_->Close();
    if (*gone_) return base::Fail(base::Error("connection lost"));
    return st;
  }

 private:
  std::unique_ptr<LocalFile> f_;
  int64_t* budget_;
  bool* gone_;
};

// Slash paths below root. extra_entries adds listed names that do not exist on disk, as a
// hostile server might return them; reading such a name gives "evil". rename_keeps_existing
// refuses a rename onto an existing name, as the plain SFTP rename of OpenSSH does.
// write_budget cuts the connection once that many bytes were written: from then on every
// call fails.
class DirStore : public RemoteStore {
 public:
  explicit DirStore(fs::path root) : root_(std::move(root)) {}
  std::map<std::string, std::vector<std::string>> extra_entries;
  bool rename_keeps_existing = false;
  int64_t write_budget = -1;
  bool gone = false;

  base::Result<std::vector<RemoteEntry>> ReadDir(const std::string& path) override {
    std::error_code ec;
    std::vector<RemoteEntry> out;
    for (const auto& e : fs::directory_iterator(P(path), ec)) out.push_back(Entry(e.path()));
    if (ec) return base::Fail(base::Error(ec.message()));
    for (const std::string& n : extra_entries[path]) out.push_back({n, 4, {}, false});
    return out;
  }
  base::Result<RemoteEntry> Stat(const std::string& path) override {
    if (gone) return Lost();
    if (!fs::exists(P(path))) return base::Fail(base::Error("file does not exist"));
    return Entry(P(path));
  }
  base::Result<RemoteEntry> Lstat(const std::string& path) override { return Stat(path); }
  base::Result<std::unique_ptr<RemoteReader>> OpenRead(const std::string& path) override {
    if (fs::path(path).filename().string().starts_with("fail"))
      return base::Fail(base::Error("permission denied"));
    if (!fs::exists(P(path))) return std::unique_ptr<RemoteReader>(new StringReader("evil"));
    std::ifstream f(P(path), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return std::unique_ptr<RemoteReader>(new StringReader(ss.str()));
  }
  base::Result<std::unique_ptr<RemoteWriter>> Create(const std::string& path) override {
    if (gone) return Lost();
    ASSIGN_OR_RETURN(auto f, LocalFile::Open(P(path), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    return std::unique_ptr<RemoteWriter>(new FileWriter(std::move(f), &write_budget, &gone));
  }
  base::Status Remove(const std::string& path) override {
    if (gone) return Lost();
    return RemoveLocal(P(path));
  }
  base::Status RemoveDir(const std::string& path) override { return Remove(path); }
  base::Status Rename(const std::string& a, const std::string& b) override {
    if (gone) return Lost();
    if (rename_keeps_existing && fs::exists(P(b))) return base::Fail(base::Error("Failure"));
    return RenameLocal(P(a), P(b));
  }
  base::Status MkdirAll(const std::string& path) override {
    if (gone) return Lost();
    return MkdirAllLocal(P(path));
  }
  base::Status SetTimes(const std::string& path, TimePoint a, TimePoint m) override {
    if (gone) return Lost();
    return SetLocalTimes(P(path), a, m);
  }

 private:
  static std::unexpected<base::Error> Lost() { return base::Fail(base::Error("connection lost")); }
  std::string P(const std::string& path) const { return (root_ / fs::path(path).relative_path()).string(); }
  RemoteEntry Entry(const fs::path& p) const {
    auto info = StatLocal(p.string());
    return {p.filename().string(), info ? info->size : 0, info ? info->mod_time : TimePoint{},
            fs::is_directory(p)};
  }
  fs::path root_;
};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("transfer-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "server" / "data" / "in" / "sub");
    fs::create_directories(dir_ / "local");
    Put("server/data/in/a.txt", "A");
    Put("server/data/in/sub/b.txt", "BB");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& rel, const std::string& data) {
    std::ofstream(dir_ / rel, std::ios::binary) << data;
  }
  std::string Local() const { return (dir_ / "local").string(); }
  std::vector<std::string> LocalFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_ / "local"))
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir_ / "local").string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  ClientOptions opts_;
  RecordingLogger log_;
};

TEST_F(TransferTest, RecursiveLayouts) {
  DirStore store(dir_ / "server");
  Transfer t("TestClient", opts_, log_, store);
  ASSERT_TRUE(t.internalDownload("/data/in", Local() + "/flat", true, 0, false));
  ASSERT_TRUE(t.internalDownload("/data/in", Local() + "/cut0", true, 0, true));
  ASSERT_TRUE(t.internalDownload("/data/in", Local() + "/cut1", true, 1, true));
  ASSERT_TRUE(
      t.internalDownload("/data/in", Local() + "/plain", false, 0, false));  // a folder, not recursive
  EXPECT_EQ(LocalFiles(), (std::vector<std::string>{"cut0/in/a.txt", "cut0/in/sub/b.txt", "cut1/a.txt",
                                                    "cut1/sub/b.txt", "flat/a.txt", "flat/b.txt"}));
}

TEST_F(TransferTest, HostileListingNamesStayInsideTheDestination) {
  DirStore store(dir_ / "server");
  store.extra_entries["/data/in"] = {"../../../escape.txt", "..\\..\\win.txt"};
  Transfer t("TestClient", opts_, log_, store);
  // With the path kept, the climbing names are refused and reported; the honest files arrive.
  EXPECT_FALSE(t.internalDownload("/data/in", Local(), true, 0, true));
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir_.parent_path() / "escape.txt"));
  EXPECT_NE(log_.Text().find("ERROR TestClient.Download refusing /escape.txt: local path"), std::string::npos)
      << log_.Text();
  EXPECT_EQ(LocalFiles(), (std::vector<std::string>{"in/a.txt", "in/sub/b.txt"}));
  // Without the path only the last element is used, which cannot climb.
  ASSERT_TRUE(t.internalDownload("/data/in", Local() + "/flat", true, 0, false));
  EXPECT_TRUE(fs::exists(dir_ / "local" / "flat" / "escape.txt"));
}

TEST_F(TransferTest, PatternWhoseFolderHasWildcardsClimbsWithPath) {
  fs::create_directories(dir_ / "server" / "data" / "x");
  Put("server/data/x/x.csv", "x");
  Put("server/data/in/x.csv", "i");
  DirStore store(dir_ / "server");
  Transfer t("TestClient", opts_, log_, store);
  EXPECT_FALSE(t.internalDownload("/data/*/x.csv", Local(), false, 0, true));
  EXPECT_TRUE(LocalFiles().empty());
  EXPECT_TRUE(t.internalDownload("/data/*/x.csv", Local(), false, 0, false));
  EXPECT_EQ(LocalFiles(), (std::vector<std::string>{"x.csv"}));
}

TEST_F(TransferTest, StopOnTransferErrorReach) {
  // Two local folders; the first holds an unreadable file first in name order.
  fs::create_directories(dir_ / "up" / "a");
  fs::create_directories(dir_ / "up" / "b");
  Put("up/a/1.txt", "1");
  Put("up/a/2.txt", "2");
  Put("up/b/3.txt", "3");
  DirStore store(dir_ / "server");
  store.extra_entries.clear();
  opts_.StopOnTransferError = true;
  opts_.UploadPolicy = AlwaysOverwrite;
  fs::create_directories(dir_ / "server" / "dst");
  fs::create_directories(dir_ / "server" / "dst" / "1.txt");  // a folder where the first file goes
  Transfer t("TestClient", opts_, log_, store);
  EXPECT_FALSE(t.internalUpload((dir_ / "up" / "*").string(), "/dst", true, 0, false));
  EXPECT_FALSE(fs::exists(dir_ / "server" / "dst" / "2.txt"));  // rest of the first folder skipped
  EXPECT_TRUE(fs::exists(dir_ / "server" / "dst" / "3.txt"));   // the second folder still goes
}

TEST_F(TransferTest, StopOnTransferErrorEndsADownloadAtOnce) {
  fs::create_directories(dir_ / "server" / "two");
  Put("server/two/z.txt", "z");
  Put("server/data/in/fail.txt", "f");
  DirStore store(dir_ / "server");
  Transfer t("TestClient", opts_, log_, store);
  // Without the option every other file still arrives and the result is false.
  EXPECT_FALSE(t.internalDownload("/*", Local() + "/all", true, 0, false));
  EXPECT_TRUE(fs::exists(dir_ / "local" / "all" / "z.txt"));
  EXPECT_TRUE(fs::exists(dir_ / "local" / "all" / "b.txt"));
  EXPECT_NE(
      log_.Text().find("ERROR TestClient.doActualDownload open remote /data/in/fail.txt: permission denied"),
      std::string::npos)
      << log_.Text();
  opts_.StopOnTransferError = true;
  EXPECT_FALSE(t.internalDownload("/*", Local() + "/stop", true, 0, false));
  EXPECT_FALSE(fs::exists(dir_ / "local" / "stop" / "z.txt"));  // the later folder is not reached
}

// Every upload goes to a hidden name beside the target and is renamed into place, so the
// target only ever holds a whole file: a transfer cut off midway leaves it absent or as it was.
TEST_F(TransferTest, UploadReachesTheTargetWholeOrNotAtAll) {
  const std::string content(200000, 'n');
  Put("up.bin", content);
  const TimePoint mtime = std::chrono::system_clock::now() - std::chrono::hours(7);
  ASSERT_TRUE(SetLocalTimes((dir_ / "up.bin").string(), mtime, mtime));
  struct Case {
    const char* name;
    bool target_exists;
    bool rename_keeps_existing;
    int64_t write_budget;
    bool temp_name = false;  // UploadWithTempName
  } cases[] = {
      {"new target", false, false, -1},
      {"existing target", true, false, -1},
      {"existing target, rename refuses it", true, true, -1},
      {"existing target, rename refuses it, temporary name", true, true, -1, true},
      {"cut off, new target", false, false, 50000},
      {"cut off, existing target", true, false, 50000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dir_ / "server" / "dst");
    fs::create_directories(dir_ / "server" / "dst");
    if (k.target_exists) Put("server/dst/up.bin", "old");
    DirStore store(dir_ / "server");
    store.rename_keeps_existing = k.rename_keeps_existing;
    store.write_budget = k.write_budget;
    opts_.UploadPolicy = AlwaysOverwrite;
    opts_.AdjustTimeOnUpload = true;
    opts_.UploadWithTempName = k.temp_name;
    log_.Clear();
    Transfer t("TestClient", opts_, log_, store);
    const bool cut = k.write_budget >= 0;
    EXPECT_EQ(t.internalUpload((dir_ / "up.bin").string(), "/dst", false, 0, false), !cut) << log_.Text();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "server" / "dst"))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    const fs::path target = dir_ / "server" / "dst" / "up.bin";
    if (!cut) {
      // Complete: the whole file with the local time, and nothing else beside it.
      EXPECT_EQ(names, (std::vector<std::string>{"up.bin"}));
      std::ifstream f(target, std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(f), {}) == content);
      auto st = StatLocal(target.string());
      ASSERT_TRUE(st);
      EXPECT_LT(std::chrono::abs(st->mod_time - mtime), std::chrono::seconds(1));
      continue;
    }
    EXPECT_NE(log_.Text().find("ERROR TestClient.doActualUpload transfer " + (dir_ / "up.bin").string() +
                               " -> /dst/up.bin: connection lost"),
              std::string::npos)
        << log_.Text();
    if (k.target_exists) {
      std::ifstream f(target, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "old");
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
    // The dropped connection could not remove what arrived: it stays under the hidden name.
    ASSERT_EQ(names.size(), k.target_exists ? 2u : 1u);
    EXPECT_TRUE(names[0].starts_with(".up.bin.") && names[0].ends_with(".part")) << names[0];
  }
}

// A versioned transfer moves the old file into ".ver" first; when that move fails (here ".ver"
// is a file) the transfer fails and the target keeps the only copy of the old version. A new
// file has nothing to back up and still arrives.
TEST_F(TransferTest, VersionedTransfersKeepTheTargetWhenItsBackupFails) {
  fs::create_directories(dir_ / "server" / "dst");
  Put("server/dst/up.txt", "old");
  Put("server/dst/.ver", "a file where the version folder goes");
  Put("up.txt", "new");
  Put("new.txt", "fresh");
  Put("local/a.txt", "mine");
  Put("local/.ver", "a file where the version folder goes");
  DirStore store(dir_ / "server");
  opts_.UploadPolicy = AlwaysOverwrite;
  opts_.DownloadPolicy = AlwaysOverwrite;
  opts_.VersionedUpload = true;
  opts_.VersionedDownload = true;
  Transfer t("TestClient", opts_, log_, store);
  EXPECT_FALSE(t.internalUpload((dir_ / "up.txt").string(), "/dst", false, 0, false));
  EXPECT_FALSE(t.internalDownload("/data/in/a.txt", Local(), false, 0, false));
  for (const std::string& line : {std::string("doActualUpload version backup /dst/up.txt: "),
                                  "doActualDownload version backup " + Local() + "/a.txt: "})
    EXPECT_NE(log_.Text().find("ERROR TestClient." + line), std::string::npos) << log_.Text();
  auto read = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  EXPECT_EQ(read(dir_ / "server" / "dst" / "up.txt"), "old");
  EXPECT_EQ(read(dir_ / "local" / "a.txt"), "mine");
  EXPECT_TRUE(t.internalUpload((dir_ / "new.txt").string(), "/dst", false, 0, false)) << log_.Text();
  EXPECT_EQ(read(dir_ / "server" / "dst" / "new.txt"), "fresh");
  EXPECT_TRUE(t.internalDownload("/data/in/sub/b.txt", Local(), false, 0, false)) << log_.Text();
  EXPECT_EQ(read(dir_ / "local" / "b.txt"), "BB");
}

TEST(RenameOverTest, AnOldFileMovedAsideComesBackWhenTheSecondRenameFails) {
  enum class Fault { kNone, kSecondRename, kSecondRenameAndPutBack };
  for (Fault fault : {Fault::kNone, Fault::kSecondRename, Fault::kSecondRenameAndPutBack}) {
    SCOPED_TRACE(static_cast<int>(fault));
    std::map<std::string, std::string> files = {{"/d/t", "old"}, {"/d/.t.x.part", "new"}};
    int calls = 0;
    auto rename = [&](const std::string& a, const std::string& b) -> base::Status {
      ++calls;
      if (files.contains(b)) return base::Fail(base::Error("Failure"));
      if (fault != Fault::kNone && calls == 3) return base::Fail(base::Error("no space"));
      if (fault == Fault::kSecondRenameAndPutBack && calls == 4) return base::Fail(base::Error("link down"));
      files[b] = files[a];
      files.erase(a);
      return base::Ok();
    };
    auto is_file = [&](const std::string& p) { return files.contains(p); };
    auto remove = [&](const std::string& p) -> base::Status {
      files.erase(p);
      return base::Ok();
    };
    base::Status st = RenameOver("/d/.t.x.part", "/d/t", rename, is_file, remove);
    switch (fault) {
      case Fault::kNone:
        ASSERT_TRUE(st);
        EXPECT_EQ(files, (std::map<std::string, std::string>{{"/d/t", "new"}}));
        break;
      case Fault::kSecondRename:
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "no space");
        EXPECT_EQ(files, (std::map<std::string, std::string>{{"/d/t", "old"}, {"/d/.t.x.part", "new"}}));
        break;
      case Fault::kSecondRenameAndPutBack: {
        // The old file stays under the name it was moved to, and the error says where.
        ASSERT_FALSE(st);
        ASSERT_EQ(files.size(), 2u);
        EXPECT_FALSE(files.contains("/d/t"));
        std::string aside;
        for (const auto& [name, data] : files)
          if (data == "old") aside = name;
        ASSERT_TRUE(aside.starts_with("/d/.t.")) << aside;
        EXPECT_EQ(st.error().message(), "no space; the previous /d/t could not be put back and is kept as " +
                                            aside + ": link down");
        break;
      }
    }
  }
}

}  // namespace
}  // namespace skrivo::clients
