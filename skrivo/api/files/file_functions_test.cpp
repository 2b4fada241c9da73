// Script-level tests of the single-file functions.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "skrivo/script_test_fixture.h"

namespace skrivo::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs script expressions against real files in a test directory and checks three things: the
// value the script gets, the files left on disk, and the lines logged under the function's name.
// Tests that look at the log clear it first, so that only the calls after that point are counted.
// Because many failures share a return value with a harmless case, such as "" or -1, the log
// checks are what tell them apart.
class FileFunctionsTest : public ScriptTest {};

TEST_F(FileFunctionsTest, ExistenceTests) {
  WriteWholeFile(P("f.txt"), "x");
  fs::create_directory(P("d"));
  struct Case {
    std::string expr;
    bool want;
  };
  // The row with "\0x" appends a zero character and an "x" to an existing path. A C call would
  // stop at the zero and find f.txt, so false shows that the whole text is judged.
  const Case cases[] = {
      {"FileExists(" + Q(P("f.txt")) + ")", true},    {"FileExists(" + Q(P("d")) + ")", false},
      {"FileExists(" + Q(P("missing")) + ")", false}, {"FileExists(" + Q(P("f.txt")) + " + '\\0x')", false},
      {"DirExists(" + Q(P("d")) + ")", true},         {"DirExists(" + Q(P("f.txt")) + ")", false},
      {"DirExists(" + Q(P("missing")) + ")", false},  {"DirExists('.')", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expr), json(c.want)) << c.expr;
  // Drops the lines of the table above, so the exact comparison sees a single call: entry, result,
  // exit, in that order.
  ClearLines();
  Eval("FileExists(" + Q(P("missing")) + ")");
  EXPECT_EQ(Comments("FileExists"),
            (std::vector<std::string>{"checking file existence: " + P("missing"),
                                      "checked file existence: " + P("missing") + " [false]",
                                      "file existence check [done]"}));
}

TEST_F(FileFunctionsTest, TextWriteAppendAndRead) {
  std::string f = Q(P("t.txt"));
  // The doubled backslashes leave the escapes to the script engine, so the text reaches the
  // function with a real "\r\n", which must land in the file unchanged.
  EXPECT_EQ(Eval("WriteTextToFile(" + f + ", 'a\\r\\nb')"), json(true));
  // The character U+00E9 must be stored as the two UTF-8 bytes c3 a9, directly after the existing
  // text.
  EXPECT_EQ(Eval("AppendTextToFile(" + f + ", '\\u00e9')"), json(true));
  EXPECT_EQ(ReadWholeFile(P("t.txt")), "a\r\nb\xc3\xa9");
  EXPECT_EQ(Eval("ReadTextFile(" + f + ")"), json("a\r\nb\xc3\xa9"));
  // Bytes that are not UTF-8 (a Latin-1 file) come as replacement characters, not as an error.
  WriteWholeFile(P("latin1.txt"), "caf\xe9 \xff!");
  EXPECT_EQ(Eval("ReadTextFile(" + Q(P("latin1.txt")) + ")"), json("caf\xef\xbf\xbd \xef\xbf\xbd!"));
  // Three bytes replace six, so leftovers of the old text would show if the file were not
  // truncated.
  EXPECT_EQ(Eval("WriteTextToFile(" + f + ", 'new')"), json(true));
  EXPECT_EQ(ReadWholeFile(P("t.txt")), "new");
  // Appending to a missing file creates it.
  EXPECT_EQ(Eval("AppendTextToFile(" + Q(P("new.txt")) + ", 'made')"), json(true));
  EXPECT_EQ(ReadWholeFile(P("new.txt")), "made");

  ClearLines();
  EXPECT_EQ(Eval("WriteTextToFile(" + Q(P("no/such/dir.txt")) + ", 'x')"), json(false));
  EXPECT_EQ(Eval("ReadTextFile(" + Q(P("missing")) + ")"), json(""));
  auto errors = Comments("WriteTextToFile", "error");
  ASSERT_EQ(errors.size(), 1u);
  // Compares the text up to "[open " only, because the system's wording of the cause follows.
  EXPECT_TRUE(errors[0].starts_with("failed to write text file: " + P("no/such/dir.txt") + " [open "))
      << errors[0];
  ASSERT_EQ(Comments("ReadTextFile", "error").size(), 1u);
}

TEST_F(FileFunctionsTest, ReadFileAsHexRanges) {
  WriteWholeFile(P("h.bin"), std::string("\x01\xab\xff\x10", 4));
  std::string f = Q(P("h.bin"));
  struct Case {
    std::string args;
    std::string want;
  };
  // The file holds 01 ab ff 10. No arguments mean offset 0 and length 1; offset -5 with length 0
  // is corrected to the same range. The last two rows both give "", for different reasons that the
  // log checks below separate.
  const Case cases[] = {
      {"", "01"},     {", 1, 2", "abff"}, {", -5, 0", "01"}, {", 0, 4", "01abff10"},
      {", 4, 2", ""}, {", 3, 5", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval("ReadFileAsHex(" + f + c.args + ")"), json(c.want)) << c.args;
  // Offset 4 is the exact end of the file: zero bytes read, logged as a normal result.
  ClearLines();
  Eval("ReadFileAsHex(" + f + ", 4, 2)");
  EXPECT_EQ(Comments("ReadFileAsHex", "debug"),
            (std::vector<std::string>{"0 file bytes read: " + P("h.bin")}));
  // Offset 3 leaves one byte of the five asked for, and a partly filled range is an error.
  ClearLines();
  Eval("ReadFileAsHex(" + f + ", 3, 5)");
  EXPECT_EQ(Comments("ReadFileAsHex", "error"),
            (std::vector<std::string>{"failed to read file: " + P("h.bin") + " [unexpected EOF]"}));
}

TEST_F(FileFunctionsTest, HashFileDigests) {
  WriteWholeFile(P("abc"), "abc");
  struct Case {
    std::string word;
    std::string want;
  };
  // Each word is checked against the known digest of "abc", so a word mapped to the wrong
  // algorithm fails. Adjacent string pieces join into one value.
  const Case cases[] = {
      {"md5", "900150983cd24fb0d6963f7d28e17f72"},
      {"sha1", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"sha256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"sha384",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {"sha512",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423643ce80e2a"
       "9ac94fa54ca49f"},
      {"sha3256", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"sha3384",
       "ec01498288516fc926459f58e2c6ad8df9b473cb0fc08c2596da7cf0e49be4b298d88cea927ac7f539f1edf228376d25"},
      {"sha3512",
       "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec57647e3934057340"
       "b4cf408d5a56592"
       "f8274eec53f0"},
      // An unknown word is refused instead of silently giving another digest.
      {"MD5", ""},
      {"sha-256", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Eval("HashFile(" + Q(c.word) + ", " + Q(P("abc")) + ")"), json(c.want)) << c.word;
  fs::create_directory(P("d"));
  ClearLines();
  // The digest word is valid here, so the failure comes from the path being a directory.
  EXPECT_EQ(Eval("HashFile('sha256', " + Q(P("d")) + ")"), json(""));
  EXPECT_EQ(Eval("HashFile('nope', " + Q(P("abc")) + ")"), json(""));
  auto errors = Comments("HashFile", "error");
  // One error per call, in call order: first the path, then the word.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "file not found: " + P("d"));
  EXPECT_TRUE(errors[1].starts_with("unknown digest: nope")) << errors[1];
}

TEST_F(FileFunctionsTest, StatAgeAndSize) {
  WriteWholeFile(P("s.txt"), "12345");
  fs::create_directory(P("d"));
  // Sets the modification time 100 seconds back and leaves the access time alone.
  struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 100, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("s.txt").c_str(), times, 0), 0);
  json item = Eval("StatFileSystemObject(" + Q(P("s.txt")) + ")");
  EXPECT_EQ(item["Name"], "s.txt");
  EXPECT_EQ(item["Type"], "FILE");
  EXPECT_EQ(item["Size"], 5);
  EXPECT_EQ(Eval("StatFileSystemObject(" + Q(P("d")) + ").Type"), json("DIR"));
  EXPECT_EQ(Eval("StatFileSystemObject(" + Q(P("missing")) + ")"), json(nullptr));
  double age = Eval("FileAgeSecs(" + Q(P("s.txt")) + ")").get<double>();
  // time() drops the fraction of a second, so the true age is at least 100; the upper bound leaves
  // a minute for a slow machine.
  EXPECT_GE(age, 100.0);
  EXPECT_LT(age, 160.0);
  EXPECT_EQ(Eval("FileSizeOf(" + Q(P("s.txt")) + ")"), json(5));
  EXPECT_EQ(Eval("FileSizeOf(" + Q(P("missing")) + ")"), json(-1));
  EXPECT_EQ(Eval("FileAgeSecs(" + Q(P("missing")) + ")"), json(-1));
}

TEST_F(FileFunctionsTest, FileTypeFromContent) {
  // The length is given because the data contains zero bytes, at which a plain literal would end.
  // The 29 bytes are the 8-byte PNG signature, a 4-byte length, "IHDR" and its 13 data bytes.
  WriteWholeFile(P("img"),
                 std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0", 29));
  WriteWholeFile(P("empty"), "");
  WriteWholeFile(P("plain"), "just some words");
  EXPECT_EQ(Eval("FileType(" + Q(P("img")) + ")"), json("image/png"));
  ClearLines();
  // An empty file must be reported as EOF at debug level and leave no error line.
  EXPECT_EQ(Eval("FileType(" + Q(P("empty")) + ")"), json("unknown"));
  EXPECT_EQ(Comments("FileType", "debug"),
            (std::vector<std::string>{"cannot read first 261 bytes of file: " + P("empty") + " [EOF]"}));
  EXPECT_TRUE(Comments("FileType", "error").empty());
  ClearLines();
  // Ordinary words are readable to the detector as text, yet text counts as no particular type.
  EXPECT_EQ(Eval("FileType(" + Q(P("plain")) + ")"), json("unknown"));
  EXPECT_EQ(Comments("FileType", "debug"), (std::vector<std::string>{"unknown file type: " + P("plain")}));
  EXPECT_EQ(Eval("FileType(" + Q(P("missing")) + ")"), json("unknown"));
}

TEST_F(FileFunctionsTest, TempFileNamesAreMadePrivately) {
  // Both names come from one script run, so the folder made for the first must be accepted for the
  // second.
  json names = Eval("[GetTempFileName(), GetTempFileName()]");
  ASSERT_EQ(names.size(), 2u);
  std::string a = names[0], b = names[1];
  EXPECT_NE(a, b);
  std::string folder = (fs::temp_directory_path() / ("dorvik-" + std::to_string(geteuid()))).string();
  EXPECT_EQ(a.substr(0, folder.size() + 1), folder + "/");
  // The folder, one slash and a name of 27 characters.
  EXPECT_EQ(a.size(), folder.size() + 1 + 27);
  struct stat st;
  // lstat does not follow links, so the checks apply to the entry itself: a regular file with mode
  // 0600 in a folder with mode 0700.
  ASSERT_EQ(lstat(a.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The function leaves its files in place, so the test removes them.
  unlink(a.c_str());
  unlink(b.c_str());
}

TEST_F(FileFunctionsTest, TempFileNamesRefuseAFolderOthersCouldWriteTo) {
  const char* old = getenv("TMPDIR");
  // Copied at once, since the pointer from getenv may not outlast the setenv below.
  std::string saved = old ? old : "";
  setenv("TMPDIR", dir_.c_str(), 1);
  std::string folder = dir_ + "/dorvik-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  // mkdir applies the umask to its mode, so the wide permissions are set again explicitly.
  chmod(folder.c_str(), 0777);
  json name = Eval("GetTempFileName()");
  // With the same folder at 0700 the second call must succeed, which shows that the mode alone
  // caused the refusal.
  chmod(folder.c_str(), 0700);
  json ok = Eval("GetTempFileName()");
  // The environment belongs to the whole process, so TMPDIR is put back before the results are
  // checked; a failed assertion there cannot leave it changed.
  if (old)
    setenv("TMPDIR", saved.c_str(), 1);
  else
    unsetenv("TMPDIR");
  EXPECT_EQ(name, json(""));
  auto errors = Comments("GetTempFileName", "error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "failed to create temporary directory: " + folder + " [" + folder +
                           " is not a private folder of this account]");
  EXPECT_EQ(ok.get<std::string>().substr(0, folder.size()), folder);
}

TEST_F(FileFunctionsTest, ExtractPathNameAndExt) {
  struct Case {
    std::string fn, in, want;
  };
  // An extension starts at the last dot of the last element, so the dot in "/dir.old/file" does
  // not count and "name." gives ".". Paths come back cleaned: "/a//b/../c/d.txt" lies in "/a/c". A
  // trailing slash matters to ExtractPath, where "a/b/" gives "a/b", but not to ExtractName, where
  // "/a/b/" gives "b".
  const Case cases[] = {
      {"ExtractExt", "archive.tar.gz", ".gz"},
      {"ExtractExt", "/dir.old/file", ""},
      {"ExtractExt", "name.", "."},
      {"ExtractExt", "", ""},
      {"ExtractName", "/a/b/", "b"},
      {"ExtractName", "", "."},
      {"ExtractName", "///", "/"},
      {"ExtractName", "c.txt", "c.txt"},
      {"ExtractPath", "b.txt", "."},
      {"ExtractPath", "/a//b/../c/d.txt", "/a/c"},
      {"ExtractPath", "/x", "/"},
      {"ExtractPath", "a/b/", "a/b"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Eval(c.fn + "(" + Q(c.in) + ")"), json(c.want)) << c.fn << " " << c.in;
  ClearLines();
  Eval("ExtractName('/a/b.txt')");
  EXPECT_EQ(Comments("ExtractName"),
            (std::vector<std::string>{"extracting name from: /a/b.txt", "name extracted: b.txt",
                                      "name extracted [done]"}));
}

TEST_F(FileFunctionsTest, WaitForFile) {
  // A timeout of 0 still looks once and then gives up.
  EXPECT_EQ(Eval("WaitForFile(" + Q(P("late")) + ", 0)"), json(false));
  std::thread maker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    WriteWholeFile(P("late"), "x");
  });
  // The file appears after about 300 ms, well inside the 10 seconds, so a poll of 50 ms finds it
  // soon after.
  EXPECT_EQ(Eval("WaitForFile(" + Q(P("late")) + ", 10000, 50)"), json(true));
  maker.join();
  EXPECT_EQ(Eval("WaitForFile(" + Q(dir_) + ", 0)"), json(true));  // any kind of object
  // Shows that the log did receive lines, so the empty result for WaitForFile below means that it
  // writes none itself.
  EXPECT_TRUE(Lines().size() > 0);
  EXPECT_TRUE(Comments("WaitForFile").empty());
}

TEST_F(FileFunctionsTest, WaitForFileStopsWhenTheRunEnds) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Background());
  // Cancels while the function is inside its first pause of 1000 ms.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  (void)Run("Out(String(WaitForFile(" + Q(P("never")) + ", 60000, 1000)))", std::chrono::nanoseconds(0), ctx);
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  // Far below the 60-second timeout, so the cancellation must have ended the wait.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The run may be stopped before Out is reached, so no output is accepted as well; if there is
  // any, it must be "false".
  for (const std::string& out : Outs()) EXPECT_EQ(out, "false");
}

TEST_F(FileFunctionsTest, SplitFileByLines) {
  // Mixes both kinds of break and ends without one; the expected chunks have a plain "\n" after
  // each line, the last included.
  WriteWholeFile(P("report.csv"), "l1\r\nl2\nl3\nl4\r\nl5");
  fs::create_directory(P("out"));
  EXPECT_EQ(Eval("SplitFileByLines(" + Q(P("report.csv")) + ", 2, " + Q(P("out")) + ")"), json(3));
  EXPECT_EQ(ReadWholeFile(P("out/report_0001.csv")), "l1\nl2\n");
  EXPECT_EQ(ReadWholeFile(P("out/report_0002.csv")), "l3\nl4\n");
  EXPECT_EQ(ReadWholeFile(P("out/report_0003.csv")), "l5\n");
  WriteWholeFile(P("empty"), "");
  // An empty source is a success with no chunks, and no file may appear for it.
  EXPECT_EQ(Eval("SplitFileByLines(" + Q(P("empty")) + ", 2, " + Q(P("out")) + ")"), json(0));
  EXPECT_FALSE(fs::exists(P("out/empty_0001")));

  // 70000 characters exceed the 64 KiB line limit, while the short line before them is already in
  // chunk 1.
  WriteWholeFile(P("long.txt"), "short\n" + std::string(70000, 'x') + "\n");
  // The three calls below fail in three different places: reading a line, checking the argument
  // and creating a chunk. Their errors are expected in that order.
  ClearLines();
  EXPECT_EQ(Eval("SplitFileByLines(" + Q(P("long.txt")) + ", 1, " + Q(P("out")) + ")"), json(-1));
  EXPECT_EQ(Eval("SplitFileByLines(" + Q(P("report.csv")) + ", 0, " + Q(P("out")) + ")"), json(-1));
  EXPECT_EQ(Eval("SplitFileByLines(" + Q(P("report.csv")) + ", 1, " + Q(P("nodir")) + ")"), json(-1));
  auto errors = Comments("SplitFileByLines", "error");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[0], "scanner error: bufio.Scanner: token too long");
  EXPECT_EQ(errors[1], "linesPerChunk must be > 0");
  EXPECT_TRUE(errors[2].starts_with("cannot create chunk file: open " + P("nodir/report_0001.csv")))
      << errors[2];
  EXPECT_EQ(ReadWholeFile(P("out/long_0001.txt")), "short\n");  // chunks before the failure stay
}

TEST_F(FileFunctionsTest, SplitFileBySize) {
  WriteWholeFile(P("data"), "0123456789");
  WriteWholeFile(P("eight.bin"), "abcdefgh");
  fs::create_directory(P("out"));
  // The last chunk takes the two bytes that remain. The name has no extension, so the number ends
  // it.
  EXPECT_EQ(Eval("SplitFileBySize(" + Q(P("data")) + ", 4, " + Q(P("out")) + ")"), json(3));
  EXPECT_EQ(ReadWholeFile(P("out/data_0001")), "0123");
  EXPECT_EQ(ReadWholeFile(P("out/data_0002")), "4567");
  EXPECT_EQ(ReadWholeFile(P("out/data_0003")), "89");
  // The size divides evenly, so the end is found only after the second chunk, and no empty third
  // file may appear.
  EXPECT_EQ(Eval("SplitFileBySize(" + Q(P("eight.bin")) + ", 4, " + Q(P("out")) + ")"), json(2));
  EXPECT_FALSE(fs::exists(P("out/eight_0003.bin")));
  // A chunk size far beyond memory streams through a bounded buffer.
  EXPECT_EQ(Eval("SplitFileBySize(" + Q(P("data")) + ", 1e15, " + Q(P("out")) + ")"), json(1));
  // The earlier chunk of the same name held "0123"; it is replaced by the full content, not added
  // to.
  EXPECT_EQ(ReadWholeFile(P("out/data_0001")), "0123456789");
  ClearLines();
  EXPECT_EQ(Eval("SplitFileBySize(" + Q(P("data")) + ", 0, " + Q(P("out")) + ")"), json(-1));
  EXPECT_EQ(Eval("SplitFileBySize(" + Q(P("missing")) + ", 4, " + Q(P("out")) + ")"), json(-1));
  auto errors = Comments("SplitFileBySize", "error");
  // The size is checked before the source is opened, and each call logs exactly one error.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0], "bytesPerChunk must be > 0");
  EXPECT_TRUE(errors[1].starts_with("cannot open file: " + P("missing") + " [open ")) << errors[1];
}

}  // namespace
}  // namespace skrivo::testing
