// The drivers over a store that maps slash paths onto a local folder, where a server's
// hostile answers can be staged.
#include "skrivo/clients/transfer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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

class FileWriter : public RemoteWriter {
 public:
  explicit FileWriter(std::unique_ptr<LocalFile> f) : f_(std::move(f)) {}
  kavel::IOResult Write(std::span<const uint8_t> buf) override { return f_->Write(buf); }
  base::Status Close() override { return f_->Close(); }

 private:
  std::unique_ptr<LocalFile> f_;
};

// Slash paths below root. extra_entries adds listed names that do not exist on disk, as a
// hostile server might return them; reading such a name gives "evil".
class DirStore : public RemoteStore {
 public:
  explicit DirStore(fs::path root) : root_(std::move(root)) {}
  std::map<std::string, std::vector<std::string>> extra_entries;

  base::Result<std::vector<RemoteEntry>> ReadDir(const std::string& path) override {
    std::error_code ec;
    std::vector<RemoteEntry> out;
    for (const auto& e : fs::directory_iterator(P(path), ec)) out.push_back(Entry(e.path()));
    if (ec) return base::Fail(base::Error(ec.message()));
    for (const std::string& n : extra_entries[path]) out.push_back({n, 4, {}, false});
    return out;
  }
  base::Result<RemoteEntry> Stat(const std::string& path) override {
    if (!fs::exists(P(path))) return base::Fail(base::Error("file does not exist"));
    return Entry(P(path));
  }
  base::Result<RemoteEntry> Lstat(const std::string& path) override { return Stat(path); }
  base::Result<std::unique_ptr<RemoteReader>> OpenRead(const std::string& path) override {
    if (fs::path(path).filename().string().starts_with("fail")) return base::Fail(base::Error("permission denied"));
    if (!fs::exists(P(path))) return std::unique_ptr<RemoteReader>(new StringReader("evil"));
    std::ifstream f(P(path), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return std::unique_ptr<RemoteReader>(new StringReader(ss.str()));
  }
  base::Result<std::unique_ptr<RemoteWriter>> Create(const std::string& path) override {
    ASSIGN_OR_RETURN(auto f, LocalFile::Open(P(path), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    return std::unique_ptr<RemoteWriter>(new FileWriter(std::move(f)));
  }
  base::Status Remove(const std::string& path) override { return RemoveLocal(P(path)); }
  base::Status RemoveDir(const std::string& path) override { return Remove(path); }
  base::Status Rename(const std::string& a, const std::string& b) override { return RenameLocal(P(a), P(b)); }
  base::Status MkdirAll(const std::string& path) override { return MkdirAllLocal(P(path)); }
  base::Status SetTimes(const std::string& path, TimePoint a, TimePoint m) override {
    return SetLocalTimes(P(path), a, m);
  }

 private:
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
  EXPECT_NE(log_.Text().find("ERROR TestClient.doActualDownload open remote /data/in/fail.txt: permission denied"),
            std::string::npos)
      << log_.Text();
  opts_.StopOnTransferError = true;
  EXPECT_FALSE(t.internalDownload("/*", Local() + "/stop", true, 0, false));
  EXPECT_FALSE(fs::exists(dir_ / "local" / "stop" / "z.txt"));  // the later folder is not reached
}

}  // namespace
}  // namespace skrivo::clients
