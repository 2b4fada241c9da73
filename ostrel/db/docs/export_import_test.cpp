/*
 * Exercises export and import against real databases in a temporary folder. A fixture fills a
 * source database, and the tests export it in plain or zipped form, import the file into a second
 * database and compare documents, indexes, counts and expiries. Others feed in bad targets,
 * damaged files and wrong passwords, then check both the error text and that nothing changed. The
 * zip test runs the external 7z program, which has to be installed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "ostrel/db/docs/archive_io.h"
#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/db/json_path.h"
#include "ostrel/db/set_options.h"
#include "ostrel/errors.h"
#include "scribbet/logger.h"

namespace ostrel::db::docs {
namespace {

using namespace std::chrono_literals;
using testing::Bg;
using testing::OpenDB;
using testing::TempDir;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller reads it.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every document of a collection as id -> (body, expiry, extended metadata).
std::map<std::string, std::string> Dump(DatabaseImpl& db, const std::string& coll) {
  // Equal maps mean equal documents, whatever order the scroll returns them in. A failed page ends
  // the loop just like the last page, so a caller that expects an empty map does not learn which
  // of the two happened.
  std::map<std::string, std::string> out;
  auto s = *(*db.Collection(coll))->Scroll(Bg());
  for (;;) {
    auto page = s->NextN(1000);
    if (!page || page->empty()) break;
    for (const auto& d : *page) {
      out[d->ID()] = d->JSON() + "|" + std::to_string(d->Metadata().Expiration) + "|" + d->ExtendedMetadata();
    }
  }
  return out;
}

// Fills "src" with two collections before each test: "users" with 51 documents and an index on
// city, and "users2" with one document and an index on x. The second name begins with the first,
// so that choosing a collection by mere prefix would show up.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = OpenDB(dir_.path(), "src");
    ASSERT_TRUE(src_);
    auto users = *src_->Collection("users");
    ASSERT_TRUE(users->EnsureIndices({IndexDescription{.Name = "byCity", .Field = "city"}}));
    for (int i = 0; i < 50; ++i) {
      // The number is 2^53 + 1, which a double cannot hold: a detour through floating point would
      // turn it into 9007199254740992 and make the dumps differ.
      ASSERT_TRUE(users->UpsertJSON(
          Bg(), fmt::format(R"({{"_id":"u{}","city":"c{}","big":9007199254740993}})", i, i % 3)));
    }
    auto opts = SetOpt();
    // The one document with an expiry and extended metadata; the TTL count and the dumps rely on
    // it.
    opts->WithTTL(1h).WithExtMetaJSON(R"({"by":"t"})");
    ASSERT_TRUE(users->SetJSON(Bg(), opts, R"({"_id":"ttl","city":"c0"})"));
    auto other = *src_->Collection("users2");
    ASSERT_TRUE(other->EnsureIndices({IndexDescription{.Name = "byX", .Field = "x"}}));
    ASSERT_TRUE(other->UpsertJSON(Bg(), R"({"_id":"o","x":1})"));
    file_ = dir_.path() + "/out/users.jsonl";
    std::filesystem::create_directories(dir_.path() + "/out");
  }
  std::shared_ptr<DatabaseImpl> Fresh(const std::string& name) { return OpenDB(dir_.path(), name); }

  TempDir dir_;
  std::shared_ptr<DatabaseImpl> src_;
  std::string file_;
};

TEST_F(ExportTest, RoundTripGivesIdenticalDocumentsIndexesTTLsAndCounts) {
  // An existing file at the target has to be replaced as a whole, neither appended to nor refused.
  WriteAll(file_, "old content");
  ASSERT_TRUE(src_->Export(Bg(), file_, false, "", {}));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadAll(file_).find("old content"), std::string::npos);

  auto dst = Fresh("dst");
  ASSERT_TRUE(dst->Import(Bg(), file_, "", false, {}));
  for (const auto& c : {"users", "users2"}) {
    EXPECT_EQ(Dump(*dst, c), Dump(*src_, c)) << c;
    auto coll = *dst->Collection(c);
    // Compares the estimated count after the import with an exact count of the source, which shows
    // that the import set the counters as well as the documents: 51 for "users" and 1 for
    // "users2".
    EXPECT_EQ(*coll->Count(Bg(), CountMode::Estimated),
              *(*src_->Collection(c))->Count(Bg(), CountMode::Exact));
  }
  auto users = *dst->Collection("users");
  EXPECT_TRUE(users->HasIndex("byCity"));
  auto q = users->Find();
  q->Where("city", "$eq", {Value(std::string("c0"))});
  // City c0 belongs to the numbers divisible by 3 from 0 to 48, which are 17, and "ttl" has the
  // same city.
  EXPECT_EQ(*q->Run(Bg())->cursor->Count(), 18);  // 17 of the 50, and ttl
  // The expiry travels in the record, and its TTL record is derived again.
  int64_t ttl_records = 0;
  (void)dst->engine()->Iterate(Bg(), "t\x1F", "t\x1F\xFF",
                               [&](std::string_view, std::string_view) -> base::Result<bool> {
                                 ++ttl_records;
                                 return true;
                               });
  EXPECT_EQ(ttl_records, 1);
}

TEST_F(ExportTest, CollectionsAreChosenByExactName) {
  ASSERT_TRUE(src_->Export(Bg(), file_, false, "", {"users"}));
  std::string text = ReadAll(file_);
  // Looks for the name in the whole text, so a document, index or metadata line of "users2" would
  // be caught, while byCity shows that the chosen collection's index definition did come along.
  EXPECT_EQ(text.find("users2"), std::string::npos);
  EXPECT_NE(text.find("byCity"), std::string::npos);
}

// The export is written beside its target and renamed over it, which must never replace what
// is not a regular file: a device, a pipe or a folder stays as it was, and nothing is left
// beside it. A link to a regular file keeps the link; the file it names gets the export.
TEST_F(ExportTest, TargetsThatAreNotRegularFilesAreRefused) {
  const std::string out = dir_.path() + "/out";
  struct Case {
    std::string name;
    std::function<bool(const std::string&)> make;  // false: cannot be made here (skip)
    mode_t type;
  };
  const std::vector<Case> cases = {
      {"fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }, S_IFIFO},
      // A character device with the numbers of the null device, made only in the test's folder.
      {"device", [](const std::string& p) { return ::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; },
       S_IFCHR},
      {"folder", [](const std::string& p) { return std::filesystem::create_directory(p); }, S_IFDIR},
      {"link to a fifo",
       [&](const std::string& p) {
         // Makes two things in the folder, the fifo and the link that names it, so both appear in
         // the listing further down.
         return ::mkfifo((p + ".fifo").c_str(), 0600) == 0 && ::symlink((p + ".fifo").c_str(), p.c_str()) == 0;
       },
       S_IFLNK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = out + "/" + c.name;
    if (!c.make(target)) {
      // Making a device node needs a privilege that an ordinary user lacks, and EPERM is the one
      // accepted reason to pass over a case. errno is read before another call can change it.
      EXPECT_EQ(errno, EPERM) << "cannot make the " << c.name;
      continue;
    }
    // Both forms go through the same target check before anything is written, so they have to give
    // the same message.
    for (bool zip : {false, true}) {
      auto st = src_->Export(Bg(), target, zip, "", {});
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(),
                "failed to create destination file: " + target + " exists and is not a regular file");
      struct stat after {};
      // lstat does not follow links, so for the link case this checks that the link itself is
      // still there.
      ASSERT_EQ(::lstat(target.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode & S_IFMT, c.type);
    }
  }
  std::vector<std::string> left;
  // A temporary export folder left beside a target would appear here as an extra name.
  for (const auto& e : std::filesystem::directory_iterator(out)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"device", "fifo", "folder", "link to a fifo", "link to a fifo.fifo"}));

  const std::string file = out + "/real.jsonl", link = out + "/link.jsonl";
  WriteAll(file, "old content");
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_TRUE(src_->Export(Bg(), link, false, "", {}));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadAll(file).find("old content"), std::string::npos);
  EXPECT_NE(ReadAll(file).find("byCity"), std::string::npos);
}

// A store key is escaped in its line as every string inside the stored value is.
TEST_F(ExportTest, StoreKeysAreEscapedLikeTheirValues) {
  // The characters <, > and & stand in the collection name, the id and a value, so they reach both
  // the key and the document of the line.
  auto odd = *src_->Collection("a<b>&c");
  ASSERT_TRUE(odd->UpsertJSON(Bg(), R"({"_id":"<i>&","v":"<&>"})"));
  ASSERT_TRUE(src_->Export(Bg(), file_, false, "", {"a<b>&c"}));
  const std::string text = ReadAll(file_);
  EXPECT_EQ(text.rfind(R"({"_id":"d\u001fa\u003cb\u003e\u0026c\u001f\u003ci\u003e\u0026","doc":{)", 0), 0u)
      << text;
  EXPECT_EQ(text.find_first_of("<>&"), std::string::npos) << text;
  auto dst = Fresh("dst");
  ASSERT_TRUE(dst->Import(Bg(), file_, "", false, {}));
  auto back = (*dst->Collection("a<b>&c"))->GetJSON(Bg(), "<i>&", nullptr);
  ASSERT_TRUE(back) << back.error().message();
  // The escapes are undone on the way back, in the key used for the lookup as well as in the
  // value.
  EXPECT_EQ(GetJSONPath(*back, "v").str, "<&>");
}

TEST_F(ExportTest, RefusalsChangeNothing) {
  EXPECT_EQ(src_->Export(Bg(), file_, false, "secret", {}).error().message(),
            "a password needs a zipped export");
  // The refusal comes before the target is opened, so no file appears.
  EXPECT_FALSE(std::filesystem::exists(file_));
  ASSERT_TRUE(src_->Export(Bg(), file_, false, "", {}));
  std::string good = ReadAll(file_);

  auto dst = Fresh("dst");
  ASSERT_TRUE((*dst->Collection("keep"))->UpsertJSON(Bg(), R"({"_id":"k"})"));
  auto before = Dump(*dst, "keep");
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"tampered id",
       [&] {
         std::string t = good;
         auto at = t.find(R"("_id":"u1")");
         t.replace(at, 10, R"("_id":"zz")");
         return t;
       }()},
      {"not JSON", good + "{oops\n"},
  };
  for (const auto& [name, text] : bad) {
    SCOPED_TRACE(name);
    WriteAll(file_, text);
    // With replace set, a drop made too early would count as a change too. "keep" has to stay as
    // it was and "users" must not have appeared.
    EXPECT_FALSE(dst->Import(Bg(), file_, "", true, {}));
    EXPECT_EQ(Dump(*dst, "keep"), before);
    EXPECT_TRUE(Dump(*dst, "users").empty());
  }
  // Two bytes are too few for the header that tells a zip from plain lines, so the import ends
  // before any line is read.
  WriteAll(file_, "ab");
  EXPECT_EQ(dst->Import(Bg(), file_, "", false, {}).error().message(), "failed to read file header: EOF");
}

// The content of the archive's entry as 7-Zip reads it, an implementation other than ours.
std::string SevenZipEntry(const std::string& zip, const std::string& password) {
  std::string cmd = "7z x -so -p'" + password + "' '" + zip + "' export.jsonl 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << "7z failed on " << zip;
  return out;
}

TEST_F(ExportTest, ZippedRoundTripPlainAndEncrypted) {
  std::string plain = dir_.path() + "/out/plain.jsonl";
  ASSERT_TRUE(src_->Export(Bg(), plain, false, "", {}));
  // The empty password gives a zip without encryption, the other an encrypted one; both have to
  // bring back the same data.
  for (const std::string password : {"", "correct horse"}) {
    SCOPED_TRACE(password);
    std::string zip = dir_.path() + "/out/users.zip";
    ASSERT_TRUE(src_->Export(Bg(), zip, true, password, {}));
    struct stat st {};
    ASSERT_EQ(::stat(zip.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto archive = ZipArchive::Open(zip);
    ASSERT_TRUE(archive);
    ASSERT_EQ((*archive)->Entries().size(), 1u);
    EXPECT_EQ((*archive)->Entries()[0].name, "export.jsonl");
    EXPECT_EQ((*archive)->Entries()[0].encrypted, !password.empty());
    // Same lines as the plain form (ids are stable, the walk is in key order).
    EXPECT_EQ(SevenZipEntry(zip, password), ReadAll(plain));
    if (!password.empty()) {
      std::string listing;
      FILE* p = ::popen(("7z l -slt -p'" + password + "' '" + zip + "'").c_str(), "r");
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) listing.append(buf, n);
      ::pclose(p);
      // Asks the other program which method the entry uses, so the encryption is not judged by our
      // own reader alone.
      EXPECT_NE(listing.find("Method = AES-256 Deflate"), std::string::npos) << listing;
    }

    // The password lengths 0 and 13 give the names dst0 and dst13, so each round imports into a
    // new database.
    auto dst = Fresh("dst" + std::to_string(password.size()));
    ASSERT_TRUE(dst->Import(Bg(), zip, password, false, {}));
    for (const auto& c : {"users", "users2"}) EXPECT_EQ(Dump(*dst, c), Dump(*src_, c)) << c;
    EXPECT_TRUE((*dst->Collection("users"))->HasIndex("byCity"));
  }
}

TEST_F(ExportTest, ZippedImportRefusalsChangeNothingAndNeverLogThePassword) {
  std::string zip = dir_.path() + "/out/enc.zip";
  std::string open_zip = dir_.path() + "/out/open.zip";
  std::string foldered = dir_.path() + "/out/foldered.zip";
  ASSERT_TRUE(src_->Export(Bg(), zip, true, "s3cret-phrase", {}));
  ASSERT_TRUE(src_->Export(Bg(), open_zip, true, "", {}));
  std::string plain = dir_.path() + "/out/plain.jsonl";
  ASSERT_TRUE(src_->Export(Bg(), plain, false, "", {}));
  // The same lines under a name with a folder in front, which the import must not take for its
  // entry.
  ASSERT_TRUE(WriteSingleEntryZip(foldered, "x/export.jsonl", plain, ""));

  std::string log_file = dir_.path() + "/import.log";
  // Trace severity sends the most detail to a file of its own, so the search for passwords at the
  // end covers as much logging as possible.
  auto logger = scribbet::New(
      "import", {scribbet::OptSingleFile(log_file), scribbet::OptSeverity(scribbet::SeverityTrace)});
  ASSERT_TRUE(logger);
  auto dst = OpenDB(dir_.path(), "dst", {WithLogger(*logger)});
  ASSERT_TRUE((*dst->Collection("keep"))->UpsertJSON(Bg(), R"({"_id":"k"})"));
  struct Case {
    std::string name, file, password, message;
  };
  // The expected messages are compared in full, so each case has to fail at its own step, and a
  // password that slipped into the text would break the match.
  const std::vector<Case> cases = {
      {"wrong password", zip, "not-the-phrase",
       "failed to open export.jsonl from ZIP: Wrong password provided"},
      {"no password", zip, "", "failed to open export.jsonl from ZIP: No password provided"},
      {"password for a plain entry", open_zip, "s3cret-phrase",
       "failed to open export.jsonl from ZIP: entry is not encrypted"},
      {"entry inside a folder", foldered, "", "no export.jsonl found in ZIP file"},
      {"password for a plain file", plain, "s3cret-phrase", "a password needs a zipped export"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // replace is set so that a refused import which had already dropped something would be
    // noticed.
    auto st = dst->Import(Bg(), c.file, c.password, true, {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(Dump(*dst, "keep").size(), 1u);
    EXPECT_TRUE(Dump(*dst, "users").empty());
  }
  // A damaged archive: the central directory cut off.
  std::string cut = dir_.path() + "/out/cut.zip";
  std::string bytes = ReadAll(zip);
  // Without an archive comment the zip's end record is 22 bytes long, so cutting 30 removes it and
  // the 8 bytes before it. The password is the right one, which leaves the damage as the reason
  // for the failure.
  WriteAll(cut, bytes.substr(0, bytes.size() - 30));
  auto st = dst->Import(Bg(), cut, "s3cret-phrase", true, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to open ZIP file: ", 0), 0u) << st.error().message();
  EXPECT_TRUE(Dump(*dst, "users").empty());

  // After all the refusals the same database still accepts the good archive, and this import also
  // puts a successful use of the password before the log check.
  ASSERT_TRUE(dst->Import(Bg(), zip, "s3cret-phrase", false, {}));
  EXPECT_EQ(Dump(*dst, "users"), Dump(*src_, "users"));
  (*logger)->Flush();
  std::string logged = ReadAll(log_file);
  // Shows first that the failures really reached this log; on an empty file the two searches for
  // passwords would pass without proving anything.
  EXPECT_NE(logged.find("Wrong password provided"), std::string::npos);
  EXPECT_EQ(logged.find("s3cret-phrase"), std::string::npos);
  EXPECT_EQ(logged.find("not-the-phrase"), std::string::npos);
}

TEST_F(ExportTest, CountersAndTTLRecordsInTheFileAreNotCopied) {
  auto dst = Fresh("dst");
  WriteAll(file_,
           "{\"_id\":\"cc\\u001fusers\",\"doc\":123}\n"
           "{\"_id\":\"t\\u001fx\",\"doc\":\"d\\u001fusers\\u001fu\"}\n"
           "{\"_id\":\"d\\u001fusers\\u001fu\",\"doc\":{\"meta\":{\"ts\":1},\"doc\":{\"_id\":\"u\"}}}\n");
  ASSERT_TRUE(dst->Import(Bg(), file_, "", false, {}));
  // The count comes from the one imported document, not from the 123 in the file.
  EXPECT_EQ(*(*dst->Collection("users"))->Count(Bg(), CountMode::Estimated), 1);
  EXPECT_TRUE(IsError(dst->engine()->Get(Bg(), "t\x1Fx").error(), ErrNotFound));
}

}  // namespace
}  // namespace ostrel::db::docs
