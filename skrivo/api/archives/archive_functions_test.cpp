// Script-level tests of Zip, Unzip, GzipFile and GunzipFile, cross-checked with the zip,
// unzip, 7z and gzip command-line tools.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "skrivo/script_test_fixture.h"
#include "skrivo/api/archives/zip_codecs.h"

namespace skrivo::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Text that compresses, with some random lines so every method has work to do.
std::string MixedText(size_t lines) {
  std::mt19937 rng(22);
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    out += "line " + std::to_string(i) + " of the report, value " + std::to_string(rng() % 1000) + "\n";
  }
  return out;
}

struct EntryInfo {
  int32_t method = -1;
  uint16_t encryption = 0;
  std::string name;
};

// The first entry of an archive as libzip reads it.
EntryInfo FirstEntry(const std::string& path) {
  EntryInfo info;
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (za == nullptr) return info;
  zip_stat_t st;
  if (zip_stat_index(za, 0, 0, &st) == 0) {
    info.method = st.comp_method;
    info.encryption = st.encryption_method;
    info.name = st.name;
  }
  zip_discard(za);
  return info;
}

uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// The DOS time and date fields of an archive's headers: every local header's, then every
// central directory entry's, in file order.
std::vector<uint16_t> DosTimeFields(const std::string& zip) {
  std::vector<uint16_t> local, central;
  for (size_t at = zip.find("PK"); at != std::string::npos && at + 16 <= zip.size();
       at = zip.find("PK", at + 1)) {
    if (zip.compare(at, 4, "PK\x03\x04") == 0)
      local.insert(local.end(), {Le16(zip, at + 10), Le16(zip, at + 12)});
    if (zip.compare(at, 4, "PK\x01\x02") == 0)
      central.insert(central.end(), {Le16(zip, at + 12), Le16(zip, at + 14)});
  }
  local.insert(local.end(), central.begin(), central.end());
  return local;
}

void RequireTool(const std::string& tool) {
  ASSERT_EQ(Shell("command -v " + tool).first, 0) << tool << " is missing: install it (deps/packages.txt)";
}

class ArchiveFunctionsTest : public ScriptTest {
 protected:
  void SetUp() override {
    ScriptTest::SetUp();
    for (const char* tool : {"zip", "unzip", "7z", "gzip"}) RequireTool(tool);
  }
  std::string Zip(const std::string& src, const std::string& zip, const std::string& pass,
                  const std::string& word) {
    return "Zip(" + Q(src) + ", " + Q(zip) + ", " + Q(pass) + ", " + Q(word) + ")";
  }
  std::string Unzip(const std::string& zip, const std::string& dest, const std::string& pass = "") {
    return "Unzip(" + Q(zip) + ", " + Q(dest) + ", " + Q(pass) + ")";
  }
};

TEST_F(ArchiveFunctionsTest, EveryMethodWordRoundTrips) {
  const std::string text = MixedText(20000);
  WriteWholeFile(P("report.csv"), text);
  struct Case {
    std::string word;
    int32_t method;
    bool unzip_reads;     // Info-ZIP unzip 6.0
    bool sevenzip_reads;  // p7zip 16.02
  };
  const Case cases[] = {
      {"store", 0, true, true}, {"", 8, true, true},       {"deflate", 8, true, true},
      {"STORE", 8, true, true}, {"bzip2", 12, true, true}, {"zstd", 93, false, false},
      {"xz", 95, false, true},
  };
  for (const Case& c : cases) {
    std::string zip = P("m_" + (c.word.empty() ? std::string("none") : c.word) + ".zip");
    ASSERT_EQ(Eval(Zip(P("report.csv"), zip, "", c.word)), json(true)) << c.word;
    EntryInfo e = FirstEntry(zip);
    EXPECT_EQ(e.method, c.method) << c.word;
    EXPECT_EQ(e.name, "report.csv");
    std::string out = P("out_" + c.word);
    ASSERT_EQ(Eval(Unzip(zip, out)), json(true)) << c.word;
    EXPECT_EQ(ReadWholeFile(out + "/report.csv"), text) << c.word;
    if (c.unzip_reads) {
      auto [rc, log] = Shell("unzip -t " + zip);
      EXPECT_EQ(rc, 0) << c.word << ": " << log;
    }
    if (c.sevenzip_reads) {
      auto [rc, log] = Shell("7z t " + zip);
      EXPECT_EQ(rc, 0) << c.word << ": " << log;
    }
  }
}

// Deflate runs in blocks on several threads; the pieces must make one stream any tool reads.
TEST_F(ArchiveFunctionsTest, DeflateOverManyBlocksAndOfNothing) {
  std::string data = MixedText(60000);
  std::mt19937_64 rng(7);
  for (int i = 0; i < (5 << 17); ++i) data.push_back(static_cast<char>(rng()));  // incompressible part
  data += MixedText(60000);
  WriteWholeFile(P("big.log"), data);
  WriteWholeFile(P("empty.log"), "");
  for (const std::string name : {"big.log", "empty.log"}) {
    for (const std::string pass : {"", "pw"}) {
      std::string zip = P(name + (pass.empty() ? ".zip" : ".aes.zip"));
      ASSERT_EQ(Eval(Zip(P(name), zip, pass, "")), json(true)) << name;
      EXPECT_EQ(FirstEntry(zip).method, 8);
      std::string out = P("out-" + name + pass);
      ASSERT_EQ(Eval(Unzip(zip, out, pass)), json(true)) << name;
      EXPECT_EQ(ReadWholeFile(out + "/" + name), name == "big.log" ? data : "") << name;
      auto [rc, log] = pass.empty() ? Shell("unzip -t " + zip) : Shell("7z t -p" + pass + " " + zip);
      EXPECT_EQ(rc, 0) << zip << ": " << log;
    }
  }
}

TEST_F(ArchiveFunctionsTest, CompressedKindsAreStoredWhateverTheWord) {
  WriteWholeFile(P("photo.JPG"), MixedText(100));
  WriteWholeFile(P("report.PDF"), MixedText(100));
  EXPECT_EQ(Eval(Zip(P("photo.JPG"), P("p.zip"), "", "xz")), json(true));
  EXPECT_EQ(FirstEntry(P("p.zip")).method, 0);
  EXPECT_EQ(Eval(Zip(P("report.PDF"), P("r.zip"), "", "STORE")), json(true));
  EXPECT_EQ(FirstEntry(P("r.zip")).method, 8);
}

TEST_F(ArchiveFunctionsTest, PasswordArchivesUseAes) {
  const std::string text = MixedText(3000);
  WriteWholeFile(P("secret.txt"), text);
  ASSERT_EQ(Eval(Zip(P("secret.txt"), P("s.zip"), "pa55", "")), json(true));
  EntryInfo e = FirstEntry(P("s.zip"));
  EXPECT_EQ(e.encryption, ZIP_EM_AES_256);
  EXPECT_EQ(e.method, 8);
  // The entry carries no modification time: its DOS time and date are 0 in both headers,
  // where an archive without a password keeps the file's.
  EXPECT_EQ(DosTimeFields(ReadWholeFile(P("s.zip"))), (std::vector<uint16_t>{0, 0, 0, 0}));
  ASSERT_EQ(Eval(Zip(P("secret.txt"), P("plain.zip"), "", "")), json(true));
  auto plain = DosTimeFields(ReadWholeFile(P("plain.zip")));
  ASSERT_EQ(plain.size(), 4u);
  EXPECT_NE(plain[1], 0);
  EXPECT_EQ(plain[1], plain[3]);
  ASSERT_EQ(Eval(Unzip(P("s.zip"), P("out"), "pa55")), json(true));
  EXPECT_EQ(ReadWholeFile(P("out/secret.txt")), text);
  auto [rc, log] = Shell("cd " + P("") + " && 7z x -y -ppa55 -o7z s.zip");
  EXPECT_EQ(rc, 0) << log;
  EXPECT_EQ(ReadWholeFile(P("7z/secret.txt")), text);

  ClearLines();
  EXPECT_EQ(Eval(Unzip(P("s.zip"), P("wrong"), "nope")), json(false));
  EXPECT_EQ(Eval(Unzip(P("s.zip"), P("none"))), json(false));
  auto errors = Comments("Unzip", "error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "failed to open entry secret.txt: Wrong password provided");
  EXPECT_EQ(errors[1], "failed to open entry secret.txt: No password provided");
  // An archive with a password is never written over an existing file.
  ClearLines();
  EXPECT_EQ(Eval(Zip(P("secret.txt"), P("s.zip"), "other", "")), json(false));
  EXPECT_EQ(Comments("Zip", "debug"), (std::vector<std::string>{"zip file already exists: " + P("s.zip")}));
  // Without a password the zip file is replaced.
  EXPECT_EQ(Eval(Zip(P("secret.txt"), P("s.zip"), "", "")), json(true));
  EXPECT_EQ(FirstEntry(P("s.zip")).encryption, ZIP_EM_NONE);
}

// The clearing of entry times over archives of another tool: several entries, and the ZIP64
// end records that zip -fz writes.
TEST_F(ArchiveFunctionsTest, EntryTimesAreClearedInEveryHeader) {
  WriteWholeFile(P("a.txt"), "aaa");
  WriteWholeFile(P("b.txt"), "bbb");
  for (const char* flags : {"", "-fz"}) {
    SCOPED_TRACE(flags);
    fs::remove(P("t.zip"));
    ASSERT_EQ(Shell("cd " + dir_ + " && zip -q " + flags + " t.zip a.txt b.txt").first, 0);
    ASSERT_EQ(DosTimeFields(ReadWholeFile(P("t.zip"))).size(), 8u);
    ASSERT_TRUE(api::archives::ClearZipEntryTimes(P("t.zip")));
    EXPECT_EQ(DosTimeFields(ReadWholeFile(P("t.zip"))), std::vector<uint16_t>(8, 0));
    auto [rc, log] = Shell("unzip -tq " + P("t.zip"));
    EXPECT_EQ(rc, 0) << log;
  }
  WriteWholeFile(P("not.zip"), std::string(100, 'x'));
  EXPECT_FALSE(api::archives::ClearZipEntryTimes(P("not.zip")));
  EXPECT_EQ(ReadWholeFile(P("not.zip")), std::string(100, 'x'));
}

TEST_F(ArchiveFunctionsTest, UnzipReadsTraditionalEncryptionAndOtherTools) {
  const std::string text = MixedText(500);
  WriteWholeFile(P("legacy.txt"), text);
  auto [rc, log] =
      Shell("cd " + dir_ +
            " && zip -q -P old legacy.zip legacy.txt && 7z a -tzip -mm=BZip2 -pz7 sz.zip legacy.txt");
  ASSERT_EQ(rc, 0) << log;
  ASSERT_EQ(Eval(Unzip(P("legacy.zip"), P("a"), "old")), json(true));
  EXPECT_EQ(ReadWholeFile(P("a/legacy.txt")), text);
  ASSERT_EQ(Eval(Unzip(P("sz.zip"), P("b"), "z7")), json(true));
  EXPECT_EQ(ReadWholeFile(P("b/legacy.txt")), text);
  EXPECT_EQ(Eval(Unzip(P("legacy.zip"), P("c"), "bad")), json(false));
}

TEST_F(ArchiveFunctionsTest, ZipRefusals) {
  fs::create_directory(P("d"));
  ClearLines();
  EXPECT_EQ(Eval("Zip(" + Q(P("d")) + ")"), json(nullptr));  // undefined: no result at all
  EXPECT_TRUE(Comments("Zip").empty());
  EXPECT_EQ(Eval("Zip(" + Q(P("d")) + ", null) === null"), json(true));
  EXPECT_EQ(Eval(Zip(P("d"), P("d.zip"), "", "")), json(false));
  EXPECT_EQ(Eval(Zip(P("missing"), P("m.zip"), "", "")), json(false));
  EXPECT_EQ(Comments("Zip", "debug"),
            (std::vector<std::string>{"file not found: " + P("d"), "file not found: " + P("missing")}));
  WriteWholeFile(P("f.txt"), "f");
  ClearLines();
  EXPECT_EQ(Eval(Zip(P("f.txt"), P("no/dir/f.zip"), "", "")), json(false));
  auto errors = Comments("Zip", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("failed to create zip file: " + P("no/dir/f.zip") + " [open "))
      << errors[0];
  EXPECT_EQ(Comments("Zip", "trace"), (std::vector<std::string>{"zipping file: " + P("f.txt"),
                                                                "zipping file: " + P("f.txt") + " [done]"}));
}

// Builds an archive of (name, data, unix mode) entries with libzip.
void MakeArchive(const std::string& path,
                 const std::vector<std::tuple<std::string, std::string, mode_t>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& [name, data, mode] : entries) {
    // entries outlives zip_close, so libzip reads the data in place (handed a copy of an empty
    // entry to free, it never frees it).
    zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW);
    ASSERT_GE(idx, 0) << name << ": " << zip_strerror(za);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}

TEST_F(ArchiveFunctionsTest, HostileArchivesStayInsideTheDestination) {
  fs::create_directory(P("outside"));
  fs::create_directory(P("dest"));
  const std::string dest = P("dest");
  MakeArchive(P("dotdot.zip"), {{"ok.txt", "fine", S_IFREG | 0644}, {"../x", "evil", S_IFREG | 0644}});
  MakeArchive(P("abs.zip"), {{P("outside/abs.txt"), "evil", S_IFREG | 0644}});
  MakeArchive(P("backslash.zip"), {{"sub\\..\\..\\bs.txt", "evil", S_IFREG | 0644}});
  MakeArchive(P("link.zip"),
              {{"link", P("outside"), S_IFLNK | 0777}, {"link/through.txt", "evil", S_IFREG | 0644}});
  MakeArchive(P("dot.zip"), {{"./", "", S_IFDIR | 0755}});

  ClearLines();
  EXPECT_EQ(Eval(Unzip(P("dotdot.zip"), dest)), json(false));
  EXPECT_EQ(ReadWholeFile(P("dest/ok.txt")), "fine");  // entries before the refusal stay
  EXPECT_FALSE(fs::exists(P("x")));
  EXPECT_EQ(Eval(Unzip(P("abs.zip"), dest)), json(false));
  EXPECT_EQ(Eval(Unzip(P("backslash.zip"), dest)), json(false));
  EXPECT_EQ(Eval(Unzip(P("dot.zip"), dest)), json(false));
  auto errors = Comments("Unzip", "error");
  ASSERT_EQ(errors.size(), 4u);
  EXPECT_EQ(errors[0], "refusing to extract \"../x\": path traversal detected");
  EXPECT_EQ(errors[1], "refusing to extract \"" + P("outside/abs.txt") + "\": path traversal detected");
  EXPECT_EQ(errors[2], "refusing to extract \"sub\\\\..\\\\..\\\\bs.txt\": path traversal detected");

  // A link entry becomes a plain file holding its target, so nothing can pass through it.
  EXPECT_EQ(Eval(Unzip(P("link.zip"), dest)), json(false));
  EXPECT_FALSE(fs::is_symlink(P("dest/link")));
  EXPECT_EQ(ReadWholeFile(P("dest/link")), P("outside"));
  EXPECT_TRUE(fs::is_empty(P("outside")));

  // Links already in the destination are not followed either.
  fs::create_directory_symlink(P("outside"), P("dest/planted"));
  fs::create_symlink(P("outside/target.txt"), P("dest/file-link"));
  MakeArchive(P("planted.zip"), {{"planted/f.txt", "evil", S_IFREG | 0644}});
  MakeArchive(P("filelink.zip"), {{"file-link", "evil", S_IFREG | 0644}});
  EXPECT_EQ(Eval(Unzip(P("planted.zip"), dest)), json(false));
  EXPECT_EQ(Eval(Unzip(P("filelink.zip"), dest)), json(false));
  EXPECT_TRUE(fs::is_empty(P("outside")));
}

TEST_F(ArchiveFunctionsTest, UnzipMakesFoldersAndOverwrites) {
  MakeArchive(P("tree.zip"),
              {{"a/", "", S_IFDIR | 0750}, {"a/b/c.txt", "new", S_IFREG | 0600}, {"top.txt", "t", 0}});
  fs::create_directories(P("dest/a/b"));
  WriteWholeFile(P("dest/a/b/c.txt"), "old and longer");
  ClearLines();
  EXPECT_EQ(Eval(Unzip(P("tree.zip"), P("dest"))), json(true));
  EXPECT_EQ(ReadWholeFile(P("dest/a/b/c.txt")), "new");
  EXPECT_EQ(ReadWholeFile(P("dest/top.txt")), "t");
  EXPECT_EQ(Comments("Unzip", "trace"),
            (std::vector<std::string>{"unzipping " + P("tree.zip") + " -> " + P("dest"),
                                      "unzipping " + P("tree.zip") + " -> " + P("dest") + " [done]"}));
  EXPECT_EQ(Eval(Unzip(P("tree.zip"), P("fresh/dest"))), json(true));  // a missing destination is made
  EXPECT_EQ(ReadWholeFile(P("fresh/dest/top.txt")), "t");
  ClearLines();
  WriteWholeFile(P("notzip.zip"), "not an archive");
  EXPECT_EQ(Eval(Unzip(P("notzip.zip"), P("x"))), json(false));
  EXPECT_EQ(Eval(Unzip(P("missing.zip"), P("x"), "pw")), json(false));
  EXPECT_EQ(
      Comments("Unzip", "error"),
      (std::vector<std::string>{"cannot open archive " + P("notzip.zip") + ": Not a zip archive",
                                "cannot open encrypted archive " + P("missing.zip") + ": No such file"}));
}

TEST_F(ArchiveFunctionsTest, DamagedZstdEntryIsCaught) {
  WriteWholeFile(P("z.txt"), MixedText(2000));
  ASSERT_EQ(Eval(Zip(P("z.txt"), P("z.zip"), "", "zstd")), json(true));
  // Flip one byte in the middle of the compressed data.
  std::string bytes = ReadWholeFile(P("z.zip"));
  bytes[bytes.size() / 3] ^= 0x55;
  WriteWholeFile(P("z.zip"), bytes);
  ClearLines();
  EXPECT_EQ(Eval(Unzip(P("z.zip"), P("out"))), json(false));
  auto errors = Comments("Unzip", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("failed to write " + P("out/z.txt") + ": ")) << errors[0];
}

TEST_F(ArchiveFunctionsTest, OutputOntoTheSourceIsRefused) {
  WriteWholeFile(P("keep.txt"), "precious");
  ClearLines();
  EXPECT_EQ(Eval(Zip(P("keep.txt"), P("keep.txt"), "", "")), json(false));
  EXPECT_EQ(Eval("GzipFile(" + Q(P("keep.txt")) + ", " + Q(P("./keep.txt")) + ")"), json(false));
  EXPECT_EQ(ReadWholeFile(P("keep.txt")), "precious");
  auto errors = Comments("Zip", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "failed to create zip file: " + P("keep.txt") + " [" + P("keep.txt") +
                           " is the source file " + P("keep.txt") + "]");
  ASSERT_EQ(Comments("GzipFile", "error").size(), 1u);
}

TEST_F(ArchiveFunctionsTest, GzipRoundTripAndChecks) {
  const std::string text = MixedText(5000);
  WriteWholeFile(P("data.csv"), text);
  EXPECT_EQ(Eval("GzipFile(" + Q(P("data.csv")) + ")"), json(true));
  auto [rc, listed] = Shell("gzip -lN " + P("data.csv.gz") + " && gzip -dc " + P("data.csv.gz") +
                            " | cmp - " + P("data.csv"));
  EXPECT_EQ(rc, 0) << listed;
  EXPECT_NE(listed.find("data.csv"), std::string::npos);
  fs::remove(P("data.csv"));
  EXPECT_EQ(Eval("GunzipFile(" + Q(P("data.csv.gz")) + ")"), json(true));
  EXPECT_EQ(ReadWholeFile(P("data.csv")), text);

  // Concatenated members form one output; the .GZ test is case-sensitive.
  ASSERT_EQ(Shell("cd " + dir_ + " && printf one | gzip > two.GZ && printf two | gzip >> two.GZ").first, 0);
  EXPECT_EQ(Eval("GunzipFile(" + Q(P("two.GZ")) + ")"), json(true));
  EXPECT_EQ(ReadWholeFile(P("two.GZ.out")), "onetwo");
  EXPECT_EQ(Eval("GzipFile(" + Q(P("data.csv")) + ", " + Q(P("named.bin")) + ")"), json(true));
  EXPECT_EQ(Eval("GunzipFile(" + Q(P("named.bin")) + ", " + Q(P("back.csv")) + ")"), json(true));
  EXPECT_EQ(ReadWholeFile(P("back.csv")), text);

  std::string damaged = ReadWholeFile(P("data.csv.gz"));
  damaged[damaged.size() - 6] ^= 0x01;  // the CRC
  WriteWholeFile(P("bad.gz"), damaged);
  WriteWholeFile(P("plain.gz"), "plain text, no gzip");
  WriteWholeFile(P("\xc4\x80name.txt"), "x");  // a name outside ISO 8859-1
  const std::string empty_name = P("\xc4\x80") + "empty.txt";
  WriteWholeFile(empty_name, "");
  ClearLines();
  EXPECT_EQ(Eval("GunzipFile(" + Q(P("bad.gz")) + ")"), json(false));
  EXPECT_EQ(Eval("GunzipFile(" + Q(P("plain.gz")) + ")"), json(false));
  EXPECT_EQ(Eval("GzipFile(" + Q(P("\xc4\x80name.txt")) + ")"), json(false));
  EXPECT_EQ(Eval("GzipFile(" + Q(empty_name) + ")"), json(false));
  EXPECT_EQ(Eval("GzipFile(" + Q(P("missing")) + ")"), json(false));
  auto gunzip = Comments("GunzipFile", "error");
  ASSERT_EQ(gunzip.size(), 2u);
  EXPECT_TRUE(gunzip[0].starts_with("failed to decompress file: " + P("bad.gz") + " [gzip: ")) << gunzip[0];
  EXPECT_EQ(gunzip[1], "not a valid gzip file: " + P("plain.gz") + " [gzip: invalid header]");
  auto gzip = Comments("GzipFile", "error");
  ASSERT_EQ(gzip.size(), 3u);
  EXPECT_EQ(gzip[0],
            "failed to compress file: " + P("\xc4\x80name.txt") + " [gzip.Write: non-Latin-1 header string]");
  // With nothing to compress the header is first written when the stream is finished.
  EXPECT_EQ(gzip[1], "failed to finalize gzip stream: gzip.Write: non-Latin-1 header string");
  EXPECT_TRUE(gzip[2].starts_with("cannot open source file: " + P("missing"))) << gzip[2];
}

}  // namespace
}  // namespace skrivo::testing
