// FtpsClient against a real vsftpd on loopback: plain FTP, explicit TLS and implicit TLS.
#include "skrivo/clients/ftps/ftps_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/testing/processes.h"
#include "base/testing/vsftpd_server.h"
#include "kavel/kavel/io.h"
#include "skrivo/clients/local_files.h"
#include "skrivo/clients/otfe/otfe.h"
#include "skrivo/clients/test_logger.h"

namespace skrivo::clients::ftps {
namespace {

namespace fs = std::filesystem;
using base::testing::ReadWholeFile;
using base::testing::VsftpdServer;
using base::testing::WriteWholeFile;
using clients::testing::RecordingLogger;

// Fills whole 8-byte words, so when n is not a multiple of 8 the tail keeps its zero bytes: n = 20
// gets words at 0 and 8, and bytes 16 to 19 stay zero. The same seed gives the same bytes on each
// run.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// Writes size pseudo-random bytes a mebibyte at a time, so the test never holds the file whole.
void WriteLargeFile(const fs::path& p, size_t size, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  for (size_t done = 0; done < size;) {
    // The last block is cut to what remains, so any size works, not just multiples of a mebibyte.
    const size_t n = std::min<size_t>(1 << 20, size - done);
    // Each block gets a seed of its own, so blocks differ from one another and a swapped or
    // repeated block shows up in a comparison. With seed 21, the block at 3 MiB uses 24.
    f << RandomBytes(n, seed + static_cast<unsigned>(done >> 20));
    done += n;
  }
}

// Compares block by block, so two 64 MiB files cost two 1 MiB buffers. Files of different length
// differ in gcount at the block where the shorter one ends, even when that read returns 0 bytes.
bool SameFiles(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin()))
      return false;
  }
  // A stream that failed to open has its fail bit set but not eof, so a missing file makes the
  // result false, even when both are missing.
  return fa.eof() && fb.eof();
}

// The process's peak resident size in KiB (VmHWM).
int64_t PeakRssKiB() {
  std::ifstream f("/proc/self/status");
  // The line looks like "VmHWM:   12345 kB". Dropping its first 6 characters leaves the number,
  // and stoll skips the leading blanks and stops before the unit. Without such a line the result
  // is -1.
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  return -1;
}

// AddressSanitizer holds freed memory in quarantine, so resident size says nothing under it; the
// transfers are still checked there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentSizeMeaningful = false;
#else
// Gates the growth checks alone; uploads, downloads and content comparisons run in either build.
constexpr bool kResidentSizeMeaningful = true;
#endif

// Lowers the peak resident size to the present size, so PeakRssKiB then shows what the code
// run after it needed, whatever earlier tests of this process used.
bool ResetPeakRss() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  // The write must reach the kernel before the stream state is read, otherwise a refused write
  // would still be reported as success.
  f.flush();
  return static_cast<bool>(f);
}

// Sorting makes the expectations independent of the order in which the server lists entries, and
// the trailing slash tells a folder "sub/" from a file "sub".
std::vector<std::string> Names(const std::vector<jsapi::DirListItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Name + (i.Type == "DIR" ? "/" : ""));
  std::sort(out.begin(), out.end());
  return out;
}

using Names_t = std::vector<std::string>;

// One way of talking to the server. The tls value sets up the server and the scheme sets up the
// client, so the two must describe the same mode; name becomes the test's suffix.
struct Mode {
  const char* name;
  VsftpdServer::Tls tls;
  const char* scheme;
};

// Each test gets its own server, local folder, log and client, so nothing a test stores or sets
// carries over to the next. Tests call Connect themselves, which lets them change options or the
// certificate environment first.
class FtpsServerTest : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override { StartServer(0); }
  // A new server (and a new client for it); max_rate bounds its transfers in bytes a second.
  void StartServer(int64_t max_rate) {
    // StartServer may run a second time within a test, so the old client says goodbye while its
    // server still exists; only then is that server destroyed.
    if (client_) client_->Close();
    server_.reset();
    auto s = VsftpdServer::Start(GetParam().tls, max_rate);
    // A fatal assertion leaves this function alone, but when it fires during SetUp googletest
    // skips the test body.
    ASSERT_TRUE(s) << s.error().message();  // a missing vsftpd fails the test
    server_ = std::move(*s);
    local_ = fs::path(server_->dir()) / "local";
    fs::create_directories(local_);
    log_ = std::make_shared<RecordingLogger>();
    // The options are a fresh copy of the defaults. Anything a test sets on client_->Options is
    // therefore lost when StartServer runs again, and must be set after it.
    client_ = NewFtpsClient(std::make_shared<ClientOptions>(DefaultClientOptions()));
    client_->SetMeta(log_);
    // The server's certificate is trusted the way a system's trust store would trust it.
    ::setenv("SSL_CERT_FILE", server_->ca_file().c_str(), 1);
    client_->Configure(std::string(GetParam().scheme) + "://anonymous:pw@" + server_->address());
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when no client may have been made yet.
    if (client_) client_->Close();
    ::unsetenv("SSL_CERT_FILE");
  }
  // Maps a name below the server's /pub to its place on disk: "tree/sub/d.csv" is what the client
  // calls /pub/tree/sub/d.csv. Checks made through it see the stored bytes without relying on the
  // client under test.
  fs::path Remote(const std::string& rel) const { return fs::path(server_->files()) / rel; }
  // Places a file on the server directly, without the client, so a test can start from known
  // remote content.
  void Put(const std::string& rel, const std::string& data) { ASSERT_TRUE(server_->Put(rel, data)); }
  void KillServerMidStore(bool encrypted);

  std::unique_ptr<VsftpdServer> server_;
  fs::path local_;
  // Shared with the client, which writes to it while the tests search it; Clear between steps
  // keeps an earlier message from satisfying a later check.
  std::shared_ptr<RecordingLogger> log_;
  std::shared_ptr<FtpsClient> client_;
};

// Walks one session through the whole set of operations in order; later steps rely on the tree
// built by earlier ones, so steps cannot be moved freely.
TEST_P(FtpsServerTest, UploadsListsAndDownloadsWithGlobsAndRecursion) {
  ASSERT_TRUE(client_->Connect()) << log_->Text();
  WriteWholeFile(local_ / "up/a.csv", "alpha");
  WriteWholeFile(local_ / "up/b.csv", "bravo");
  WriteWholeFile(local_ / "up/c.txt", "charlie");
  WriteWholeFile(local_ / "up/sub/d.csv", RandomBytes(3 << 20, 7));  // several data reads and writes
  ASSERT_TRUE(client_->MakeDir("/pub/in")) << log_->Text();
  // The glob picks a.csv and b.csv; c.txt and the folder sub stay behind, as the listing below
  // confirms.
  EXPECT_TRUE(client_->Upload((local_ / "up/*.csv").string(), "/pub/in")) << log_->Text();
  EXPECT_EQ(Names(client_->ListDir("/pub/in", LIST_ALL)), (Names_t{"a.csv", "b.csv"}));
  EXPECT_TRUE(client_->UploadWithPathR((local_ / "up").string(), "/pub/tree", 1) == false)
      << "the remote folders do not exist, so every store fails";
  // An upload does not create remote folders, so both levels have to exist before the same call
  // can succeed.
  ASSERT_TRUE(client_->MakeDir("/pub/tree"));
  ASSERT_TRUE(client_->MakeDir("/pub/tree/sub"));
  log_->Clear();
  // With 1 as the last argument, up/sub/d.csv lands at /pub/tree/sub/d.csv: the path below up is
  // kept and up itself is not.
  EXPECT_TRUE(client_->UploadWithPathR((local_ / "up").string(), "/pub/tree", 1)) << log_->Text();
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two 3 MiB strings into the test
  // output.
  EXPECT_TRUE(ReadWholeFile(Remote("tree/sub/d.csv")) == ReadWholeFile(local_ / "up/sub/d.csv"));

  EXPECT_EQ(Names(client_->ListDir("/pub/tree", LIST_DIRS)), (Names_t{"sub/"}));
  EXPECT_EQ(Names(client_->ListDir("/pub/tree", LIST_FILES)), (Names_t{"a.csv", "b.csv", "c.txt"}));
  EXPECT_EQ(Names(client_->ListFiles("/pub/tree", "*.csv")), (Names_t{"a.csv", "b.csv"}));
  // An empty pattern matches nothing; it does not stand for every file.
  EXPECT_TRUE(client_->ListFiles("/pub/tree", "").empty());
  EXPECT_EQ(Names(client_->ListDirR("/pub/tree", LIST_ALL)),
            (Names_t{"a.csv", "b.csv", "c.txt", "sub/", "sub/d.csv"}));
  // The pattern is tried against the file's own name, not its relative path: "sub/d.csv" matches
  // "d*" although it starts with "s".
  EXPECT_EQ(Names(client_->ListFilesR("/pub/tree", "d*")), (Names_t{"sub/d.csv"}));
  auto st = client_->Stat("/pub/tree/c.txt");
  ASSERT_TRUE(st);
  // "charlie" is 7 bytes long.
  EXPECT_EQ(st->Size, 7);
  EXPECT_EQ(st->Type, "FILE");
  EXPECT_FALSE(client_->Stat("/pub/tree/missing"));
  // The root gives no entry, just like a missing name, although it exists.
  EXPECT_FALSE(client_->Stat("/"));

  const fs::path flat = local_ / "flat", with_path = local_ / "with";
  // DownloadR drops the remote folders, so sub/d.csv arrives as flat/d.csv, while
  // DownloadWithPathR below keeps sub. In both, the glob also applies inside subfolders.
  EXPECT_TRUE(client_->DownloadR("/pub/tree/*.csv", flat.string())) << log_->Text();
  EXPECT_EQ(ReadWholeFile(flat / "a.csv"), "alpha");
  EXPECT_TRUE(ReadWholeFile(flat / "d.csv") == ReadWholeFile(local_ / "up/sub/d.csv"));
  EXPECT_FALSE(fs::exists(flat / "c.txt"));
  EXPECT_TRUE(client_->DownloadWithPathR("/pub/tree/*.csv", with_path.string(), 0));
  EXPECT_TRUE(ReadWholeFile(with_path / "sub/d.csv") == ReadWholeFile(local_ / "up/sub/d.csv"));
  // A glob that matches nothing counts as success and does not even create the local target
  // folder.
  EXPECT_TRUE(client_->Download("/pub/tree/none*", (local_ / "none").string()));
  EXPECT_FALSE(fs::exists(local_ / "none"));

  EXPECT_TRUE(client_->Rename("/pub/tree/c.txt", "/pub/tree/c2.txt"));
  EXPECT_TRUE(client_->Delete("/pub/tree/c2.txt"));
  // The second delete must fail with the server's 550 and be logged, which shows that replies are
  // checked and not assumed.
  EXPECT_FALSE(client_->Delete("/pub/tree/c2.txt"));
  EXPECT_TRUE(log_->Has("ERROR FtpsClient.Delete delete /pub/tree/c2.txt: 550"));
  EXPECT_TRUE(client_->DelTree("/pub/tree"));
  EXPECT_FALSE(fs::exists(Remote("tree")));
  EXPECT_TRUE(client_->Close());
  EXPECT_FALSE(client_->Connected());
  // After Close a listing comes back empty with an error in the log, so a caller cannot tell it
  // from an empty folder by the result alone.
  EXPECT_TRUE(client_->ListDir("/pub", LIST_ALL).empty());
  EXPECT_TRUE(log_->Has("ERROR FtpsClient.ListDir not connected"));
}

// Options are changed on a connected client and take effect with the next transfer. The local
// r.txt is rewritten between steps to give each policy the sizes it needs.
TEST_P(FtpsServerTest, OverwritePoliciesAndTemporaryNames) {
  ASSERT_TRUE(client_->Connect()) << log_->Text();
  Put("r.txt", "server");
  WriteWholeFile(local_ / "r.txt", "local!");
  // Downloads: the existing local file is kept under NeverOverwrite, replaced when sizes differ.
  client_->Options->DownloadPolicy = NeverOverwrite;
  EXPECT_TRUE(client_->Download("/pub/r.txt", local_.string()));
  EXPECT_EQ(ReadWholeFile(local_ / "r.txt"), "local!");
  EXPECT_TRUE(log_->Has("DEBUG FtpsClient.doActualDownload skip (overwrite policy): "));
  // "server" and "local!" are both 6 bytes, so the policy keeps the local file though the content
  // differs. The 12 bytes of "longer local" below make the sizes differ and the download goes
  // ahead.
  client_->Options->DownloadPolicy = OverwriteIfDiffSize;
  EXPECT_TRUE(client_->Download("/pub/r.txt", local_.string()));
  EXPECT_EQ(ReadWholeFile(local_ / "r.txt"), "local!") << "same size: kept";
  WriteWholeFile(local_ / "r.txt", "longer local");
  client_->Options->DownloadWithTempName = true;
  EXPECT_TRUE(client_->Download("/pub/r.txt", local_.string()));
  EXPECT_EQ(ReadWholeFile(local_ / "r.txt"), "server");
  // The data arrived under the temporary name, which must be gone once the file has its final one.
  EXPECT_FALSE(fs::exists(local_ / "r.txt.tempfile"));

  // Uploads: NeverOverwrite keeps the server's file, AlwaysOverwrite replaces it through a
  // temporary name, and versioned uploads keep the replaced file in .ver.
  WriteWholeFile(local_ / "r.txt", "new content");
  client_->Options->UploadPolicy = NeverOverwrite;
  EXPECT_TRUE(client_->Upload((local_ / "r.txt").string(), "/pub"));
  EXPECT_EQ(ReadWholeFile(Remote("r.txt")), "server");
  client_->Options->UploadPolicy = AlwaysOverwrite;
  client_->Options->UploadWithTempName = true;
  client_->Options->VersionedUpload = true;
  EXPECT_TRUE(client_->Upload((local_ / "r.txt").string(), "/pub")) << log_->Text();
  EXPECT_EQ(ReadWholeFile(Remote("r.txt")), "new content");
  EXPECT_FALSE(fs::exists(Remote("r.txt.tempfile")));
  // Exactly one version is expected: the upload skipped by NeverOverwrite replaced nothing and so
  // must not have left a backup.
  std::vector<std::string> versions;
  for (const auto& e : fs::directory_iterator(Remote(".ver"))) versions.push_back(ReadWholeFile(e.path()));
  EXPECT_EQ(versions, (Names_t{"server"}));

  // A failed store reports the failure and leaves nothing under either name.
  log_->Clear();
  EXPECT_FALSE(client_->Upload((local_ / "r.txt").string(), "/pub/missing-folder"));
  // The temporary name appears in the message because that is the name the store was sent for;
  // with UploadWithTempName off, the later check expects the plain name.
  EXPECT_TRUE(log_->Has("ERROR FtpsClient.doActualUpload Stor /pub/missing-folder/r.txt.tempfile: 553"))
      << log_->Text();
  EXPECT_FALSE(fs::exists(Remote("missing-folder")));

  // Without temporary names the file still goes through a hidden name: the target is replaced
  // whole and nothing is left beside it.
  client_->Options->UploadWithTempName = false;
  client_->Options->VersionedUpload = false;
  log_->Clear();
  EXPECT_FALSE(client_->Upload((local_ / "r.txt").string(), "/pub/missing-folder"));
  EXPECT_TRUE(log_->Has("ERROR FtpsClient.doActualUpload Stor /pub/missing-folder/r.txt: 553"))
      << log_->Text();
  WriteWholeFile(local_ / "r.txt", "final content");
  EXPECT_TRUE(client_->Upload((local_ / "r.txt").string(), "/pub")) << log_->Text();
  EXPECT_EQ(ReadWholeFile(Remote("r.txt")), "final content");
  // The walk is recursive so that it covers .ver as well as the top folder.
  for (const auto& e : fs::recursive_directory_iterator(Remote(""))) {
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
    EXPECT_EQ(e.path().string().find(".tempfile"), std::string::npos) << e.path();
  }
}

// A versioned transfer whose backup cannot be made (here ".ver" is a file, so nothing can move
// into it) fails and leaves the target as it was, instead of replacing the only copy of the old
// version; a new file, which has nothing to back up, still goes up.
TEST_P(FtpsServerTest, VersionedTransfersKeepTheTargetWhenItsBackupFails) {
  ASSERT_TRUE(client_->Connect()) << log_->Text();
  Put("r.txt", "server");
  Put(".ver", "a file where the version folder goes");
  WriteWholeFile(local_ / "r.txt", "new content");
  WriteWholeFile(local_ / "n.txt", "new file");
  client_->Options->UploadPolicy = AlwaysOverwrite;
  client_->Options->VersionedUpload = true;
  // The backup has to happen before the target is touched on both upload paths, direct and through
  // a temporary name.
  for (bool temp_name : {false, true}) {
    SCOPED_TRACE(temp_name);
    client_->Options->UploadWithTempName = temp_name;
    log_->Clear();
    EXPECT_FALSE(client_->Upload((local_ / "r.txt").string(), "/pub"));
    // The expected text ends at the first digit of the reply code, so the check accepts 5xx codes
    // and does not depend on which one the server picks.
    EXPECT_TRUE(log_->Has("ERROR FtpsClient.doActualUpload version backup /pub/r.txt: 5")) << log_->Text();
    EXPECT_EQ(ReadWholeFile(Remote("r.txt")), "server");
    EXPECT_EQ(ReadWholeFile(Remote(".ver")), "a file where the version folder goes");
  }
  EXPECT_TRUE(client_->Upload((local_ / "n.txt").string(), "/pub")) << log_->Text();
  EXPECT_EQ(ReadWholeFile(Remote("n.txt")), "new file");
  // The same for a versioned download whose local backup cannot be made.
  WriteWholeFile(local_ / ".ver", "a file where the version folder goes");
  WriteWholeFile(local_ / "n.txt", "local edit");
  client_->Options->DownloadPolicy = AlwaysOverwrite;
  client_->Options->VersionedDownload = true;
  log_->Clear();
  EXPECT_FALSE(client_->Download("/pub/n.txt", local_.string()));
  EXPECT_TRUE(
      log_->Has("ERROR FtpsClient.doActualDownload version backup " + (local_ / "n.txt").string() + ": "))
      << log_->Text();
  EXPECT_EQ(ReadWholeFile(local_ / "n.txt"), "local edit");
  // The complete listing shows that neither failed upload left a partial or temporary file on the
  // server.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Remote(""))) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (Names_t{".ver", "n.txt", "r.txt"}));
}

// The server is killed once a store is under way (a hidden file beside the target grows): the
// failure is reported as the store's and the target keeps its old content.
void FtpsServerTest::KillServerMidStore(bool encrypted) {
  // A slow server, so the store cannot end before the killer sees it under way.
  StartServer(4 << 20);
  // These must follow StartServer, which made a new client with default options.
  if (encrypted) {
    client_->Options->OTFE = true;
    client_->Options->OTFEKey = "correct horse";
  }
  // A fatal assertion has to come before the killer thread starts: returning while a std::thread
  // is still joinable would terminate the process.
  ASSERT_TRUE(client_->Connect()) << log_->Text();
  Put("up.bin", "previous remote content");
  // 64 MiB at 4 MiB a second needs about 16 seconds, while the killer acts soon after the first
  // mebibyte has arrived, so the kill lands well inside the store.
  WriteWholeFile(local_ / "up.bin", RandomBytes(64 << 20, 5));
  client_->Options->UploadPolicy = AlwaysOverwrite;
  std::thread killer([this] {
    // The deadline lets join return even if no hidden file appears; the upload would then succeed
    // and fail the expectation below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // The error code keeps a folder that cannot be opened from throwing, since an exception
      // leaving the thread would end the process.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(Remote(""), ec))
        if (e.path().filename().string().starts_with(".up.bin.") && e.file_size(ec) > (1 << 20)) {
          server_->Stop();
          return;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  EXPECT_FALSE(client_->Upload((local_ / "up.bin").string(), "/pub"));
  killer.join();
  EXPECT_TRUE(log_->Has("ERROR FtpsClient.doActualUpload Stor /pub/up.bin: ")) << log_->Text();
  // Stopping the server leaves its files on disk, so the target can still be read directly.
  EXPECT_EQ(ReadWholeFile(Remote("up.bin")), "previous remote content");
}

TEST_P(FtpsServerTest, ServerKilledMidStoreLeavesTheTargetAsItWas) { KillServerMidStore(false); }

TEST_P(FtpsServerTest, ServerKilledMidEncryptedStoreLeavesTheTargetAsItWas) { KillServerMidStore(true); }

// A file larger than every buffer goes up encrypted and comes back decrypted while the process
// grows by a fraction of its size: neither direction holds the file, plain or encrypted.
TEST_P(FtpsServerTest, OnTheFlyEncryptionStreamsFilesLargerThanMemoryBuffers) {
  ASSERT_TRUE(client_->Connect()) << log_->Text();
  constexpr size_t kSize = 64 << 20;
  // 16 MiB in KiB, a quarter of the file: holding the whole file in memory, plain or encrypted,
  // would exceed it.
  constexpr int64_t kAllowedGrowthKiB = 16 << 10;
  WriteLargeFile(local_ / "big.bin", kSize, 21);
  // Both rounds use the same names, so the second must replace what the first left; otherwise it
  // would check the other algorithm's output.
  client_->Options->UploadPolicy = AlwaysOverwrite;
  client_->Options->DownloadPolicy = AlwaysOverwrite;
  client_->Options->OTFE = true;
  client_->Options->OTFEKey = "correct horse";
  for (int64_t algo : {OTFEAlgoAES256GCM, OTFEAlgoOpenPGP}) {
    SCOPED_TRACE(algo);
    client_->Options->OTFEAlgorithm = algo;
    log_->Clear();
    // Reset, read the baseline, then transfer: in another order the peak would include memory used
    // by earlier work and hide or inflate the growth.
    ASSERT_TRUE(ResetPeakRss());
    int64_t before = PeakRssKiB();
    ASSERT_TRUE(client_->Upload((local_ / "big.bin").string(), "/pub")) << log_->Text();
    if (kResidentSizeMeaningful) {
      EXPECT_LT(PeakRssKiB() - before, kAllowedGrowthKiB) << "upload";
    }
    if (algo == OTFEAlgoAES256GCM) {
      // GCM does not pad, so the stored size is exactly the plain size plus salt, nonce and tag.
      // The OpenPGP round makes no such claim about its size.
      EXPECT_EQ(fs::file_size(Remote("big.bin")), kSize + otfe::kSaltSize + otfe::kNonceSize + otfe::kTagSize);
    }
    // Guards against a round trip that passes because nothing was encrypted at all.
    EXPECT_FALSE(SameFiles(Remote("big.bin"), local_ / "big.bin"));

    ASSERT_TRUE(ResetPeakRss());
    before = PeakRssKiB();
    ASSERT_TRUE(client_->Download("/pub/big.bin", (local_ / "back").string())) << log_->Text();
    if (kResidentSizeMeaningful) {
      EXPECT_LT(PeakRssKiB() - before, kAllowedGrowthKiB) << "download";
    }
    EXPECT_TRUE(SameFiles(local_ / "back/big.bin", local_ / "big.bin"));

    // What the server holds opens with the pass phrase alone.
    auto in = LocalFile::Open(Remote("big.bin").string(), O_RDONLY, 0);
    // O_TRUNC clears the first round's output, so the second comparison sees only what this round
    // decrypted.
    auto out = LocalFile::Open((local_ / "opened.bin").string(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_TRUE(in && out);
    EXPECT_TRUE(otfe::Decrypt(algo, "correct horse", **in, **out));
    // Both files are closed before the comparison reads the output by name, and a failed close
    // fails the test.
    ASSERT_TRUE((*in)->Close() && (*out)->Close());
    EXPECT_TRUE(SameFiles(local_ / "opened.bin", local_ / "big.bin"));
  }
  for (const auto& e : fs::directory_iterator(Remote("")))
    EXPECT_EQ(e.path().filename(), "big.bin") << "nothing left beside the target";
}

// A line break inside a name would end the FTP command early and make the server read the rest as
// another command. CRLF, a lone LF and a lone CR are each tried, the last in the target name of a
// rename.
TEST_P(FtpsServerTest, NamesWithLineBreaksAreRefused) {
  ASSERT_TRUE(client_->Connect()) << log_->Text();
  Put("keep.txt", "k");
  Put("a", "a");
  EXPECT_FALSE(client_->Delete("/pub/a\r\nDELE /pub/keep.txt"));
  EXPECT_FALSE(client_->MakeDir("/pub/x\nMKD /pub/y"));
  EXPECT_FALSE(client_->Rename("/pub/a", "/pub/b\rDELE /pub/keep.txt"));
  EXPECT_TRUE(log_->Has("refusing a command holding CR or LF")) << log_->Text();
  // The files on disk show that neither the smuggled command nor the first half of the refused one
  // was carried out.
  EXPECT_TRUE(fs::exists(Remote("keep.txt")));
  EXPECT_TRUE(fs::exists(Remote("a")));
  EXPECT_FALSE(fs::exists(Remote("x")));
  // The session is still in step afterwards.
  EXPECT_EQ(Names(client_->ListDir("/pub", LIST_ALL)), (Names_t{"a", "keep.txt"}));
  EXPECT_TRUE(client_->SetMode("A"));
  // Here the refusal comes from the server, whose 500 reply is logged; the client passes the
  // unknown type on.
  EXPECT_FALSE(client_->SetMode("Q"));
  EXPECT_TRUE(log_->Has("ERROR FtpsClient.SetMode TYPE Q: 500"));
}

// A fixture name of its own lets these tests be instantiated for the TLS modes alone, since plain
// FTP has no certificate to check.
class FtpsTlsTest : public FtpsServerTest {};

TEST_P(FtpsTlsTest, CertificatesAreCheckedUnlessTheScriptOptsOut) {
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(client_->Connect());
  EXPECT_TRUE(log_->Has("ERROR FtpsClient.Connect dial " + server_->address() + ": TLS handshake"))
      << log_->Text();
  // The same client connects after its failed attempt, so a failed handshake must leave it
  // reusable. Skipping the check is still logged as a warning.
  client_->InsecureSkipVerify = true;
  EXPECT_TRUE(client_->Connect()) << log_->Text();
  EXPECT_TRUE(log_->Has("WARN FtpsClient.Connect certificate of"));
  // The download needs a data connection besides the control connection, so it shows that the
  // opt-out covers both.
  Put("f.bin", RandomBytes(1 << 20, 3));
  EXPECT_TRUE(client_->Download("/pub/f.bin", local_.string()));
  EXPECT_TRUE(ReadWholeFile(local_ / "f.bin") == ReadWholeFile(Remote("f.bin")));
}

// The last argument names each instance after its mode, giving names such as
// Modes/FtpsServerTest.NamesWithLineBreaksAreRefused/Plain instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Modes, FtpsServerTest,
                         ::testing::Values(Mode{"Plain", VsftpdServer::Tls::kNone, "ftp"},
                                           Mode{"ExplicitTLS", VsftpdServer::Tls::kExplicit, "ftpes"},
                                           Mode{"ImplicitTLS", VsftpdServer::Tls::kImplicit, "ftps"}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Modes, FtpsTlsTest,
                         ::testing::Values(Mode{"ExplicitTLS", VsftpdServer::Tls::kExplicit, "ftpes"},
                                           Mode{"ImplicitTLS", VsftpdServer::Tls::kImplicit, "ftps"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FtpsClient, ConfigureReadsSchemeHostUserAndInsecure) {
  // start_mode is set before Configure to show which schemes overwrite it: ftp resets a mode of 2
  // to none, while the unknown scheme sftp leaves the mode alone. A missing port becomes 990 for
  // ftps and 21 for ftpes and ftp, and IPv6 brackets are kept.
  struct Case {
    std::string url;
    int64_t start_mode;
    std::string host;
    int64_t mode;
  } cases[] = {
      {"ftps://server1", 0, "server1:990", TLS_MODE_IMPLICIT},
      {"ftpes://server1", 0, "server1:21", TLS_MODE_EXPLICIT},
      {"ftp://[::1]", 2, "[::1]:21", TLS_MODE_NONE},
      {"sftp://other:2121", TLS_MODE_EXPLICIT, "other:2121", TLS_MODE_EXPLICIT},
  };
  for (const auto& c : cases) {
    FtpsClient f(std::make_shared<ClientOptions>(DefaultClientOptions()));
    f.TLSMode = c.start_mode;
    f.Configure(c.url);
    EXPECT_EQ(f.Host, c.host) << c.url;
    EXPECT_EQ(f.TLSMode, c.mode) << c.url;
  }
  FtpsClient f(std::make_shared<ClientOptions>(DefaultClientOptions()));
  f.Options->DownloadPolicy = AlwaysOverwrite;
  // User and password are percent-decoded after splitting, so %40 and %3A can stand for "@" and
  // ":". The insecure flag is case-sensitive: "TRUE" does not switch it on.
  f.Configure("ftp://u%40x:p%3Aw@h:21/?insecure=TRUE", R"({"upload_policy": 3})");
  EXPECT_EQ(f.User, "u@x");
  EXPECT_EQ(f.Pass, "p:w");
  EXPECT_FALSE(f.InsecureSkipVerify);
  // The JSON argument replaces the options instead of merging into them: the DownloadPolicy set
  // above is gone although the JSON does not mention it.
  EXPECT_EQ(f.Options->DownloadPolicy, 0);
  EXPECT_EQ(f.Options->UploadPolicy, 3);
  f.Configure("ftp://h:21/?insecure=true");
  EXPECT_TRUE(f.InsecureSkipVerify);
  // A URL that cannot be parsed leaves the earlier settings in place.
  f.Configure("::not a url::");
  EXPECT_EQ(f.Host, "h:21");
}

// One client meets the checks in turn: empty host, missing port, unknown TLS mode. Each step
// repairs the previous complaint to reach the next.
TEST(FtpsClient, ConnectRefusesBadSettingsWithoutTouchingTheNetwork) {
  auto log = std::make_shared<RecordingLogger>();
  FtpsClient f(std::make_shared<ClientOptions>(DefaultClientOptions()));
  f.SetMeta(log);
  EXPECT_FALSE(f.Connect());
  EXPECT_TRUE(log->Has("ERROR FtpsClient.Connect Host is empty"));
  f.Host = "127.0.0.1";
  EXPECT_FALSE(f.Connect());
  EXPECT_TRUE(log->Has("ERROR FtpsClient.Connect dial 127.0.0.1: missing port in address"));
  f.Host = "127.0.0.1:1";
  // The message must name the mode and not a failed connection to port 1, which shows that the
  // mode is checked before dialing.
  f.TLSMode = 3;
  EXPECT_FALSE(f.Connect());
  EXPECT_TRUE(log->Has("ERROR FtpsClient.Connect dial 127.0.0.1:1: unknown TLS mode 3"));
  // Closing a client that has never connected succeeds.
  EXPECT_TRUE(f.Close());
}

}  // namespace
}  // namespace skrivo::clients::ftps
