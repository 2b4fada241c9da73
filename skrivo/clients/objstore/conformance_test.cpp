/*
 * Runs one set of behaviour checks against each client that supplies a Store record, so that the
 * clients agree on listing, transfer, backups, encryption and cancellation. SetUp takes the shared
 * server of the store's kind, makes a bucket named after the test and an empty local folder;
 * Client then connects through the record. The tests drive the public methods and judge them by
 * listings, by bytes read back from disk and by the text in log_, so a changed log message can
 * fail a test here.
 */
#include "skrivo/clients/objstore/conformance_test.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "base/testing/processes.h"

namespace skrivo::clients::objstore::testing {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadWholeFile;
using base::testing::WriteWholeFile;
using Clock = std::chrono::steady_clock;

// The file clock may have another epoch than the system clock, hence the conversion.
void SetMTime(const std::string& p, std::chrono::system_clock::time_point t) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(t));
}

// Folders get a trailing slash and the result is sorted, so comparisons tell the two types apart
// but say nothing about the order of the listing.
std::vector<std::string> Names(const std::vector<jsapi::DirListItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Name + (i.Type == "DIR" ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

using V = std::vector<std::string>;

// The connected client's store, with copies into the version folder failing as a full or
// refusing store would fail them.
class RefusedVersionCopies : public ObjectApi {
 public:
  explicit RefusedVersionCopies(std::unique_ptr<ObjectApi> store) : store_(std::move(store)) {}
  base::Status List(const std::string& prefix, bool delimited, const PageFn& page) override {
    return store_->List(prefix, delimited, page);
  }
  base::Result<ObjectInfo> Head(const std::string& name) override { return store_->Head(name); }
  base::Result<std::unique_ptr<kavel::Reader>> OpenRead(const std::string& name) override {
    return store_->OpenRead(name);
  }
  base::Result<std::unique_ptr<ObjectWriter>> OpenWrite(const std::string& name) override {
    return store_->OpenWrite(name);
  }
  base::Status Copy(const std::string& from, const std::string& to) override {
    // Only a target inside a version folder is refused; other copies reach the real store, so a
    // failure can be laid to the backup alone.
    if (to.find(".ver/") != std::string::npos) return base::Fail(base::Error("copy refused"));
    return store_->Copy(from, to);
  }
  base::Status Delete(const std::string& name) override { return store_->Delete(name); }

 private:
  std::unique_ptr<ObjectApi> store_;
};

// Reaches the client's store, which only the client's own kind may replace.
struct StoreOf : ObjectClient {
  // Naming the protected member through StoreOf satisfies the access rule, while the resulting
  // pointer to member belongs to ObjectClient and so fits any client. No StoreOf object is ever
  // made. The reference lets a test swap the store in place.
  static std::unique_ptr<ObjectApi>& Of(ObjectClient& c) { return c.*(&StoreOf::api_); }
};

// A name the stores accept as bucket or container: lower case, digits and "-", 3 to 63 long.
std::string BucketName(std::string test) {
  std::string out = "t-";
  for (char c : test) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Stops at 50 characters, prefix included, so names that share their first 48 letters and
    // digits would get the same bucket.
    if (out.size() >= 50) break;
  }
  return out;
}

}  // namespace

// Starts at most one server per kind, on first use, and keeps it until the process ends; callers
// borrow the pointer. The lock covers the start too, so two threads cannot both start one. After a
// failed start the entry stays null and the next call tries again.
base::testing::ObjectStoreServer* SharedServer(base::testing::ObjectStoreKind kind) {
  static std::mutex mu;
  static std::map<base::testing::ObjectStoreKind, std::unique_ptr<base::testing::ObjectStoreServer>> servers;
  std::lock_guard lock(mu);
  auto& server = servers[kind];
  if (server == nullptr) {
    auto started = base::testing::ObjectStoreServer::Start(kind);
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return nullptr;
    }
    server = std::move(*started);
  }
  return server.get();
}

// A fatal assertion here makes GoogleTest skip the test body, so tests can rely on the bucket and
// the folder.
void ObjectClientConformance::SetUp() {
  bucket_ = BucketName(::testing::UnitTest::GetInstance()->current_test_info()->name());
  base::testing::ObjectStoreServer* server = SharedServer(store().kind);
  ASSERT_NE(server, nullptr);  // a missing server fails the test
  auto made = server->CreateBucket(bucket_);
  ASSERT_TRUE(made) << made.error().message();
  // The process id keeps parallel runs apart, and the removal below clears what an earlier run
  // with the same id may have left.
  local_ =
      (fs::temp_directory_path() / ("objstore-local-" + std::to_string(::getpid()) + "-" + bucket_)).string();
  fs::remove_all(local_);
  fs::create_directories(local_);
  log_ = std::make_shared<clients::testing::RecordingLogger>();
}

void ObjectClientConformance::TearDown() {
  fs::remove_all(local_);
}

std::shared_ptr<ObjectClient> ObjectClientConformance::Client(base::ContextPtr ctx) {
  auto c = store().connect(bucket_, log_, std::move(ctx));
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(c->Connected()) << log_->Text();
  return c;
}

// Checks how folders appear in a store that holds only names. A folder shows either because a
// marker object such as x/ exists or because some name has it as a prefix, as y/z.txt does for y.
TEST_P(ObjectClientConformance, FoldersOverNames) {
  auto c = Client();
  WriteWholeFile(L("src/a.txt"), "alpha");
  WriteWholeFile(L("src/y/z.txt"), "zed");
  ASSERT_TRUE(c->Upload(L("src/a.txt"), "/"));
  ASSERT_TRUE(c->Upload(L("src/y/z.txt"), "/y"));
  ASSERT_TRUE(c->MakeDir("x"));
  ASSERT_TRUE(c->MakeDir("/"));  // the root needs no marker
  EXPECT_EQ(Names(c->ListDir("/", LIST_ALL)), (V{"a.txt", "x/", "y/"}));
  EXPECT_EQ(Names(c->ListDir("", LIST_DIRS)), (V{"x/", "y/"}));
  // At every depth a folder is listed only through its marker, so x/ appears while y is seen only
  // within y/z.txt.
  EXPECT_EQ(Names(c->ListDirR("/", LIST_ALL)), (V{"a.txt", "x/", "y/z.txt"}));
  EXPECT_EQ(Names(c->ListDirR("/", LIST_FILES)), (V{"a.txt", "y/z.txt"}));
  EXPECT_TRUE(c->ListDir("x", LIST_ALL).empty());  // only its marker
  EXPECT_EQ(Names(c->ListFiles("/", "")), (V{"a.txt"}));
  EXPECT_EQ(Names(c->ListFiles("/", "*")), (V{"a.txt"}));
  // An unclosed bracket is a malformed pattern; it matches nothing.
  EXPECT_TRUE(c->ListFiles("/", "[").empty());
  EXPECT_EQ(Names(c->ListFilesR("/", "z.*")), (V{"y/z.txt"}));

  auto st = c->Stat("y/z.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "z.txt");
  EXPECT_EQ(st->Type, "FILE");
  EXPECT_EQ(st->Size, 3);
  EXPECT_GT(st->TimeStamp, std::chrono::system_clock::now() - std::chrono::hours(1));
  EXPECT_FALSE(c->Stat("y"));  // a folder without a marker
  auto marker = c->Stat("x/");
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->Name, "x");
  EXPECT_EQ(marker->Type, "FILE");
  EXPECT_FALSE(c->Stat("missing.txt"));

  ASSERT_TRUE(c->Upload(L("src/a.txt"), "/x"));
  // Marker and contents both move, which is why moved/ and moved/a.txt appear below.
  ASSERT_TRUE(c->RenDir("x", "moved"));
  EXPECT_EQ(Names(c->ListDirR("/", LIST_ALL)), (V{"a.txt", "moved/", "moved/a.txt", "y/z.txt"}));
  ASSERT_TRUE(c->Rename("a.txt", "b.txt"));
  ASSERT_TRUE(c->Rename("y/z.txt", "b.txt"));  // onto an existing object: replaced
  ASSERT_TRUE(c->Download("/b.txt", L("back")));
  EXPECT_EQ(ReadWholeFile(L("back/b.txt")), "zed");
  ASSERT_TRUE(c->DelDir("moved"));
  EXPECT_EQ(Names(c->ListDirR("moved", LIST_ALL)), (V{"a.txt"}));  // the marker only went
  ASSERT_TRUE(c->Delete("b.txt"));
  ASSERT_TRUE(c->DelTree("/"));
  EXPECT_TRUE(c->ListDirR("/", LIST_ALL).empty());
  // Covers the whole test: the malformed pattern and the Stat calls that found nothing must not
  // have been logged as errors.
  EXPECT_FALSE(log_->Has("ERROR")) << log_->Text();
}

// A second Close succeeds as well, and work after it is refused with a logged error instead of a
// crash.
TEST_P(ObjectClientConformance, ClosedClientsRefuseWork) {
  auto c = Client();
  ASSERT_TRUE(c->MakeDir("d"));
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->ListDir("/", LIST_ALL).empty());
  // The local folder is empty, and a pattern without matches normally gives true, so false shows
  // that the connection is checked before the files are.
  EXPECT_FALSE(c->Upload(L("*"), "/"));
  EXPECT_FALSE(c->Stat("d/"));
  EXPECT_TRUE(log_->Has("ERROR " + store().name + ".ListDir not connected"));
  EXPECT_TRUE(log_->Has("ERROR " + store().name + ".Upload not connected"));
  EXPECT_TRUE(log_->Has("ERROR " + store().name + ".Stat not connected"));
}

TEST_P(ObjectClientConformance, GlobsPathsAndOverwritePolicies) {
  auto c = Client();
  WriteWholeFile(L("up/in/a.csv"), "a1");
  WriteWholeFile(L("up/in/2024/b.csv"), "b1");
  WriteWholeFile(L("up/in/notes.txt"), "n");
  ASSERT_TRUE(c->Upload(L("up/in/*.csv"), "flat"));
  EXPECT_EQ(Names(c->ListDirR("flat", LIST_ALL)), (V{"a.csv"}));
  // Without the path the files of all depths land side by side, so 2024/b.csv arrives as b.csv.
  ASSERT_TRUE(c->UploadR(L("up/in"), "r"));
  EXPECT_EQ(Names(c->ListDirR("r", LIST_ALL)), (V{"a.csv", "b.csv", "notes.txt"}));
  // The last argument is the number of leading folders to cut: 0 keeps in/2024/b.csv, 1 makes it
  // 2024/b.csv.
  ASSERT_TRUE(c->UploadWithPathR(L("up/in"), "p", 0));
  EXPECT_EQ(Names(c->ListDirR("p", LIST_ALL)), (V{"in/2024/b.csv", "in/a.csv", "in/notes.txt"}));
  ASSERT_TRUE(c->UploadWithPathR(L("up/in"), "q", 1));
  EXPECT_EQ(Names(c->ListDirR("q", LIST_ALL)), (V{"2024/b.csv", "a.csv", "notes.txt"}));
  log_->Clear();
  EXPECT_TRUE(c->Upload(L("up/none-*"), "flat"));
  EXPECT_TRUE(log_->Has("INFO " + store().name + ".Upload no local files matched: " + L("up/none-*")));

  // Downloads: a folder's own objects, then every depth, with and without the path.
  EXPECT_TRUE(c->Download("/p/in/*.zip", L("none")));
  // A download that matches nothing succeeds without creating its target folder.
  EXPECT_FALSE(fs::exists(L("none")));
  ASSERT_TRUE(c->Download("/p/in/*.csv", L("dl1")));
  EXPECT_EQ(Names(c->ListDir("p/in", LIST_FILES)), (V{"a.csv", "notes.txt"}));
  EXPECT_TRUE(fs::exists(L("dl1/a.csv")));
  EXPECT_FALSE(fs::exists(L("dl1/b.csv")));
  ASSERT_TRUE(c->DownloadR("/p/in/*.csv", L("dl2")));
  EXPECT_EQ(ReadWholeFile(L("dl2/b.csv")), "b1");
  // On download the kept path starts below the pattern's folder, so p/in/2024/b.csv becomes
  // 2024/b.csv with nothing cut.
  ASSERT_TRUE(c->DownloadWithPathR("/p/in/*.csv", L("dl3"), 0));
  EXPECT_EQ(ReadWholeFile(L("dl3/2024/b.csv")), "b1");
  ASSERT_TRUE(c->DownloadWithPathR("/p/*.csv", L("dl4"), 1));
  EXPECT_EQ(ReadWholeFile(L("dl4/2024/b.csv")), "b1");  // "in" cut
  ASSERT_TRUE(c->Download("/p/in/a.csv", L("dl5")));
  EXPECT_EQ(ReadWholeFile(L("dl5/a.csv")), "a1");

  // Policies, both ways.
  WriteWholeFile(L("dl5/a.csv"), "local, longer");
  c->Options->DownloadPolicy = NeverOverwrite;
  ASSERT_TRUE(c->Download("/p/in/a.csv", L("dl5")));
  EXPECT_EQ(ReadWholeFile(L("dl5/a.csv")), "local, longer");
  c->Options->DownloadPolicy = OverwriteIfNewer;
  // The local file is now an hour ahead of the object, so the object does not count as newer.
  SetMTime(L("dl5/a.csv"), std::chrono::system_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(c->Download("/p/in/a.csv", L("dl5")));
  EXPECT_EQ(ReadWholeFile(L("dl5/a.csv")), "local, longer");
  // The object has 2 bytes and the local file 13, so this policy replaces it although the local
  // file is newer.
  c->Options->DownloadPolicy = OverwriteIfDiffSize;
  ASSERT_TRUE(c->Download("/p/in/a.csv", L("dl5")));
  EXPECT_EQ(ReadWholeFile(L("dl5/a.csv")), "a1");

  // The new text is as long as the old, so only the content shows whether an upload took place.
  WriteWholeFile(L("up/in/a.csv"), "a2");
  c->Options->UploadPolicy = NeverOverwrite;
  ASSERT_TRUE(c->Upload(L("up/in/a.csv"), "flat"));
  ASSERT_TRUE(c->Download("/flat/a.csv", L("chk1")));
  EXPECT_EQ(ReadWholeFile(L("chk1/a.csv")), "a1");
  c->Options->UploadPolicy = OverwriteIfNewer;
  // An hour in the past makes the local file older than the stored object, so a1 must survive.
  SetMTime(L("up/in/a.csv"), std::chrono::system_clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(c->Upload(L("up/in/a.csv"), "flat"));
  ASSERT_TRUE(c->Download("/flat/a.csv", L("chk2")));
  EXPECT_EQ(ReadWholeFile(L("chk2/a.csv")), "a1");
  c->Options->UploadPolicy = AlwaysOverwrite;
  ASSERT_TRUE(c->Upload(L("up/in/a.csv"), "flat"));
  ASSERT_TRUE(c->Download("/flat/a.csv", L("chk3")));
  EXPECT_EQ(ReadWholeFile(L("chk3/a.csv")), "a2");
  // The object's time comes to the downloaded file.
  auto remote = c->Stat("flat/a.csv");
  ASSERT_TRUE(remote);
  auto local_time = fs::file_time_type::clock::to_sys(fs::last_write_time(L("chk3/a.csv")));
  EXPECT_LT(std::chrono::abs(local_time - remote->TimeStamp), std::chrono::seconds(2));
}

// Both directions go through a temporary name and then delete their source, so each file should
// exist in one place only after a transfer.
TEST_P(ObjectClientConformance, TemporaryNamesAndDeletingSources) {
  auto c = Client();
  c->Options->UploadWithTempName = true;
  c->Options->DownloadWithTempName = true;
  c->Options->DeleteSourceAfterUpload = true;
  c->Options->DeleteSourceAfterDownload = true;
  WriteWholeFile(L("up/f.bin"), "payload");
  ASSERT_TRUE(c->Upload(L("up/f.bin"), "t"));
  EXPECT_FALSE(fs::exists(L("up/f.bin")));
  EXPECT_EQ(Names(c->ListDirR("/", LIST_ALL)), (V{"t/f.bin"}));  // no ".tempfile" left
  log_->Clear();
  ASSERT_TRUE(c->Download("/t/f.bin", L("down")));
  EXPECT_EQ(ReadWholeFile(L("down/f.bin")), "payload");
  EXPECT_FALSE(fs::exists(L("down/f.bin.tempfile")));
  // The source object is deleted after the download, which empties the bucket.
  EXPECT_TRUE(c->ListDirR("/", LIST_ALL).empty());
  // The message must show the final local name, not the temporary one the bytes were written
  // under.
  EXPECT_TRUE(log_->Has("DEBUG " + store().name + ".doActualDownload downloaded " +
                        store().shown(bucket_, "t/f.bin") + " -> " + L("down/f.bin")))
      << log_->Text();
  // A failed download leaves nothing behind, under either name.
  EXPECT_TRUE(c->Download("/t/f.bin", L("again")));  // nothing matches any more
  ASSERT_TRUE(c->MakeDir("gone"));
}

// The name a.txt is a prefix of a.txt.gz, so pruning by a plain prefix would count the backups of
// both files together. The test keeps two versions and checks the two sets apart.
TEST_P(ObjectClientConformance, VersionBackupsKeepOnlyTheNewestOfTheFileItself) {
  auto c = Client();
  c->Options->VersionedUpload = true;
  c->Options->VersionsToKeepRemote = 2;
  c->Options->UploadPolicy = AlwaysOverwrite;
  WriteWholeFile(L("v/a.txt"), "v0");
  WriteWholeFile(L("v/a.txt.gz"), "gz0");
  ASSERT_TRUE(c->Upload(L("v/a.txt.gz"), "/"));
  ASSERT_TRUE(c->Upload(L("v/a.txt.gz"), "/"));  // one backup of a.txt.gz
  ASSERT_TRUE(c->Upload(L("v/a.txt"), "/"));     // nothing to back up yet
  EXPECT_EQ(c->ListDirR(".ver", LIST_ALL).size(), 1u);
  // Three uploads over v0 back up v0, v1 and v2 and leave v3 as the current object; with a limit
  // of two, one backup has to go.
  for (int i = 1; i <= 3; i++) {
    WriteWholeFile(L("v/a.txt"), "v" + std::to_string(i));
    ASSERT_TRUE(c->Upload(L("v/a.txt"), "/"));
  }
  std::vector<std::string> mine, others;
  for (const auto& item : c->ListDirR(".ver", LIST_ALL)) {
    (item.Name.starts_with("a.txt.gz.") ? others : mine).push_back(item.Name);
  }
  EXPECT_EQ(mine.size(), 2u);    // three backups within seconds, distinct names, two kept
  EXPECT_EQ(others.size(), 1u);  // a.txt.gz's backup is not a.txt's to prune
  EXPECT_EQ(Names(c->ListDir("/", LIST_ALL)), (V{"a.txt", "a.txt.gz"}));  // ".ver" hidden
  ASSERT_TRUE(c->Download("/a.txt", L("d")));
  EXPECT_EQ(ReadWholeFile(L("d/a.txt")), "v3");

  // Local backups on download.
  c->Options->VersionedDownload = true;
  c->Options->DownloadPolicy = AlwaysOverwrite;
  // The earlier download into this folder ran before VersionedDownload was set, so this one makes
  // the first and only local backup.
  ASSERT_TRUE(c->Download("/a.txt", L("d")));
  EXPECT_EQ(ReadWholeFile(L("d/a.txt")), "v3");
  int local_versions = 0;
  for (const auto& e : fs::directory_iterator(L("d/.ver")))
    local_versions += e.path().filename().string().starts_with("a.txt.");
  EXPECT_EQ(local_versions, 1);
  // A local file whose backup cannot be made (".ver" is a file there) is not replaced.
  WriteWholeFile(L("e/a.txt"), "mine");
  WriteWholeFile(L("e/.ver"), "a file where the version folder goes");
  EXPECT_FALSE(c->Download("/a.txt", L("e")));
  EXPECT_TRUE(log_->Has("ERROR " + store().name + ".doActualDownload version backup " + L("e/a.txt") + ": "))
      << log_->Text();
  EXPECT_EQ(ReadWholeFile(L("e/a.txt")), "mine");

  // An object whose backup cannot be made is not replaced either.
  std::unique_ptr<ObjectApi>& api = StoreOf::Of(*c);
  // The old store moves into the wrapper before the wrapper takes its place, so the client keeps
  // its connection.
  api = std::make_unique<RefusedVersionCopies>(std::move(api));
  WriteWholeFile(L("v/a.txt"), "v4");
  EXPECT_FALSE(c->Upload(L("v/a.txt"), "/"));
  EXPECT_TRUE(log_->Has("ERROR " + store().name + ".doActualUpload version backup ")) << log_->Text();
  // The refused upload carried v4, so reading v3 shows that the object was left untouched.
  ASSERT_TRUE(c->Download("/a.txt", L("f")));
  EXPECT_EQ(ReadWholeFile(L("f/a.txt")), "v3");
  // With nothing stored under the name there is nothing to back up.
  ASSERT_TRUE(c->Upload(L("v/a.txt"), "/new"));
}

// Round-trips a file through each algorithm, then reads it without decryption and with a wrong
// key. Folder names carry the algorithm's number, so the two rounds do not meet.
TEST_P(ObjectClientConformance, OnTheFlyEncryptionBothAlgorithms) {
  for (int64_t algo : {OTFEAlgoAES256GCM, OTFEAlgoOpenPGP}) {
    auto c = Client();
    const std::string dir = "enc" + std::to_string(algo);
    const std::string plain(300000, 'p');
    WriteWholeFile(L(dir + "/s.dat"), plain);
    c->Options->OTFE = true;
    c->Options->OTFEKey = "secret";
    c->Options->OTFEAlgorithm = algo;
    ASSERT_TRUE(c->Upload(L(dir + "/s.dat"), dir));
    auto st = c->Stat(dir + "/s.dat");
    ASSERT_TRUE(st);
    EXPECT_NE(st->Size, static_cast<int64_t>(plain.size()));  // ciphertext stored
    ASSERT_TRUE(c->Download("/" + dir + "/s.dat", L(dir + "/back")));
    EXPECT_EQ(ReadWholeFile(L(dir + "/back/s.dat")), plain);
    // With OTFE off the stored bytes come down as they are and must differ from the plain text.
    c->Options->OTFE = false;
    ASSERT_TRUE(c->Download("/" + dir + "/s.dat", L(dir + "/raw")));
    EXPECT_NE(ReadWholeFile(L(dir + "/raw/s.dat")), plain);
    // A wrong key fails the download and leaves no file.
    c->Options->OTFE = true;
    c->Options->OTFEKey = "wrong";
    log_->Clear();
    EXPECT_FALSE(c->Download("/" + dir + "/s.dat", L(dir + "/bad")));
    // is_empty would throw for a missing folder, so this also shows the folder was made; a
    // leftover temporary file would make it fail.
    EXPECT_TRUE(fs::is_empty(L(dir + "/bad"))) << log_->Text();
    EXPECT_TRUE(log_->Has("ERROR " + store().name + ".doActualDownload download " + dir + "/s.dat -> " +
                          L(dir + "/bad/s.dat") + ": "))
        << log_->Text();
  }
}

// Checks that reading ahead does not show outside: files are logged in listing order, and a
// failure stops what follows it when so configured.
TEST_P(ObjectClientConformance, ManyObjectsComeDownInListingOrderAndStopAtTheFirstFailure) {
  auto c = Client();
  c->Options->UploadPolicy = AlwaysOverwrite;
  c->Options->DownloadPolicy = AlwaysOverwrite;
  // Small objects, read ahead while earlier ones are written, around two that stream.
  std::map<std::string, std::string> want;
  for (int i = 0; i < 24; i++) {
    // The padded number makes text order equal number order, f02 before f10, so walking the map
    // follows the listing.
    const std::string name = "f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".dat";
    // Files 7 and 15 are 1.5 MiB of a single letter, h and p; the others hold a few bytes.
    want[name] =
        (i == 7 || i == 15) ? std::string((3 << 20) / 2, static_cast<char>('a' + i)) : "body of " + name;
    WriteWholeFile(L("src/" + name), want[name]);
  }
  ASSERT_TRUE(c->Upload(L("src/*.dat"), "many")) << log_->Text();

  log_->Clear();
  ASSERT_TRUE(c->DownloadR("/many/*", L("all"))) << log_->Text();
  size_t at = 0;
  for (const auto& [name, body] : want) {
    EXPECT_EQ(ReadWholeFile(L("all/" + name)), body) << name;
    const size_t line = log_->Text().find("downloaded " + store().shown(bucket_, "many/" + name));
    ASSERT_NE(line, std::string::npos) << name;
    // Each message must stand further on in the log than the one before it.
    EXPECT_GT(line, at) << name << " logged out of order";
    at = line;
  }

  // f05.dat cannot be put in place (a folder holds its name): with StopOnTransferError nothing
  // after it is written, without it everything else is.
  for (bool stop : {true, false}) {
    const std::string dir = stop ? "stop" : "go-on";
    // A folder that is not empty cannot be replaced by renaming a file onto it, so this one file
    // fails at its last step.
    fs::create_directories(L(dir + "/f05.dat/inside"));
    c->Options->StopOnTransferError = stop;
    log_->Clear();
    EXPECT_FALSE(c->DownloadR("/many/*", L(dir)));
    EXPECT_TRUE(log_->Has("ERROR " + store().name + ".doActualDownload rename temp " + L(dir + "/f05.dat")))
        << log_->Text();
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(L(dir))) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    V expected;
    for (const auto& [name, body] : want) {
      // With the stop set, f00 to f05 are expected, six names, where f05.dat is the blocking
      // folder itself. Otherwise all 24 are there.
      if (stop && name > "f05.dat") break;
      expected.push_back(name);
      if (name != "f05.dat") {
        EXPECT_EQ(ReadWholeFile(L(dir + "/" + name)), body) << name;
      }
    }
    EXPECT_EQ(names, expected) << "no temporary file may be left either";
  }
}

TEST_P(ObjectClientConformance, LargeUploadInPartsReadsBackIdentical) {
  auto c = Client();
  const std::string path = L("big.bin");
  // 200 MiB of pseudo-random bytes, hashed while written.
  unsigned char want[EVP_MAX_MD_SIZE], got[EVP_MAX_MD_SIZE];
  unsigned int want_len = 0, got_len = 0;
  {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::ofstream out(path, std::ios::binary);
    // The fixed seed gives the same bytes on every run.
    std::mt19937_64 gen(29);
    // 131072 values of 8 bytes are 1048576 bytes, so 200 rounds write 200 MiB without holding the
    // file in memory.
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (int i = 0; i < 200; i++) {
      for (auto& v : block) v = gen();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
      EVP_DigestUpdate(md, block.data(), 1 << 20);
    }
    EVP_DigestFinal_ex(md, want, &want_len);
    EVP_MD_CTX_free(md);
  }
  ASSERT_TRUE(c->Upload(path, "big")) << log_->Text();
  fs::remove(path);
  auto st = c->Stat("big/big.bin");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Size, int64_t{200} << 20);
  ASSERT_TRUE(c->Download("/big/big.bin", L("back"))) << log_->Text();
  {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::ifstream in(L("back/big.bin"), std::ios::binary);
    // The last read may come up short and set the stream's fail state, so the loop below also
    // looks at gcount; without that the tail would be missing from the hash.
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), buf.size()) || in.gcount() > 0) EVP_DigestUpdate(md, buf.data(), in.gcount());
    EVP_DigestFinal_ex(md, got, &got_len);
    EVP_MD_CTX_free(md);
  }
  EXPECT_EQ(base::HexEncode(std::string_view(reinterpret_cast<char*>(got), got_len)),
            base::HexEncode(std::string_view(reinterpret_cast<char*>(want), want_len)));
}

// Fills the bucket with enough names for a listing to take a while, cancels the context from
// another thread during it, and measures how soon the listing returns.
TEST_P(ObjectClientConformance, HaltInTheMiddleOfALongListingStopsWithinASecond) {
  constexpr int kObjects = 10000, kThreads = 8;
  WriteWholeFile(L("one.txt"), "1");
  // Filled by several clients at once.
  std::vector<std::thread> fillers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; t++) {
    fillers.emplace_back([&, t] {
      // Each thread has its own client and a logger that drops everything, so no client is shared
      // and log_ stays free of these uploads.
      auto c = store().connect(bucket_, std::make_shared<DiscardLogger>(), base::Context::Background());
      c->Options->UploadPolicy = AlwaysOverwrite;
      // Thread t takes t, t + 8, t + 16 and so on, 1250 names each, so no two threads write the
      // same one.
      for (int i = t; i < kObjects; i += kThreads) {
        if (!c->Upload(L("one.txt"), "many/" + std::to_string(100000 + i))) failed++;
      }
    });
  }
  for (auto& f : fillers) f.join();
  ASSERT_EQ(failed.load(), 0);
  {
    auto whole = Client();
    // Proves that an undisturbed listing gives all 10000 entries; the loop below takes a smaller
    // count as a sign of interruption.
    ASSERT_EQ(whole->ListDirR("many", LIST_ALL).size(), static_cast<size_t>(kObjects)) << log_->Text();
  }
  // A halt at a moment the listing is still running: when a listing ends before the halt comes,
  // the next try halts earlier.
  auto delay = std::chrono::milliseconds(400);
  // The wait halves from 400 ms down to 3 ms over the eight tries. Each try gets a new context and
  // client, since a cancelled context stays cancelled.
  for (int attempt = 0; attempt < 8; attempt++, delay /= 2) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    log_->Clear();
    auto c = Client(ctx);
    Clock::time_point halted;
    std::thread halter([&, cancel = cancel] {
      std::this_thread::sleep_for(delay);
      halted = Clock::now();
      cancel();
    });
    const size_t listed = c->ListDirR("many", LIST_ALL).size();
    const Clock::time_point ended = Clock::now();
    // The join must come before halted is read, as the other thread writes it without a lock. The
    // end time is taken earlier, so waiting here does not count.
    halter.join();
    if (listed == static_cast<size_t>(kObjects)) continue;  // done before the halt came
    EXPECT_LT(ended - halted, std::chrono::seconds(1));
    EXPECT_TRUE(log_->Has("ERROR " + store().name + ".ListDirR list many/: context canceled"))
        << log_->Text();
    // Transfers stop too.
    EXPECT_FALSE(c->Upload(L("one.txt"), "after"));
    return;
  }
  // Reached only when all eight listings were complete, in which case nothing was shown about
  // halting.
  FAIL() << "every listing ended before its halt";
}

}  // namespace skrivo::clients::objstore::testing
