/*
 * Checks path validation, static file replies, content types, cache rules and the embedded
 * console's file tree. The reply tests fill a small in-memory tree and send a path through one
 * helper, which opens the name, hands the result to ServeFile and returns the response for
 * inspection. The embedded tree's tests read the real console instead, and compare file
 * descriptors and offsets as well as bytes. The last test runs this same program again as a child
 * with an environment variable set, and the test running there reads that variable to know which
 * kind of backing file to expect.
 */
#include "movrit/server/console/console.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "base/testing/processes.h"
#include "base/testing/temp_dir.h"
#include "ui/ui.h"

namespace movrit::server {
namespace {

// A tree held in a map, so that a test states its files in one line. The content it hands out is a
// view into the map's strings: the tree must outlive the use of a reply's body, and files must not
// change in between.
class MapTree : public FileTree {
 public:
  std::map<std::string, std::string> files;
  std::optional<ConsoleFile> Open(std::string_view name) const override {
    if (!ValidPath(name)) return std::nullopt;
    // An exact name wins over a folder of the same name. The fixed time is 14 Nov 2023 22:13:20
    // GMT, the date the conditional requests below are built around.
    if (auto it = files.find(std::string(name)); it != files.end()) {
      return ConsoleFile{false, it->second, std::chrono::system_clock::from_time_t(1700000000)};
    }
    // Folders are not stored; one exists when some file lies below it. With "assets/app.js" in the
    // map, "assets" is a folder, while "asset" is nothing, because the slash is part of the prefix
    // compared.
    for (const auto& [k, v] : files) {
      if (k.starts_with(std::string(name) + "/")) return ConsoleFile{true, {}, std::nullopt};
    }
    return std::nullopt;
  }
};

// Sends one GET straight to ServeFile, without a router or a socket. The name is the path less its
// leading slash, so path must start with one. A name the tree lacks fails the test and returns the
// response as it was constructed.
web::Response Serve(const FileTree& tree, std::string path,
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  web::Request req;
  req.method = "GET";
  req.path = path;
  for (auto& [k, v] : headers) req.headers.Add(k, v);
  web::Response res;
  web::Ctx c(req, res);
  std::string name = path.substr(1);
  auto f = tree.Open(name);
  EXPECT_TRUE(f.has_value()) << path;
  if (f) ServeFile(c, tree, name, std::move(*f));
  return res;
}

TEST(ValidPath, Table) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"index.html", true}, {"a/b.js", true}, {"", false},       {"a/", false},
               {"/a", false},        {"./a", false},   {"a/../b", false}, {"a//b", false}};
  for (const auto& tc : cases) EXPECT_EQ(ValidPath(tc.name), tc.ok) << tc.name;
}

TEST(ServeFile, RedirectsDirectoriesAndIndex) {
  MapTree t;
  t.files = {{"assets/app.js", "x"}, {"docs/index.html", "<p>docs</p>"}};
  // A folder asked for without its slash is sent to the address with one, so that relative links
  // in its page resolve inside it. An explicit index.html is sent to its folder, which leaves one
  // address for the page.
  auto dir = Serve(t, "/assets");
  EXPECT_EQ(dir.status, 301);
  EXPECT_EQ(dir.headers.Get("Location"), "/assets/");
  auto index = Serve(t, "/docs/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.headers.Get("Location"), "/docs/");
}

TEST(ServeFile, ConditionalAndRangeRequests) {
  MapTree t;
  t.files = {{"data.bin", "0123456789"}};
  auto whole = Serve(t, "/data.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers.Get("Last-Modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  // The date equals the file's time to the second, which counts as unchanged: 304 with no body.
  // One second earlier, the file is newer than the client's copy and is sent whole.
  auto fresh = Serve(t, "/data.bin", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:20 GMT"}});
  EXPECT_EQ(fresh.status, 304);
  EXPECT_EQ(fresh.Body(), "");
  auto stale = Serve(t, "/data.bin", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}});
  EXPECT_EQ(stale.status, 200);

  // Both ends of a range are inclusive, so 2-4 of the ten bytes is three bytes. A missing end runs
  // to the last byte, a missing start counts back from the end, and an end past the file is cut to
  // 9. A start at 20 overlaps nothing and gets 416 with the size alone, while a unit other than
  // bytes is ignored and the whole file is sent.
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=2-4", 206, "234", "bytes 2-4/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=20-30", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"items=1-2", 200, "0123456789", ""},
  };
  for (const auto& tc : cases) {
    auto r = Serve(t, "/data.bin", {{"Range", tc.range}});
    EXPECT_EQ(r.status, tc.status) << tc.range;
    EXPECT_EQ(r.Body(), tc.body) << tc.range;
    EXPECT_EQ(r.headers.Get("Content-Range"), tc.content_range) << tc.range;
  }
}

TEST(ContentTypeFor, KnownAndUnknownExtensions) {
  EXPECT_EQ(ContentTypeFor("a/b.css"), "text/css; charset=utf-8");
  // Extensions match whatever their case, and a dot in a folder's name does not begin one:
  // "dir.v2/file" has no extension and so no type.
  EXPECT_EQ(ContentTypeFor("x.SVG"), "image/svg+xml");
  EXPECT_EQ(ContentTypeFor("dir.v2/file"), "");
}

TEST(ServeFile, SendsTheGzipCopyToClientsThatTakeIt) {
  MapTree t;
  // The compressed copy is a sibling with ".gz" added to the name. Its text differs from the plain
  // file's, so the body shows which of the two was sent.
  t.files = {{"assets/app.js", "plain"}, {"assets/app.js.gz", "GZ"}, {"other.js", "alone"}};
  // Coding names match in any case, and q=0 is a refusal although gzip is named. A range request
  // gets the plain bytes even from a client that takes gzip, since its offsets count in the plain
  // file.
  struct {
    std::string accept, range;
    std::string body, encoding;
  } cases[] = {
      {"gzip, deflate, br", "", "GZ", "gzip"},
      {"br;q=1.0, GZIP;q=0.5", "", "GZ", "gzip"},
      {"gzip;q=0", "", "plain", ""},
      {"deflate", "", "plain", ""},
      {"", "", "plain", ""},
      {"gzip", "bytes=0-1", "pl", ""},
  };
  for (const auto& tc : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!tc.accept.empty()) headers.emplace_back("Accept-Encoding", tc.accept);
    if (!tc.range.empty()) headers.emplace_back("Range", tc.range);
    auto r = Serve(t, "/assets/app.js", headers);
    EXPECT_EQ(r.Body(), tc.body) << tc.accept << " " << tc.range;
    EXPECT_EQ(r.headers.Get("Content-Encoding"), tc.encoding) << tc.accept;
    // The type stays that of the script even when the .gz copy is sent; the compression shows in
    // Content-Encoding alone.
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/javascript; charset=utf-8") << tc.accept;
    // Vary is expected on plain replies too: a shared cache must not give one client's form to
    // another that asked differently.
    if (tc.range.empty()) {
      EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding") << tc.accept;
    }
  }
  // With no .gz sibling the reply does not depend on Accept-Encoding, so it carries no Vary.
  auto alone = Serve(t, "/other.js", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(alone.Body(), "alone");
  EXPECT_EQ(alone.headers.Get("Vary"), "");
}

TEST(CacheControlFor, HashedAssetsForeverEverythingElseRevalidated) {
  const std::string_view forever = "public, max-age=31536000, immutable";
  // The hash may itself hold "-" and "_", as in "B-_oQOMI", so it has to be taken as the last
  // eight characters before the extension, not as what follows the last dash. "zh49k!aX" has the
  // length but not the character set.
  struct {
    std::string_view name;
    bool hashed;
  } cases[] = {
      {"assets/index-zh49kyaX.js", true},
      {"assets/inter-latin-wght-normal-B-_oQOMI.woff2", true},
      {"assets/MovritShell-CsRGbwKq.css", true},
      {"index.html", false},
      {"movrit-icon.png", false},
      {"assets/app.js", false},            // no hash
      {"assets/jquery-3.7.1.min.js", false},
      {"assets/x-abc.js", false},          // too short for a hash
      {"assets/sub/a-zh49kyaX.js", false},  // below assets/
      {"other/index-zh49kyaX.js", false},
      {"assets/a-zh49k!aX.js", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CacheControlFor(c.name) == forever, c.hashed) << c.name;
  EXPECT_EQ(CacheControlFor("index.html"), "no-cache");
}

TEST(EmbeddedTree, HasTheStartPage) {
  auto t = EmbeddedTree();
  auto index = t->Open("index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->data.find("Tarvoline Movrit"), std::string::npos);
  EXPECT_FALSE(t->Open("nope.html"));
  EXPECT_FALSE(t->Open("../index.html"));
}

// Set in a child whose temporary folder takes no unnamed file.
constexpr char kNoTempFolderEnv[] = "MOVRIT_CONSOLE_TEST_NO_TEMP_FOLDER";

// The larger embedded files lie in one file as well, each at its offset, for replies sent from
// it: every such file reads back as its bytes, the file takes no write, its gzip copy is sent
// from the file too, and a range starts at the range's own offset.
TEST(EmbeddedTree, LargerFilesAlsoLieInAFileThatTakesNoWrite) {
  auto t = EmbeddedTree();
  size_t in_file = 0;
  std::string largest;
  for (const auto& f : ui::Files()) {
    SCOPED_TRACE(std::string(f.name));
    auto opened = t->Open(f.name);
    ASSERT_TRUE(opened);
    // Files below 16 KiB (16384 bytes) are kept in memory only, which a descriptor of -1 marks.
    if (f.data.size() < (16 << 10)) {
      EXPECT_EQ(opened->file.fd, -1);
      continue;
    }
    ASSERT_GE(opened->file.fd, 0);
    std::string back(f.data.size(), '\0');
    // Reading at an explicit offset leaves the descriptor's own position alone, which matters
    // because it belongs to the tree and not to this test.
    ASSERT_EQ(::pread(opened->file.fd, back.data(), back.size(), opened->file.offset),
              static_cast<ssize_t>(back.size()));
    EXPECT_TRUE(back == f.data);
    EXPECT_EQ(opened->file.offset % ::sysconf(_SC_PAGESIZE), 0) << "each file starts on a page";
    ++in_file;
    // At first largest is empty, an invalid name, so Open gives nothing and the fallback counts as
    // size 0: the first large script is taken, and later ones only when bigger.
    if (f.name.ends_with(".js") && f.data.size() > t->Open(largest).value_or(ConsoleFile{}).data.size()) {
      largest = std::string(f.name);
    }
    // Neither the content nor the length may change, since replies are sent from this file by
    // offset.
    EXPECT_EQ(::write(opened->file.fd, "x", 1), -1) << "the file takes no write";
    EXPECT_EQ(::ftruncate(opened->file.fd, 0), -1) << "the file takes no write";
    if (std::getenv(kNoTempFolderEnv) != nullptr) {
      // readlink adds no terminator; the zeroed buffer, with one byte held back, supplies it.
      char target[256] = {};
      ASSERT_GT(::readlink(("/proc/self/fd/" + std::to_string(opened->file.fd)).c_str(), target, sizeof target - 1), 0);
      EXPECT_TRUE(std::string_view(target).starts_with("/memfd:movrit-console")) << target;
    }
  }
  EXPECT_GT(in_file, 0u);
  ASSERT_FALSE(largest.empty());
  auto gz = t->Open(largest + ".gz");
  ASSERT_TRUE(gz);
  // Equal descriptor and offset prove that the reply points at the .gz entry's place in the file
  // rather than at a copy.
  auto zipped = Serve(*t, "/" + largest, {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(zipped.borrowed_file.fd, gz->file.fd);
  EXPECT_EQ(zipped.borrowed_file.offset, gz->file.offset);
  auto whole = t->Open(largest);
  // The file is at least 16 KiB, so bytes 100 to 199 lie wholly inside it: exactly 100 bytes,
  // starting 100 past the file's own offset.
  auto part = Serve(*t, "/" + largest, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.borrowed_file.offset, whole->file.offset + 100);
  EXPECT_EQ(part.Body(), whole->data.substr(100, 100));
}

// Where the temporary folder takes no unnamed file (here it is a plain file), the larger files
// lie in a sealed in-memory file: the test above again, in a child, the only way to set the
// folder before the process makes its file.
TEST(EmbeddedTree, WithoutATemporaryFolderTheFilesLieInASealedInMemoryFile) {
  // In the child the variable is already set; skipping here keeps a child from starting children
  // of its own.
  if (std::getenv(kNoTempFolderEnv) != nullptr) GTEST_SKIP();
  base::testing::TempDir dir;
  const std::string not_a_folder = dir / "not-a-folder";
  base::testing::WriteWholeFile(not_a_folder, "x");
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string log = dir / "child.log";
  auto child = base::testing::Spawn({self, "--gtest_filter=EmbeddedTree.LargerFilesAlsoLieInAFileThatTakesNoWrite"},
                                    log, {"TMPDIR=" + not_a_folder, std::string(kNoTempFolderEnv) + "=1"});
  ASSERT_TRUE(child) << child.error().message();
  int status = 0;
  // The child must have ended before its log is read, or the output could be incomplete.
  ASSERT_EQ(::waitpid(*child, &status, 0), *child);
  const std::string out = base::testing::ReadWholeFile(log);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // A zero exit status is not enough: a filter that matches no test, or a test that is skipped,
  // also exits with zero. This line shows that one test ran and passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace movrit::server
