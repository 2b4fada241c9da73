/*
 * Checks the import of an older archive into an open database, the bounds of its extraction and
 * the version test. Small ZIP files are built on the spot and passed to ImportOldV5, and the
 * outcome is read back both through collection handles and as raw engine records. The fixture
 * seeds a collection named old with one document and one index: a successful import must remove
 * it, a refused one must leave it whole. TMPDIR points at the fixture's folder during a test, so
 * leftover extraction folders and escaped entries can be looked for there.
 */
#include "ostrel/db/docs/import_v5.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ostrel/db/db_support.h"
#include "ostrel/db/docs/db_test_util.h"
#include "ostrel/db/set_options.h"
#include "ostrel/errors.h"
#include "ostrel/time.h"

namespace ostrel::db::docs {
namespace {

using testing::Bg;
using testing::OpenDB;
using testing::TempDir;

struct Entry {
  std::string name;
  std::string data;
  std::string password;  // encrypted when not empty
  // Takes effect only together with a password; MakeArchive leaves an entry without one
  // unencrypted.
  zip_uint16_t method = ZIP_EM_AES_256;
};

// Builds an archive with libzip; entry data outlives zip_close, so libzip reads it in place.
void MakeArchive(const std::string& path, const std::vector<Entry>& entries) {
  int err = 0;
  // ZIP_TRUNCATE discards an archive already at this path, which lets a loop of cases reuse one
  // file name.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& e : entries) {
    // The last argument 0 keeps libzip from freeing the buffer, which belongs to the caller's
    // entry.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    zip_int64_t i = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << zip_strerror(za);
    if (!e.password.empty()) {
      ASSERT_EQ(zip_file_set_encryption(za, static_cast<zip_uint64_t>(i), e.method, e.password.c_str()), 0);
    }
  }
  // libzip reads the sources and writes the file only here, so the entries must stay alive up to
  // this call.
  ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

// The version is spliced in unescaped, so it must need no JSON escaping. The three times all
// differ, lastOpened by its half second, which lets a test tell which of them the import took
// over.
std::string Meta(const std::string& version = "5.0.0") {
  return R"({"lastOpened":"2021-03-04T05:06:07.5Z","lastClosed":"2021-03-04T06:00:00Z",)"
         R"("lastMetaMod":"2021-03-04T05:06:07Z","dataLayoutVersion":")" +
         version + R"("})";
}

class ImportV5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extraction folder goes below our own temporary folder, where the test can see it.
    ::setenv("TMPDIR", (dir_.path()).c_str(), 1);
    // Opened after TMPDIR is set, in the same folder that later holds the archive and the
    // extraction folder.
    db_ = OpenDB(dir_.path(), "db");
    ASSERT_TRUE(db_);
    ASSERT_TRUE((*db_->Collection("old"))->UpsertJSON(Bg(), R"({"_id":"o1","email":"x"})"));
    ASSERT_TRUE(
        (*db_->Collection("old"))->EnsureIndices({IndexDescription{.Name = "byEmail", .Field = "email"}}));
    zip_ = dir_.path() + "/v5.zip";
  }
  // The variable belongs to the whole process, so it is removed before tests outside this fixture
  // run.
  void TearDown() override { ::unsetenv("TMPDIR"); }

  // Sorted, so comparisons don't depend on the listing order. A failed listing is recorded as a
  // test failure and yields an empty list.
  std::vector<std::string> Collections() {
    auto names = db_->ListCollections();
    EXPECT_TRUE(names);
    auto out = names ? *names : std::vector<std::string>{};
    std::sort(out.begin(), out.end());
    return out;
  }
  int LeftoverFolders() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      n += e.path().filename().string().starts_with("ostreldb_v5import_");
    return n;
  }

  // Declared first and so destroyed last: the database handle is released before its folder goes.
  TempDir dir_;
  std::shared_ptr<DatabaseImpl> db_;
  std::string zip_;
};

TEST_F(ImportV5Test, ConvertsDocumentsExpiryIndexesCountersAndMetadata) {
  // Five documents and a blank line. The first holds 2^53 + 1, which a double cannot represent, so
  // it survives only if the number is carried over exactly. The second ends in CRLF, the last has
  // no line end, and the last two lack a string _id and are passed over without failing the
  // import.
  const std::string users =
      R"({"meta":{"ts":"2021-01-02T03:04:05Z"},"doc":{"_id":"u1","email":"a@x","n":9007199254740993}})"
      "\n"
      R"({"meta":{"ts":"2021-01-02T03:04:05Z","exp":"2001-01-01T00:00:00Z"},"doc":{"_id":"past","email":"p@x"}})"
      "\r\n"
      "\n"
      R"({"meta":{"ts":"2021-01-02T03:04:05Z","exp":"2099-01-01T00:00:00Z","ext":{"by":"me"}},"doc":{"_id":"future","email":"f@x"}})"
      "\n"
      R"({"meta":{"ts":"2021-01-02T03:04:05Z"},"doc":{"_id":42,"email":"skipped"}})"
      "\n"
      R"({"meta":{"ts":"2021-01-02T03:04:05Z"},"doc":{"email":"no id"}})";
  // The process id keeps a file left by another run from being taken for an escaped entry.
  std::string escape = "ostrel-v5-escape-" + std::to_string(::getpid());
  // Encrypted and plain entries are mixed under one password. Neither the data file without its
  // CMETA partner nor the pair below sub/ may become a collection, and the last entry's name
  // climbs out of the extraction folder.
  MakeArchive(zip_,
              {{"METADATA", Meta(), "pw"},
               {"CMETA_users", R"({"name":"users","safeName":"users","indexedFields":["email"]})", "pw"},
               {"CDATA_users", users, "pw", ZIP_EM_AES_128},
               {"CMETA_empty", R"({"name":"empty"})", ""},
               {"CDATA_empty", "", ""},
               {"CDATA_orphan", R"({"meta":{},"doc":{"_id":"o"}})", ""},
               {"sub/CMETA_inner", R"({"name":"inner"})", ""},
               {"sub/CDATA_inner", "", ""},
               {"../" + escape, "outside", ""}});
  auto done = db_->ImportOldV5(Bg(), zip_, "pw");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(*done);

  EXPECT_EQ(Collections(), (std::vector<std::string>{"empty", "users"}));
  // The extraction folder lies directly below dir_, so "../" would have put the entry here.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/" + escape));
  EXPECT_EQ(LeftoverFolders(), 0);
  auto coll = *db_->Collection("users");
  // u1, past and future: the expired document is imported and counted as well.
  EXPECT_EQ(*coll->Count(Bg(), CountMode::Estimated), 3);
  EXPECT_EQ(*(*db_->Collection("empty"))->Count(Bg(), CountMode::Estimated), 0);

  // Read from the engine to compare the stored bytes: times have become nanoseconds since 1970
  // (2021-01-02T03:04:05Z is 1609556645 seconds), while the document's fields keep their order and
  // digits.
  auto u1 = db_->engine()->Get(Bg(), DocKey("users", "u1"));
  ASSERT_TRUE(u1);
  EXPECT_EQ(*u1,
            R"({"meta":{"ts":1609556645000000000},"doc":{"_id":"u1","email":"a@x","n":9007199254740993}})");
  auto future = db_->engine()->Get(Bg(), DocKey("users", "future"));
  ASSERT_TRUE(future);
  EXPECT_EQ(*future, R"({"meta":{"ts":1609556645000000000,"exp":4070908800000000000,"ext":{"by":"me"}},)"
                     R"("doc":{"_id":"future","email":"f@x"}})");
  // Both documents with an expiry have their TTL record pair, the expired one included.
  int ttl = 0;
  (void)db_->engine()->Iterate(Bg(), "t\x1F", "t\x1F\xFF",
                               [&](std::string_view, std::string_view v) -> base::Result<bool> {
                                 ++ttl;
                                 // The value of a TTL record leads to its partner, which must
                                 // exist too.
                                 EXPECT_TRUE(db_->engine()->Get(Bg(), TtlMetaKey(v)));
                                 return true;
                               });
  EXPECT_EQ(ttl, 2);

  // The archive names only the field email; the import derives the index name from it.
  EXPECT_TRUE(coll->HasIndex("idx_email"));
  auto q = coll->Find();
  q->Where("email", "$eq", {Value(std::string("f@x"))});
  auto found = q->Run(Bg());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found->cursor->Count(), 1);
  EXPECT_FALSE(db_->engine()->Get(Bg(), DocKey("old", "o1")));

  auto meta = db_->Metadata();
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->DataLayoutVersion, "6.0.0");
  // Created comes from the archive's lastOpened, fraction included.
  EXPECT_EQ(meta->Created.UnixNanos(), (*ParseRFC3339("2021-03-04T05:06:07.5Z")).UnixNanos());
}

// All cases run against one database, so damage done by any of them would also show in those after
// it. Each archive breaks one rule, from the version through the file pairs and single lines to
// the password.
TEST_F(ImportV5Test, RefusedArchivesChangeNothing) {
  const std::string good_meta = R"({"name":"x"})";
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string password;
    std::string message;  // the whole message, or its start when it ends in "…"
  };
  // Ten characters over the limit. Its case puts a valid document before it, so the refusal comes
  // after reading has begun.
  const std::string long_line(kV5MaxLine + 10, ' ');
  const std::vector<Case> cases = {
      {"old layout",
       {{"METADATA", Meta("3.2.1"), ""}},
       "",
       "unsupported data layout version: 3.2.1 (must be >= 4.0.0)"},
      {"two-part version",
       {{"METADATA", Meta("4.0"), ""}},
       "",
       "unsupported data layout version: 4.0 (must be >= 4.0.0)"},
      {"no METADATA", {{"CMETA_x", good_meta, ""}}, "", "failed to read METADATA file: …"},
      {"METADATA not JSON", {{"METADATA", "{", ""}}, "", "failed to parse database metadata: …"},
      {"missing data file",
       {{"METADATA", Meta(), ""}, {"CMETA_x", good_meta, ""}},
       "",
       "missing CDATA file for collection x"},
      {"name mismatch",
       {{"METADATA", Meta(), ""}, {"CMETA_x", R"({"name":"y"})", ""}, {"CDATA_x", "", ""}},
       "",
       "collection name mismatch: y vs x"},
      {"line not JSON",
       {{"METADATA", Meta(), ""},
        {"CMETA_x", good_meta, ""},
        {"CDATA_x", "{\"doc\":{\"_id\":\"a\"}}\n{oops", ""}},
       "",
       "failed to parse document at line 2 for collection x: …"},
      {"doc not an object",
       {{"METADATA", Meta(), ""}, {"CMETA_x", good_meta, ""}, {"CDATA_x", "{\"doc\":[1]}", ""}},
       "",
       "failed to parse document JSON at line 1 for collection x: …"},
      {"bad time",
       {{"METADATA", Meta(), ""},
        {"CMETA_x", good_meta, ""},
        {"CDATA_x", R"({"meta":{"ts":"yesterday"},"doc":{}})", ""}},
       "",
       "failed to parse document at line 1 for collection x: …"},
      {"line over 1 MiB",
       {{"METADATA", Meta(), ""},
        {"CMETA_x", good_meta, ""},
        {"CDATA_x", "{\"doc\":{\"_id\":\"a\"}}\n" + long_line, ""}},
       "",
       "error reading data file for collection x: line too long"},
      {"no password", {{"METADATA", Meta(), "pw"}}, "", "failed to open file in ZIP: No password provided"},
      {"wrong password",
       {{"METADATA", Meta(), "pw"}},
       "other",
       "failed to open file in ZIP: Wrong password provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeArchive(zip_, c.entries);
    auto done = db_->ImportOldV5(Bg(), zip_, c.password);
    ASSERT_FALSE(done);
    const std::string& got = done.error().message();
    if (c.message.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its encoded size is cut off, not one
      // character.
      std::string start = c.message.substr(0, c.message.size() - std::string("…").size());
      EXPECT_EQ(got.substr(0, start.size()), start) << got;
    } else {
      EXPECT_EQ(got, c.message);
    }
    // Collection list, document, index and temporary folder are checked after every refusal, since
    // a late failure could have touched any of them.
    EXPECT_EQ(Collections(), std::vector<std::string>{"old"});
    EXPECT_TRUE(db_->engine()->Get(Bg(), DocKey("old", "o1")));
    EXPECT_TRUE((*db_->Collection("old"))->HasIndex("byEmail"));
    EXPECT_EQ(LeftoverFolders(), 0);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // import opens it.
  std::ofstream(zip_) << "not an archive at all";
  auto done = db_->ImportOldV5(Bg(), zip_, "");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message().rfind("failed to open ZIP file: ", 0), 0u) << done.error().message();
}

TEST_F(ImportV5Test, ExtractionStopsAtItsBounds) {
  // Highly compressible entries: small archive, large content.
  MakeArchive(
      zip_, {{"METADATA", Meta(), ""}, {"a", std::string(4000, 'a'), ""}, {"b", std::string(4000, 'b'), ""}});
  auto archive = ZipArchive::Open(zip_);
  ASSERT_TRUE(archive);
  struct Case {
    std::string name;
    V5ExtractLimits limits;
    std::string message;
  };
  // The archive has three entries: METADATA, a and b. Two allowed entries are one too few, and
  // 3999 bytes are one short of a. A total of 6000 holds METADATA and a but runs out inside b; a
  // total of exactly METADATA plus 4000 is used up before b starts, which gives the other message.
  const std::vector<Case> cases = {
      {"entries", {.max_entries = 2}, "failed to open ZIP file: too many entries"},
      {"one entry",
       {.max_entry_bytes = 3999},
       "failed to copy file contents: entry unpacks beyond its bound"},
      {"total", {.max_total_bytes = 6000}, "failed to copy file contents: entry unpacks beyond its bound"},
      {"total reached",
       {.max_total_bytes = 4000 + Meta().size()},
       "failed to copy file contents: archive unpacks beyond its bound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder per case, so files unpacked before one refusal cannot affect the next.
    TempDir out;
    auto st = ExtractV5Archive(**archive, out.path(), "", c.limits);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
  }
  // With the default limits the same archive unpacks, and b arrives at its full length.
  TempDir out;
  ASSERT_TRUE(ExtractV5Archive(**archive, out.path(), "", V5ExtractLimits{}));
  EXPECT_EQ(std::filesystem::file_size(out.path() + "/b"), 4000u);
}

TEST(ImportV5Version, Table) {
  // "10.0.0" passes only if the first part is compared as a number, as text it sorts before "4".
  // Later parts may hold letters, as in "4.1.0-beta"; the first must be digits alone, so an empty
  // part or a sign fails.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"4.0.0", true}, {"10.0.0", true},  {"4.1.0-beta", true}, {"5.0.0.1", true}, {"3.9.9", false},
      {"4.0", false},  {"4a.0.0", false}, {"", false},          {".4.0", false},   {"-4.0.0", false},
  };
  for (const auto& [v, ok] : cases) EXPECT_EQ(IsValidV5Version(v), ok) << v;
}

}  // namespace
}  // namespace ostrel::db::docs
