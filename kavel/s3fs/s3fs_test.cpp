// Settings of the S3 back-end, and the back-end against a real S3 server (s3rver on loopback):
// the shared conformance table, then what is S3's own.
#include "kavel/s3fs/s3fs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/testing/object_stores.h"
#include "base/testing/temp_dir.h"
#include "kavel/kavel/conformance_test.h"
#include "kavel/localfs/local_fs.h"
#include "kavel/objstore/object_fs.h"
#include "kavel/objstore/server_test_util.h"
#include "kavel/objstore/settings.h"
#include "kavel/s3fs/s3_store.h"

namespace kavel::s3fs {
namespace {

using base::testing::ObjectStoreKind;
using base::testing::ObjectStoreServer;
using kavel::testing::FsConformance;

PermissionCheckerPtr All() {
  return objstore::testing::AllowAll();
}

// Puts the checker in front of the test's own options, so a failure here comes from the bucket,
// and a test could still override the checker.
base::Result<S3Settings> Build(std::vector<Option> opts) {
  opts.insert(opts.begin(), s3fs::WithPermissionChecker(All()));
  return BuildSettings(opts);
}

TEST(S3Settings, PayloadsDecodeOrFail) {
  // "Access_Key" has to match access_key without regard to case, and the unknown key "other" has
  // to be ignored rather than refused.
  auto p = ValidS3PayloadFromString(
      R"({"Access_Key":"ak","access_secret":"sk","region":"eu-west-1","insecure":true,"upload_concurrency":8,"other":1})");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->access_key, "ak");
  EXPECT_EQ(p->region, "eu-west-1");
  EXPECT_TRUE(p->insecure);
  EXPECT_EQ(p->upload_concurrency, 8);
  // Text of blanks alone counts as empty and gets the defaults.
  auto empty = ValidS3PayloadFromString("  ");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->region, "us-east-1");
  EXPECT_EQ(empty->upload_concurrency, 3);
  // A payload that does not decode is refused rather than read as "use the ambient credentials".
  for (const char* bad : {"{", "[]", R"({"upload_concurrency":1.5})", R"({"insecure":"yes"})", "undefined"})
    EXPECT_FALSE(ValidS3PayloadFromString(bad).has_value()) << bad;
}

TEST(S3Settings, TargetsAndOptions) {
  struct Row {
    std::string target;
    std::string bucket, endpoint, bucket_path, region;
    bool legacy;
    int upload;
  };
  // The third row has an upper-case scheme and a path that cleans to "/c"; in the fourth, "/.."
  // cleans to the bucket root and "True" does not count as "true"; in the last, a concurrency of
  // 20 is out of range and becomes 3.
  const Row rows[] = {
      {"s3://bkt@127.0.0.1:9000/data/", "bkt", "127.0.0.1:9000", "/data", "us-east-1", false, 3},
      {"s3://bkt", "bkt", "", "", "us-east-1", false, 3},
      {"S3://bkt/a/../c/?region=eu-central-1&uploadConcurrency=8", "bkt", "", "/c", "eu-central-1", false, 8},
      {"s3://bkt/..?legacyPathStyle=True&uploadConcurrency=x", "bkt", "", "", "us-east-1", false, 3},
      {"s3://bkt?legacyPathStyle=true&uploadConcurrency=20", "bkt", "", "", "us-east-1", true, 3},
  };
  for (const auto& r : rows) {
    // The 0 has become 3 by the time the target is applied. The row with "x" must leave that 3
    // standing, and the row with 8 must replace it.
    auto s = Build({WithUploadConcurrency(0), WithURL(r.target)});
    ASSERT_TRUE(s.has_value()) << r.target;
    EXPECT_EQ(s->bucket, r.bucket) << r.target;
    EXPECT_EQ(s->endpoint, r.endpoint) << r.target;
    EXPECT_EQ(s->bucket_path, r.bucket_path) << r.target;
    EXPECT_EQ(s->region, r.region) << r.target;
    EXPECT_EQ(s->legacy_path_style, r.legacy) << r.target;
    EXPECT_EQ(s->upload_concurrency, r.upload) << r.target;
  }
  // Calls BuildSettings directly, since Build would supply the checker whose absence is tested.
  EXPECT_TRUE(BuildSettings(std::vector<Option>{WithURL("s3://b")}).error().Is(ErrNilPermChecker));
  // A target of another scheme is skipped without an error of its own, so what surfaces is the
  // bucket it did not set.
  auto other_scheme = Build({WithURL("gs://b")});
  ASSERT_FALSE(other_scheme.has_value());
  EXPECT_EQ(other_scheme.error().message(), "bucket name cannot be empty");
  auto enc = Build({WithURL("s3://b"), WithEncryption("pass")});
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->sse_algo, "AES256");
  // SHA-256 gives 32 bytes whatever the length of the pass phrase. The hash is recomputed from the
  // decoded key, which fails if it was taken over the base64 text.
  EXPECT_EQ(base::Base64StdDecode(enc->sse_key)->size(), 32u);
  EXPECT_EQ(enc->sse_hash, base::Base64StdEncode(objstore::Md5Raw(*base::Base64StdDecode(enc->sse_key))));
  // The later, empty pass phrase undoes the earlier one.
  EXPECT_TRUE(Build({WithURL("s3://b"), WithEncryption("pass"), WithEncryption("")})->sse_key.empty());
  EXPECT_TRUE(TargetIsAmazon(""));
  EXPECT_TRUE(TargetIsAmazon("https://s3.eu-west-1.amazonaws.com"));
  EXPECT_FALSE(TargetIsAmazon("http://127.0.0.1:9000"));
  // The same host is not recognised without a scheme, because the test relies on the host of a
  // parsed URL.
  EXPECT_FALSE(TargetIsAmazon("s3.amazonaws.com"));
}

// ---- against s3rver ----

ObjectStoreServer* Server() {
  return objstore::testing::SharedServer(ObjectStoreKind::kS3);
}

// Uses the server without a null check, so callers make sure first that there is one. Path-style
// addressing keeps the bucket out of the host name, as a loopback address can have no subdomain
// for it. The target comes last and could override the options before it.
std::vector<Option> ServerOptions(const std::string& target) {
  ObjectStoreServer* s = Server();
  return {s3fs::WithPermissionChecker(All()), WithAccessKey(s->access_key()),
          WithAccessSecret(s->secret_key()),  WithEndpoint(s->endpoint()),
          WithLegacyPathStyle(true),          WithURL(target)};
}

VirtualFSPtr MakeS3(PermissionCheckerPtr checker = All(), const std::string& bucket = "conf") {
  if (!Server()) return nullptr;
  auto opts = ServerOptions(objstore::testing::FreshTarget("s3", bucket));
  // Comes after the allow-all checker of ServerOptions and so replaces it.
  opts.push_back(s3fs::WithPermissionChecker(std::move(checker)));
  return objstore::testing::Made(New(opts));
}

INSTANTIATE_TEST_SUITE_P(S3, FsConformance,
                         ::testing::Values(objstore::testing::ConformanceEntry(
                             "S3", [](PermissionCheckerPtr checker) { return MakeS3(std::move(checker)); })),
                         kavel::testing::FsFactoryName);

// The fixture of the tests against the server: each test makes its own file system through MakeS3.
// obj_ points into the object that fs_ owns and dangles once fs_ is reset.
class S3Server : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Server(), nullptr);
    fs_ = MakeS3();
    ASSERT_TRUE(fs_);
    obj_ = dynamic_cast<objstore::ObjectFS*>(fs_.get());
  }
  // A failed ASSERT leaves just this helper; the test itself goes on to its next line.
  void Put(const std::string& path, const std::string& data) {
    BytesReader r(data);
    ASSERT_TRUE(fs_->ImportFromReader(r, path).has_value());
  }
  // Returns the error as text in place of the data, so that a comparison with the expected content
  // also shows why the export failed.
  std::string Get(const std::string& path) {
    StringWriter w;
    auto st = fs_->ExportToWriter(path, w);
    return st ? w.str() : "<error: " + st.error().message() + ">";
  }
  base::ContextPtr ctx_ = base::Background();
  VirtualFSPtr fs_;
  objstore::ObjectFS* obj_ = nullptr;
};

TEST_F(S3Server, FolderMarkersAndImpliedDirectories) {
  auto& store = obj_->store();
  // The store works on whole object keys, while fs_ takes paths below its bucket path. This is the
  // key of the file system's root, to put in front of names given to the store.
  const std::string root = objstore::FileKeyOf(obj_->RemotePath("/"));
  ASSERT_TRUE(fs_->MkdirAll(ctx_, "/m/n").has_value());
  auto marker = store.Head(ctx_, root + "/m/n/");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->content_type, "application/x-directory");
  EXPECT_EQ(marker->size, 0);
  // Objects below a prefix without a marker make an implied directory.
  BytesReader body("x");
  int64_t n = 0;
  // Goes to the store directly, so that this object is the one thing written and no marker for
  // "implied" or "deep" comes with it.
  ASSERT_TRUE(store.Upload(ctx_, root + "/implied/deep/f", "", body, n).has_value());
  auto st = fs_->Stat(ctx_, "/implied/deep");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->IsDir());
  // The directory exists through the object below it, so it is not empty and cannot be removed.
  EXPECT_FALSE(fs_->Rmdir(ctx_, "/implied").has_value());
  // A file beside a marker of the same name: Stat reports the file.
  Put("/m/n2", "file");
  // Succeeds although the file exists: the marker's key ends in a slash, so "n2" and "n2/" are two
  // objects.
  ASSERT_TRUE(fs_->Mkdir(ctx_, "/m/n2").has_value());
  EXPECT_FALSE(fs_->Stat(ctx_, "/m/n2")->IsDir());
  EXPECT_TRUE(fs_->TreeSize(ctx_, "/m/n2").error().Is(ErrNotADirectory));
  auto r = fs_->ReadDir(ctx_, "/m");
  ASSERT_TRUE(r.has_value());
  // A multiset, so that an entry listed twice would show. The slash added to directories keeps the
  // file "n2" apart from the marker "n2/".
  std::multiset<std::string> names;
  for (const auto& e : (*r)->ListAll()) names.insert(e.Name() + (e.IsDir() ? "/" : ""));
  EXPECT_EQ(names, (std::multiset<std::string>{"n/", "n2", "n2/"}));
  EXPECT_TRUE(fs_->Remove(ctx_, "/").error().Is(ErrNotAFile));
  auto url = fs_->AbsPathInTargetFS("/x");
  // The same form that WithURL reads: bucket before the @, endpoint after it, then the path.
  EXPECT_EQ(*url, "s3://conf@" + Server()->endpoint() + "/" + root + "/x");
}

TEST_F(S3Server, ContentTypesAndKeysThatNeedEscaping) {
  Put("/docs/report.pdf", "%PDF");
  EXPECT_EQ(obj_->store().Head(ctx_, objstore::FileKeyOf(obj_->RemotePath("/docs/report.pdf")))->content_type,
            "application/pdf");
  // Space, percent sign, plus and non-ASCII letters all change when a key is encoded into a URL.
  // The old name has the percent sign and the new one the plus, so both the source and the target
  // of the rename are put to the test.
  Put("/odd/a b%c ä.txt", "odd");
  ASSERT_TRUE(fs_->Rename(ctx_, "/odd/a b%c ä.txt", "/odd/moved ü+.txt").has_value());
  EXPECT_EQ(Get("/odd/moved ü+.txt"), "odd");
  // Moving a directory below itself has to be refused before anything moves; the file is read
  // again to show that it stayed in place.
  EXPECT_TRUE(fs_->Rename(ctx_, "/odd", "/odd/inside").error().Is(objstore::ErrRenameIntoItself));
  EXPECT_EQ(Get("/odd/moved ü+.txt"), "odd");
}

TEST_F(S3Server, AnUploadKilledHalfWayLeavesTheOldObject) {
  // With the default part size of 8 MiB, 1000 bytes end inside the first part, while 20 MiB fill
  // two parts and half of a third before the reader fails.
  for (int64_t good : {int64_t(1000), int64_t(20) << 20}) {  // within the first part, and multipart
    Put("/keep.bin", "old content");
    objstore::testing::BrokenReader broken(good);
    EXPECT_FALSE(fs_->ImportFromReader(broken, "/keep.bin").has_value());
    EXPECT_EQ(Get("/keep.bin"), "old content") << good;
    // A writer dropped without Close stores nothing either.
    auto f = fs_->OpenFile(ctx_, "/keep.bin", OpenCopyTarget);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE(WriteAll(**f, std::string(size_t(good), 'z')).has_value());
    // Destroys the open file without Close. Only a Close may turn the written bytes into the
    // object, however many there were.
    f->reset();
    EXPECT_EQ(Get("/keep.bin"), "old content") << good;
  }
  // Multipart uploads that complete store every part in order.
  std::string big(21 << 20, '\0');
  // The period 251 does not divide the part size, so parts start differently: the byte at 8 MiB is
  // 8388608 % 251 = 188, not 0. Parts swapped or repeated would therefore show. The 21 MiB make
  // parts of 8, 8 and 5 MiB.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i % 251);
  Put("/big.bin", big);
  EXPECT_EQ(Get("/big.bin"), big);
}

TEST_F(S3Server, FilesOutlivingTheirFileSystemEndCleanly) {
  Put("/f", std::string(3 << 20, 'q'));
  auto reading = fs_->Open(ctx_, "/f", 0);
  ASSERT_TRUE(reading.has_value());
  auto writing = fs_->OpenFile(ctx_, "/g", OpenCopyTarget);
  ASSERT_TRUE(writing.has_value());
  ASSERT_TRUE(WriteAll(**writing, "partial").has_value());
  // From here on obj_ dangles too, and the test must not use it. Both open files have to cope with
  // the loss of the file system that made them.
  fs_.reset();  // the transfers are abandoned with it
  // The writer has to report that its data was not stored. The reader's Close below may end either
  // way; what counts is that it returns.
  EXPECT_FALSE((*writing)->Close().has_value());
  (void)(*reading)->Close();
}

TEST_F(S3Server, TheCallersDeadlineReachesListingsAndTransfers) {
  Put("/d/f", std::string(4 << 20, 'd'));
  auto [done, cancel_done] = base::Context::WithCancel(base::Background());
  // Cancelled before the calls, so these two results do not depend on timing.
  cancel_done();
  EXPECT_TRUE(fs_->ReadDir(done, "/d").error().Is(base::Canceled));
  EXPECT_TRUE(fs_->TreeSize(done, "/d").error().Is(base::Canceled));
  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  auto f = fs_->Open(ctx, "/d/f", 0);
  ASSERT_TRUE(f.has_value());
  cancel();
  // Here the cancellation races with the transfer, so two outcomes pass: an error, or all 4 MiB. A
  // shorter result without an error would be a silent truncation and fails.
  auto data = ReadAll(**f);  // ends early with the cancellation, or had it all already
  EXPECT_TRUE(!data.has_value() || data->size() == size_t(4 << 20));
  (void)(*f)->Close();
}

TEST_F(S3Server, CustomerKeysNeverReachTheLog) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The process id in the path keeps the objects of one run apart from those of another.
  auto opts = ServerOptions("s3://conf/sse" + std::to_string(::getpid()));
  opts.push_back(WithEncryption("secret pass"));
  opts.push_back(s3fs::WithLogCallback([&](scribbet::Severity, std::string_view, std::string_view op,
                                           std::string_view step, const base::Error& err, Time, int64_t,
                                           int64_t, std::span<const LogKV> kvs) {
    // Collects all the text a callback gets, the key-value pairs included, since a key could leak
    // through any of them. The lock is there because transfers may log from other threads.
    std::string l = std::string(op) + " " + std::string(step) + " " + err.message();
    for (const auto& kv : kvs) l += " " + kv.Key + "=" + LogValueText(kv.Value);
    std::lock_guard lock(mu);
    lines.push_back(l);
  }));
  auto fs = New(opts);
  ASSERT_TRUE(fs.has_value());
  BytesReader r("sealed");
  (void)(*fs)->ImportFromReader(r, "/x");
  // The results of the import, the export and the Stat are not checked; these calls are made for
  // the lines they log.
  StringWriter w;
  (void)(*fs)->ExportToWriter("/x", w);
  (void)(*fs)->Stat(ctx_, "/missing");
  // The key depends on the pass phrase alone, so separate settings with the same phrase give the
  // very text to search for.
  auto settings = Build({WithURL("s3://conf"), WithEncryption("secret pass")});
  // Without this the loop below would pass on an empty log.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.find(settings->sse_key), std::string::npos) << l;
    EXPECT_EQ(l.find("secret pass"), std::string::npos) << l;
  }
}

// A read that stops before the end, or at the last byte of a known length while the answer is
// still ending, closes its file: the download it stops has not failed, and says so only at
// debug level.
TEST_F(S3Server, AFileClosedBeforeItsDownloadEndedLogsNoError) {
  std::vector<std::string> errors;
  std::mutex mu;
  auto opts = ServerOptions("s3://conf/early" + std::to_string(::getpid()));
  opts.push_back(s3fs::WithLogCallback([&](scribbet::Severity sev, std::string_view, std::string_view op,
                                           std::string_view step, const base::Error& err, Time, int64_t,
                                           int64_t, std::span<const LogKV>) {
    // Keeps errors of "Open" alone; a message of lower severity about a stopped download is
    // allowed.
    if (sev < scribbet::SeverityError || op != "Open") return;
    std::lock_guard lock(mu);
    errors.push_back(std::string(op) + " " + std::string(step) + " " + err.message());
  }));
  auto fs = New(opts);
  ASSERT_TRUE(fs.has_value());
  const std::string big(8 << 20, 'b');
  BytesReader in(big);
  ASSERT_TRUE((*fs)->ImportFromReader(in, "/big").has_value());
  BytesReader small_in("a small file");
  ASSERT_TRUE((*fs)->ImportFromReader(small_in, "/small").has_value());
  // The two ways to end early: 10 bytes out of 8 MiB, and all 12 bytes of "a small file" without a
  // further read that would see the end.
  for (const auto& [path, length] : {std::pair<const char*, size_t>{"/big", 10}, {"/small", 12}}) {
    SCOPED_TRACE(path);
    auto file = (*fs)->Open(ctx_, path, 0);
    ASSERT_TRUE(file.has_value());
    std::string buf(length, '\0');
    // Read may return fewer bytes than asked for, so the loop goes on until the length is reached,
    // and no further.
    for (size_t got = 0; got < length;) {
      IOResult r = (*file)->Read({reinterpret_cast<uint8_t*>(buf.data()) + got, length - got});
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      got += r.n;
    }
    ASSERT_TRUE((*file)->Close());
  }
  // The callback may still run on another thread, so the list is read under the same lock. The
  // front() below is evaluated only if the expectation fails, when the list has an element.
  std::lock_guard lock(mu);
  EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(S3Server, LargeCopiesGoPartByPart) {
  auto* s3 = dynamic_cast<S3Store*>(&obj_->store());
  ASSERT_NE(s3, nullptr);
  // The rename is done by copying, and 12 MiB lie above this limit, so the copy has to take the
  // multipart way.
  s3->copy_limit = 5 << 20;  // the smallest part S3 takes
  std::string data(12 << 20, '\0');
  // 31 and 253 have no common factor, so the pattern repeats after 253 bytes and does not line up
  // with round sizes: the byte at 5 MiB is 56, not 0. A piece copied to the wrong place would
  // show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char((i * 31) % 253);
  Put("/src.bin", data);
  auto st = fs_->Rename(ctx_, "/src.bin", "/dst/copied.bin");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(Get("/dst/copied.bin"), data);
}

TEST_F(S3Server, ExportNeverTruncatesBeforeTheDownloadSucceeded) {
  base::testing::TempDir dir;
  const std::string local = dir / "kept.txt";
  FILE* f = std::fopen(local.c_str(), "w");
  std::fputs("precious", f);
  std::fclose(f);
  // The object does not exist, so the export fails before there is data. Opening the local file
  // for writing first would already have emptied it.
  EXPECT_TRUE(IsNotExist(fs_->ExportFile("/missing.txt", local).error()));
  char buf[32] = {};
  f = std::fopen(local.c_str(), "r");
  ASSERT_NE(f, nullptr);
  (void)!std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_STREQ(buf, "precious");
}

TEST_F(S3Server, PermissionsAreTestedOnBothSides) {
  // "/ro" may list, download and upload but neither overwrite nor delete; "/locked" may not even
  // upload. Each expected error below comes from one of these gaps.
  auto checker = NewPermChecker({{"/", AllPerms()},
                                 {"/ro", {PermListDir, PermDownload, PermUpload}},
                                 {"/locked", {PermListDir, PermDownload}}});
  auto opts = ServerOptions("s3://conf/perm" + std::to_string(::getpid()));
  opts.push_back(s3fs::WithPermissionChecker(checker));
  auto fs = New(opts);
  ASSERT_TRUE(fs.has_value());
  VirtualFS& v = **fs;
  ASSERT_TRUE(v.MkdirAll(ctx_, "/ro").has_value());
  ASSERT_TRUE(v.MkdirAll(ctx_, "/locked").has_value());
  BytesReader r("x");
  ASSERT_TRUE(v.ImportFromReader(r, "/ro/new").has_value());  // upload alone may create
  BytesReader r2("y");
  // The same path as before, but now the object exists, so the upload counts as an overwrite.
  EXPECT_TRUE(v.ImportFromReader(r2, "/ro/new").error().Is(ErrPermOverwrite));  // but not replace
  // A move needs the right to put the file where it goes as well as to take it where it leaves.
  BytesReader r3("z");
  ASSERT_TRUE(v.ImportFromReader(r3, "/free.txt").has_value());
  EXPECT_TRUE(v.Rename(ctx_, "/free.txt", "/locked/free.txt").error().Is(ErrPermUpload));
  // A move whose source cannot be removed reports it.
  base::testing::TempDir dir;
  auto local = localfs::New({kavel::WithRoot(dir.path()), kavel::WithPermissionChecker(All())});
  ASSERT_TRUE(local.has_value());
  // The target allows everything, so the one right missing is that to delete the source in "/ro".
  auto st = v.MoveToVFS("/ro/new", **local, "/moved");
  EXPECT_TRUE(st.error().Is(ErrPermDeleteFile));
}

// ---- whole downloads in parts ----

constexpr int64_t kPart = 1 << 20;

// The term i / 4093 shifts the sequence every 4093 bytes, so it does not simply repeat after 251.
// The second 1 MiB part starts with (192 + 5) % 251 = 197 and the first with 0, which makes a part
// at the wrong offset visible.
std::string Pattern(int64_t size) {
  std::string s(size_t(size), '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = char((i * 131 + i / 4093) % 251);
  return s;
}

// A file that cannot be opened reads as an empty string, so a comparison with expected content
// fails.
std::string ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A positioned sink in memory that notes which threads wrote to it and can act once on the
// first byte past the first part.
class MemoryAt : public WriterAt {
 public:
  std::function<void()> past_first_part;
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t offset) override {
    std::function<void()> act;
    {
      std::lock_guard lock(mu_);
      // Parts may arrive in any order, so the buffer grows to the farthest end seen; a gap holds
      // zeros until its own part is written.
      if (data_.size() < size_t(offset) + buf.size()) data_.resize(size_t(offset) + buf.size());
      std::copy(buf.begin(), buf.end(), data_.begin() + offset);
      threads_.insert(std::this_thread::get_id());
      // Swapping under the lock empties the member, so one thread alone gets the action even if
      // several parts write at once.
      if (offset >= kPart && past_first_part) std::swap(act, past_first_part);
    }
    // Runs after the lock is released: the action may send requests of its own, and other parts
    // can go on writing meanwhile.
    if (act) act();
    return {buf.size(), {}};
  }
  std::string data() {
    std::lock_guard lock(mu_);
    return data_;
  }
  size_t threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  std::mutex mu_;
  std::string data_;
  std::set<std::thread::id> threads_;
};

// Lowers the part size to 1 MiB, so that objects of a few MiB already come in parts.
class S3Parts : public S3Server {
 protected:
  void SetUp() override {
    S3Server::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // next line could go through a null obj_.
    if (HasFatalFailure()) return;
    s3_ = dynamic_cast<S3Store*>(&obj_->store());
    ASSERT_NE(s3_, nullptr);
    s3_->download_part_size = kPart;
  }
  std::string Key(const std::string& path) { return objstore::FileKeyOf(obj_->RemotePath(path)); }
  // The store of a second file system on the same bucket path, with its own concurrency.
  S3Store* StoreWith(int64_t download_concurrency) {
    // The concurrency is fixed when the store is built, so another one needs a second file system.
    // It has the same bucket path, so the keys from Key() name the same objects in both.
    auto opts = ServerOptions("s3://conf" + obj_->RemotePath(""));
    opts.push_back(WithDownloadConcurrency(download_concurrency));
    auto fs = New(opts);
    EXPECT_TRUE(fs.has_value());
    if (!fs) return nullptr;
    // Keeps the file system alive, since the returned store belongs to it.
    others_.push_back(*fs);
    auto* s3 = dynamic_cast<S3Store*>(&dynamic_cast<objstore::ObjectFS*>(fs->get())->store());
    // A new store starts with 8 MiB parts again, and the 8 MiB objects of the tests would fit into
    // one request.
    s3->download_part_size = kPart;
    return s3;
  }
  S3Store* s3_ = nullptr;
  std::vector<VirtualFSPtr> others_;
  base::testing::TempDir dir_;
};

// Every way out of the store gives the object byte for byte, at sizes around the part
// boundaries; a whole object larger than a part comes in parts fetched side by side, a read
// from an offset in one request.
TEST_F(S3Parts, WholeDownloadsArriveByteForByte) {
  auto local = localfs::New({kavel::WithRoot(dir_.path()), kavel::WithPermissionChecker(All())});
  ASSERT_TRUE(local.has_value());
  // The sizes cover empty, one byte, and one byte either side of a full part: kPart goes in one
  // request, kPart + 1 in two parts, the second of a single byte. The last size makes seven parts,
  // the final one of 123 bytes.
  for (int64_t size : {int64_t(0), int64_t(1), kPart - 1, kPart, kPart + 1, 6 * kPart + 123}) {
    SCOPED_TRACE(size);
    const std::string data = Pattern(size);
    Put("/p.bin", data);
    MemoryAt mem;
    int64_t n = 0;
    auto st = s3_->DownloadAt(ctx_, Key("/p.bin"), size, mem, n);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(n, size);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(mem.data() == data);
    EXPECT_EQ(mem.threads() > 1, size > kPart);  // each further part on a thread of its own
    EXPECT_TRUE(Get("/p.bin") == data);          // through the piped file
    ASSERT_TRUE(fs_->ExportFile("/p.bin", dir_ / "exported.bin").has_value());
    EXPECT_TRUE(ReadLocal(dir_ / "exported.bin") == data);
    ASSERT_TRUE(fs_->CopyToVFS("/p.bin", **local, "/copied.bin").has_value());
    EXPECT_TRUE(ReadLocal(dir_ / "copied.bin") == data);
    // Starts just past the middle. For sizes 0 and 1 this gives 1, which is not below the size, so
    // they are skipped; for kPart it gives 524289 and a tail of 524287 bytes.
    const int64_t from = size / 2 + 1;
    if (from < size) {
      auto f = fs_->Open(ctx_, "/p.bin", from);
      ASSERT_TRUE(f.has_value());
      auto tail = ReadAll(**f);
      (void)(*f)->Close();
      ASSERT_TRUE(tail.has_value());
      EXPECT_TRUE(*tail == data.substr(size_t(from)));
    }
  }
}

// One part that fails fails the whole download, and the parts still running stop with it.
TEST_F(S3Parts, AFailedPartFailsTheWholeDownload) {
  const std::string data = Pattern(8 * kPart);
  struct Row {
    const char* name;
    int64_t concurrency;
    std::function<void(const std::string& key, const base::CancelFunc& cancel)> act;
    std::function<bool(const base::Error&)> expected;
  };
  const Row rows[] = {
      // One part at a time, so that every later part is asked for after the removal.
      {"the object goes away after the first part", 1,
       [&](const std::string& key, const base::CancelFunc&) {
         // Runs inside WriteAt, while the second part is arriving. It uses its own context and the
         // fixture's store, so it does not depend on the download it disturbs.
         ASSERT_TRUE(s3_->Delete(base::Background(), key).has_value());
       },
       [](const base::Error& e) { return IsNotExist(e); }},
      {"the object is replaced after the first part", 1,
       [&](const std::string& key, const base::CancelFunc&) {
         const std::string other(data.size(), 'r');  // the same size: only its version tells
         BytesReader r(other);
         int64_t n = 0;
         ASSERT_TRUE(s3_->Upload(base::Background(), key, "", r, n).has_value());
       },
       [](const base::Error& e) {
         return e.message() == "s3: GetObject: the object changed while it was downloaded";
       }},
      {"the caller gives up", 4, [](const std::string&, const base::CancelFunc& cancel) { cancel(); },
       [](const base::Error& e) { return e.Is(base::Canceled); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    S3Store* store = StoreWith(row.concurrency);
    ASSERT_NE(store, nullptr);
    Put("/f.bin", data);
    auto [ctx, cancel] = base::Context::WithCancel(base::Background());
    MemoryAt mem;
    const std::string key = Key("/f.bin");
    // The action refers to the row and the key, which outlive the DownloadAt call that may run it;
    // cancel is held as a copy.
    mem.past_first_part = [&, cancel = cancel] { row.act(key, cancel); };
    int64_t n = 0;
    auto st = store->DownloadAt(ctx, key, int64_t(data.size()), mem, n);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(row.expected(st.error())) << st.error().message();
    // The count covers what arrived before the failure, so it has to stay below the full size.
    EXPECT_LT(n, int64_t(data.size()));
    // Ends the context in the rows that did not cancel it; in the last row this is a harmless
    // second call.
    cancel();
  }
}

// An export whose parts cannot all be written (here: past a file size limit) fails and leaves
// the local file that was there, and nothing else.
TEST_F(S3Parts, AFailedExportLeavesNoPartialFile) {
  const std::string data = Pattern(6 * kPart + 5);
  Put("/big.bin", data);
  const std::string target = dir_ / "kept.bin";
  std::ofstream(target) << "precious";
  struct sigaction ignore {
  }, old_action{};
  // Going past the file size limit raises SIGXFSZ, which by default kills the process. Ignored, it
  // lets the write fail with an error that the export can report.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &old_action), 0);
  rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Lowers just the soft limit to 3 MiB, half of what the export needs. The hard limit stays, so
  // the process may raise the soft one again.
  small.rlim_cur = rlim_t(3 * kPart);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = fs_->ExportFile("/big.bin", target);
  // The limit holds for the whole process, so it is restored before any result is checked, and
  // before the signal gets its old action back.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &old_action, nullptr), 0);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(ReadLocal(target), "precious");
  std::vector<std::string> names;
  // Lists the whole directory, so a temporary file left by the failed export would show up beside
  // "kept.bin".
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"kept.bin"});
  // With room again, the same export replaces the file whole.
  ASSERT_TRUE(fs_->ExportFile("/big.bin", target).has_value());
  EXPECT_TRUE(ReadLocal(target) == data);
}

}  // namespace
}  // namespace kavel::s3fs
