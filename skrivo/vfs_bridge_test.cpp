// Scripts working on virtual file systems through the VirtualFS bridge.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "base/testing/temp_dir.h"
#include "kavel/localfs/local_fs.h"
#include "skrivo/engine_test_util.h"
#include "skrivo/api/vfs/vfs_backends.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/runtime.h"

namespace skrivo {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps NUL bytes and line ends as stored. A file that cannot be opened gives an empty
// string rather than an error, so a test that needs the file to exist must also check for content.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders and replaces any earlier content. The stream is a temporary that
// closes at the end of the statement, so the bytes are on disk before a script opens the file.
void WriteAll(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A script function that copies a tree file by file between two virtual file systems.
constexpr std::string_view kCopyTree = R"(
function copyTree(from, fromPath, to, toPath) {
  var made = to.MkdirAll(toPath);
  if (!made.Ok()) return made.ErrorMsg();
  var list = from.ReadDir(fromPath, SortByName, SortAsc);
  if (!list.Ok()) return list.ErrorMsg();
  for (var item of list.Infos()) {
    var msg = item.Type === 'DIR'
        ? copyTree(from, fromPath + '/' + item.Name, to, toPath + '/' + item.Name)
        : from.CopyToVFS(fromPath + '/' + item.Name, to, toPath + '/' + item.Name).ErrorMsg();
    if (msg !== '') return msg;
  }
  return '';
}
)";

// Scripts hand results to C++ through the global note(), which appends to notes_; a test then
// reads them back in call order with Note(i). ROOT gives scripts the path of the temporary folder.
// The extension lambda holds this, so the fixture must outlive the runs of engine_.
class VfsBridgeTest : public testing::EngineTest {
 protected:
  // The base set-up comes first, before engine_ is given its extension. The tests start with one
  // known file, ten.txt, whose ten digits equal their own offsets, so an expected range can be
  // read straight off.
  void SetUp() override {
    EngineTest::SetUp();
    fs::create_directories(root_ / "plain");
    WriteAll(root_ / "plain" / "ten.txt", "0123456789");
    engine_.AddExtension([this](Runtime& rt) {
      rt.SetGlobal("ROOT", root_.string());
      rt.SetGlobal("note", HostValue::Function([this](Args& a) {
        // Only the first argument is kept, which is why scripts join several values into one
        // string before passing them.
        notes_.push_back(a.Export(0));
        return HostValue();
      }));
    });
  }
  void TearDown() override { EngineTest::TearDown(); }
  // Runs source after `var d = new VirtualFS('Disk', ROOT + '/plain', '')`.
  base::Status RunOnDisk(const std::string& source) {
    // Clearing here makes indexes start at 0 for this run, even when a test runs several scripts.
    // A direct call to Run does not clear, so its notes are added after the earlier ones.
    notes_.clear();
    return Run("var d = new VirtualFS(VfsTypeDisk, ROOT + '/plain', '');\n" + source);
  }
  // Turns a recorded value into text so that tests compare strings only. An index beyond the
  // recorded notes gives "<missing>" instead of reading out of bounds, which also keeps a note
  // that was not made distinct from an empty one. Values that are not text, integer or boolean
  // give "<other>".
  std::string Note(size_t i) {
    if (i >= notes_.size()) return "<missing>";
    const HostValue& v = notes_[i];
    if (v.IsText()) return v.AsText();
    if (v.IsInt()) return std::to_string(v.AsInt());
    if (v.IsBool()) return v.AsBool() ? "true" : "false";
    return "<other>";
  }

  base::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  const fs::path root_ = tmp_.path();
  std::vector<HostValue> notes_;
};

// An undefined name would throw in the script and fail the assertion, so this checks that the
// globals exist as well as their values. VfsTypeGCS holds the word "GCP".
TEST_F(VfsBridgeTest, ConstantsAreInstalled) {
  ASSERT_TRUE(RunOnDisk("note([VfsTypeDisk, VfsTypeS3, VfsTypeAzure, VfsTypeGCS, VfsTypeSFTP, VfsTypeFERROX,"
                        "SortByName, SortByNameDirsFirst, SortBySize, SortByTime, SortAsc, SortDesc,"
                        "FromStart, FromCurrent, FromEnd].join(','))")
                  .has_value());
  EXPECT_EQ(Note(0), "Disk,S3,Azure,GCP,SFTP,FERROX,name,namedf,size,time,asc,desc,0,1,2");
}

// The numbers in a call are the most bytes to return, then the offset, then the origin. With 5 and
// 8 from the start, only the bytes at 8 and 9 remain, giving "89". A freshly opened file stands at
// 0, so FromCurrent with offset 2 and limit 3 gives "234". An offset of -3 from the start reads
// from 0.
TEST_F(VfsBridgeTest, ReadFileAsBytesRanges) {
  struct Case {
    const char* call;
    std::string want;  // data, or "error: <message>"
  };
  // An offset equal to the size is not covered by the error rows: 11 and 20 exceed the size of 10.
  // The size check applies to FromEnd too, so 20 is refused there, while 3 passes it and reads
  // nothing.
  const Case cases[] = {
      {"d.ReadFileAsText('/ten.txt', 0, 0, FromStart)", "0123456789"},
      {"d.ReadFileAsText('/ten.txt', 100, 4, FromStart)", "456789"},
      {"d.ReadFileAsText('/ten.txt', 5, 8, FromStart)", "89"},
      {"d.ReadFileAsText('/ten.txt', 3, 2, FromCurrent)", "234"},
      // A positive offset from the end lies past the end: nothing to read, and no abort.
      {"d.ReadFileAsText('/ten.txt', 4, 3, FromEnd)", ""},
      {"d.ReadFileAsText('/ten.txt', 4, -3, FromStart)", "0123"},
      {"d.ReadFileAsHex('/ten.txt', 2, 0, FromStart)", "3031"},
      {"d.ReadFileAsText('/ten.txt', 100, 11, FromStart)", "error: offset 11 cannot be larger than file size 10"},
      {"d.ReadFileAsText('/ten.txt', 5, 20, FromStart)", "error: offset 20 cannot be larger than file size 10"},
      {"d.ReadFileAsText('/', 5, 0, FromStart)", "error: kavel: cannot read a directory"},
      {"d.ReadFileAsText('/ten.txt', 5, 20, FromEnd)", "error: offset 20 cannot be larger than file size 10"},
      {"d.ReadFileAsText('/ten.txt', 5, 2, 7)", "error: <any>"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(RunOnDisk(std::string("var r = ") + c.call + "; note(r.Ok() ? r.Data() : 'error: ' + r.ErrorMsg())")
                    .has_value())
        << c.call;
    // The marker stands for a failure whose wording is left open: only the "error: " prefix is
    // required, while the other rows must match exactly.
    if (c.want == "error: <any>") {
      EXPECT_TRUE(Note(0).starts_with("error: ")) << c.call << " gave " << Note(0);
    } else {
      EXPECT_EQ(Note(0), c.want) << c.call;
    }
  }
  // Bytes come back as a Uint8Array.
  ASSERT_TRUE(RunOnDisk("var b = d.ReadFileAsBytes('/ten.txt', 3, 0, FromStart).Data();"
                        "note((b instanceof Uint8Array) + ':' + Array.from(b).join(','))")
                  .has_value());
  // These are the character codes of "0", "1" and "2", the first three bytes of the file.
  EXPECT_EQ(Note(0), "true:48,49,50");
}

TEST_F(VfsBridgeTest, ReadFileAsBytesReadsTheWholeRangeOfALargeFile) {
  // The size is 3145745 bytes, under the limit of 4000000 passed below, so one call must return
  // the whole file. The odd 17 bytes keep the length from being a round multiple of a buffer size.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // Content stays plain ASCII, so the length of the script's string equals the number of bytes
  // read.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  WriteAll(root_ / "plain" / "big.bin", big);
  ASSERT_TRUE(RunOnDisk("var r = d.ReadFileAsText('/big.bin', 4000000, 0, FromStart); note(r.ErrorMsg()); "
                        "note(r.Data().length)")
                  .has_value());
  EXPECT_EQ(Note(0), "");
  EXPECT_EQ(Note(1), std::to_string(big.size()));
}

// The steps build on one another: each successful write changes the content the next one starts
// from, so their order matters.
TEST_F(VfsBridgeTest, WriteFileAsBytes) {
  // The bytes overwrite from the offset; the file keeps every byte beyond them, from the start
  // as well as further in.
  WriteAll(root_ / "plain" / "ten.txt", "0123456789");
  ASSERT_TRUE(RunOnDisk("note(d.WriteFileAsText('/ten.txt', 'abc', 0, FromStart).Ok())").has_value());
  EXPECT_EQ(Note(0), "true");
  EXPECT_EQ(ReadAll(root_ / "plain" / "ten.txt"), "abc3456789");
  // The codes 65 and 66 are "AB" and replace the bytes at offsets 4 and 5, the "45" left by the
  // previous step.
  ASSERT_TRUE(RunOnDisk("note(d.WriteFileAsBytes('/ten.txt', [65, 66], 4, FromStart).ErrorMsg())").has_value());
  EXPECT_EQ(Note(0), "");
  EXPECT_EQ(ReadAll(root_ / "plain" / "ten.txt"), "abc3AB6789");
  // Both spellings of the hex digit decode to "Z". Two bytes back from the end of a ten-byte file
  // is offset 8, so "89" becomes "ZZ" and the length stays at 10.
  ASSERT_TRUE(RunOnDisk("note(d.WriteFileAsHex('/ten.txt', '5A5a', -2, FromEnd).ErrorMsg())").has_value());
  EXPECT_EQ(Note(0), "");
  EXPECT_EQ(ReadAll(root_ / "plain" / "ten.txt"), "abc3AB67ZZ");
  ASSERT_TRUE(RunOnDisk("note(d.WriteFileAsText('/ten.txt', 'xyz', 12, FromStart).ErrorMsg())").has_value());
  EXPECT_EQ(Note(0), "");
  // Writing at 12 in a ten-byte file leaves two zero bytes at 10 and 11, for 15 bytes in total.
  // The explicit length is needed because a plain literal would be cut at the first zero byte.
  EXPECT_EQ(ReadAll(root_ / "plain" / "ten.txt"), std::string("abc3AB67ZZ\0\0xyz", 15));

  // A missing file is neither created nor written.
  ASSERT_TRUE(RunOnDisk("note(d.WriteFileAsText('/missing.txt', 'x', 0, FromStart).Ok())").has_value());
  EXPECT_EQ(Note(0), "false");
  EXPECT_FALSE(fs::exists(root_ / "plain" / "missing.txt"));
  // Bad hex fails before anything is opened.
  ASSERT_TRUE(RunOnDisk("var r = d.WriteFileAsHex('/ten.txt', 'zz', 0, FromStart); note(r.Ok()); note(r.ErrorMsg())")
                  .has_value());
  EXPECT_EQ(Note(0), "false");
  EXPECT_EQ(Note(1), "encoding/hex: invalid byte: U+007A 'z'");
  EXPECT_EQ(ReadAll(root_ / "plain" / "ten.txt"), std::string("abc3AB67ZZ\0\0xyz", 15));
}

// One script makes all the calls, so the Note indexes follow the order of its note() calls;
// inserting a call shifts the expectations after it.
TEST_F(VfsBridgeTest, EntriesListingAndResultObjects) {
  WriteAll(root_ / "plain" / "b.txt", "bb");
  WriteAll(root_ / "plain" / "a" / "x.txt", "xxx");
  ASSERT_TRUE(RunOnDisk(
                  "var r = d.ReadDir('/', 'NAME', 'asc'); note(r.Infos().map(i => i.Name + ':' + i.Type).join(','));"
                  "r = d.ReadDir('/', 'size', 'DESC'); note(r.Infos().map(i => i.Name).join(','));"
                  "r = d.ReadDir('/', SortByName, SortDesc); note(r.Infos().map(i => i.Name).join(','));"
                  "var s = d.Stat('/b.txt'); var i = s.Info();"
                  "note([s.Ok(), s.Error(), i.Name, i.Type, i.Size, i.TimeStamp instanceof Date].join(','));"
                  "var m = d.Stat('/nope'); note(m.Ok() + ':' + (m.Error() !== null) + ':' + (m.ErrorMsg().length > 0));"
                  "note(JSON.stringify(Object.keys(m.Info())));"
                  "note(d.ReadDir('/nope', '', '').Infos().length);"
                  "note(d.MkdirAll('/p/q').Ok()); note(d.Rename('/b.txt', '/p/q/b.txt').Ok());"
                  "note(d.TreeSize('/').Size()); note(d.Remove('/p/q/b.txt').Ok()); note(d.RemoveAll('/p').Ok());"
                  "note(d.Chtimes('/ten.txt', new Date(86400000), '2024-02-29').Ok());"
                  "try { d.Chtimes('/ten.txt', '1000-01-01', '1000-01-01'); note('set'); }"
                  " catch (e) { note(e.name + ': ' + e.message); }")
                  .has_value());
  EXPECT_EQ(Note(0), "a:DIR,b.txt:FILE,ten.txt:FILE");
  EXPECT_EQ(Note(1), "b.txt,ten.txt,a");  // by size (a folder's is its block), ascending: "DESC" is not "desc"
  EXPECT_EQ(Note(2), "ten.txt,b.txt,a");
  // The empty second field is the absent error: joining an array in JavaScript turns null into an
  // empty string.
  EXPECT_EQ(Note(3), "true,,b.txt,FILE,2,true");
  EXPECT_EQ(Note(4), "false:true:true");
  // A failed listing still returns an array, of length 0, so a script can loop over it without
  // checking Ok() first.
  EXPECT_EQ(Note(6), "0");
  EXPECT_EQ(Note(7), "true");
  EXPECT_EQ(Note(8), "true");
  EXPECT_EQ(Note(10), "true");
  EXPECT_EQ(Note(11), "true");
  EXPECT_EQ(Note(12), "true");
  // A date a script can write but a file time cannot hold is refused, not wrapped.
  EXPECT_EQ(Note(13), "RangeError: the date-time is outside the range of file times (1677-09-21 to 2262-04-11)");
  EXPECT_FALSE(fs::exists(root_ / "plain" / "p"));
  struct stat st;
  ASSERT_EQ(::stat((root_ / "plain" / "ten.txt").c_str(), &st), 0);
  // This is 2024-02-29 00:00 UTC, the last argument of Chtimes. The argument before it is 86400
  // seconds, 2 January 1970, so swapping the two times would show up here.
  EXPECT_EQ(st.st_mtime, 1709164800);
}

// A failed construction is not an ordinary script exception: it stops the run, and the script's
// own catch does not get to handle it.
TEST_F(VfsBridgeTest, ConstructionFailuresEndTheRun) {
  struct Case {
    const char* source;
    std::string want;
  };
  const Case cases[] = {
      {"new VirtualFS('', '', '')", "scripting engine recovered from: kavel: invalid argument: vfstype"},
      {"new VirtualFS('Disk', '', '')", "scripting engine recovered from: kavel: invalid argument: target"},
      // A payload that does not decode ends the run rather than falling back to ambient credentials.
      {"new VirtualFS('S3', 's3://bucket', 'not json')", "scripting engine recovered from: s3: the payload is not a JSON object"},
      {"new VirtualFS('Azure', 'azblob://c', '')", "scripting engine recovered from: account name cannot be empty"},
      {"new VirtualFS('GCP', 'gs://', '{}')", "scripting engine recovered from: bucket name cannot be empty"},
  };
  for (const Case& c : cases) {
    // Logged lines accumulate over the rows, so the check is for exactly one more "recover" line
    // than before this run.
    size_t before = LinesOf("recover").size();
    // If catch could swallow the failure, the script would carry on to Log('never') and the run
    // would end without this error text.
    EXPECT_EQ(ErrorText(Run(std::string("try { ") + c.source + " } catch (e) {} Log('never')")), c.want) << c.source;
    EXPECT_EQ(LinesOf("recover").size(), before + 1) << c.source;
  }
  EXPECT_TRUE(LinesOf("Log").empty());
  // Type words match exactly: "s3" in lower case is refused, not taken for a local disk.
  EXPECT_EQ(ErrorText(Run("new VirtualFS('s3', ROOT, '')")),
            "scripting engine recovered from: kavel: unknown VFS type \"s3\"");
  EXPECT_EQ(ErrorText(Run("new VirtualFS('disk', ROOT, '')")),
            "scripting engine recovered from: kavel: unknown VFS type \"disk\"");
  // A payload that does not decode is a plain local disk.
  EXPECT_EQ(ErrorText(Run("var d = new VirtualFS('Disk', ROOT, 'not json'); if (!d.Stat('/plain').Ok()) throw 'x'")),
            "");
  // A root that does not exist fails in the back-end and ends the run.
  EXPECT_NE(ErrorText(Run("new VirtualFS('Disk', '/no/such/folder/here', '')")).find("scripting engine recovered from: "),
            std::string::npos);
  // With only a type word and a target the payload is the text "undefined": a plain disk.
  EXPECT_EQ(ErrorText(Run("var d = VirtualFS('Disk', ROOT); if (!d.Stat('/plain/ten.txt').Ok()) throw 'x'")), "");
}

// Follows a construction from the script through the registry to a factory, and checks what the
// factory is handed: the type, target and payload as written in the script, plus the session, user
// and permission checker of the run.
TEST_F(VfsBridgeTest, OtherTypeWordsResolveThroughTheBackEndRegistry) {
  api::vfs::VFSBackendRequest seen;
  api::vfs::RegisterVFSBackend(
      "SFTP", [&](const api::vfs::VFSBackendRequest& req) -> base::Result<kavel::VirtualFSPtr> {
        // The request is copied out so that its fields can be checked after the run has ended.
        seen = req;
        // Stands in for a remote back-end: a local disk under the test's root.
        return kavel::localfs::New({kavel::WithLogCallback(req.log),
                                    kavel::WithPermissionChecker(req.checker),
                                    kavel::WithRoot((root_ / "plain").string())});
      });
  api::vfs::RegisterVFSBackend(
      "FERROX", [](const api::vfs::VFSBackendRequest& req) -> base::Result<kavel::VirtualFSPtr> {
        // The pointer form of any_cast gives null on a type mismatch instead of throwing. The
        // client supplied below is a string, not an int, so this branch is taken.
        if (std::any_cast<int>(&req.ferrox_client) == nullptr)
          return base::Fail(base::Error(std::string(api::vfs::kUnexpectedFerroxClient)));
        return base::Fail(base::Error("not reached"));
      });
  engine_.CurrentUser = "alice";
  engine_.OnFerroxClientNeeded = [] { return std::any(std::string("not a client")); };
  ASSERT_TRUE(Run("var s = new VirtualFS(VfsTypeSFTP, 'sftp://host/base', '{\"username\":\"bob\"}');"
                  "note(s.ReadFileAsText('/ten.txt', 2, 0, 0).Data())")
                  .has_value());
  EXPECT_EQ(Note(0), "01");
  EXPECT_EQ(seen.type, "SFTP");
  EXPECT_EQ(seen.target, "sftp://host/base");
  EXPECT_EQ(seen.payload, "{\"username\":\"bob\"}");
  EXPECT_EQ(seen.session, "script-7");
  EXPECT_EQ(seen.user, "alice");
  ASSERT_NE(seen.checker, nullptr);
  EXPECT_EQ(ErrorText(Run("new VirtualFS('FERROX', 'ferrox://x/', '')")),
            "scripting engine recovered from: kavel: unexpected FERROX client type");
  // Registering a null factory withdraws the type, as the last expectation shows. The SFTP factory
  // refers to the local variable seen and to this fixture, so it must not stay registered once the
  // test returns.
  api::vfs::RegisterVFSBackend("SFTP", nullptr);
  api::vfs::RegisterVFSBackend("FERROX", nullptr);
  EXPECT_EQ(ErrorText(Run("new VirtualFS('SFTP', 'sftp://host/', '')")),
            "scripting engine recovered from: kavel: SFTP support not available in this build");
}

TEST_F(VfsBridgeTest, BackEndsLogThroughTheRunWithTheScriptIdentity) {
  ASSERT_TRUE(RunOnDisk("d.WriteFileAsText('/ten.txt', 'abcdefghij', 0, FromStart); d.Stat('/nope')").has_value());
  // The loop skips lines from other originators and would pass with no matching line at all; these
  // flags require that both the open and the failed Stat were really logged.
  bool saw_open = false, saw_failure = false;
  for (auto& l : Lines()) {
    if (l.value("originator", "") != "vfs-localfs") continue;
    EXPECT_EQ(l["subsystem"], "scripting");
    EXPECT_EQ(l["scriptId"], "script-7");
    EXPECT_EQ(l["scriptName"], "nightly copy");
    if (l.value("fn", "") == "OpenFile") saw_open = true;
    if (l.value("fn", "") == "Stat" && l.contains("error")) saw_failure = true;
  }
  EXPECT_TRUE(saw_open);
  EXPECT_TRUE(saw_failure);
}

TEST_F(VfsBridgeTest, VirtualFSByNameBuildsTheStoredDefinition) {
  // The hook covers three outcomes: a usable definition, one that is found but cannot be built
  // because its target is empty, and a name that is not known.
  engine_.OnVFSByNameNeeded = [this](std::string_view name) -> base::Result<VFSDefinition> {
    if (name == "plain") return VFSDefinition{"Disk", (root_ / "plain").string(), ""};
    if (name == "broken") return VFSDefinition{"Disk", "", ""};
    return base::Fail(base::Errorf("no VFS named {}", name));
  };
  ASSERT_TRUE(Run("var p = new VirtualFSByName('plain'); note(p.ReadFileAsText('/ten.txt', 3, 0, 0).Data())").has_value());
  EXPECT_EQ(Note(0), "012");
  // The name is escaped where the message quotes the call, but the hook's own text after it is
  // passed on unchanged, with a bare quote.
  EXPECT_EQ(ErrorText(Run("new VirtualFSByName('bro\"ken')")),
            "scripting engine recovered from: new VirtualFSByName(\"bro\\\"ken\"): no VFS named bro\"ken");
  // Here the lookup succeeds and building fails, so the message gains "could not construct VFS"
  // ahead of the back-end's reason.
  EXPECT_EQ(ErrorText(Run("new VirtualFSByName('broken')")),
            "scripting engine recovered from: new VirtualFSByName(\"broken\"): could not construct VFS: kavel: "
            "invalid argument: target");
}

TEST_F(VfsBridgeTest, CopiesATreeBetweenAPlainAndAnEncryptedDisk) {
  WriteAll(root_ / "plain" / "tree" / "a.txt", "alpha");
  WriteAll(root_ / "plain" / "tree" / "sub" / "deeper" / "b.txt", std::string(100000, 'b'));
  // The roots must exist before the script runs, since a disk whose root is missing ends the run
  // on construction.
  fs::create_directories(root_ / "vault");
  fs::create_directories(root_ / "back");
  ASSERT_TRUE(Run("var plain = new VirtualFS('Disk', ROOT + '/plain', '');"
                  "var vault = new VirtualFS('Disk', ROOT + '/vault', '{\"encryption_pass\":\"correct horse\"}');"
                  "var back = new VirtualFS('Disk', ROOT + '/back', '');" +
                  std::string(kCopyTree) +
                  "note(copyTree(plain, '/tree', vault, '/t'));"
                  "note(vault.ReadFileAsText('/t/a.txt', 0, 0, 0).Data());"
                  "note(vault.Stat('/t/sub/deeper/b.txt').Info().Size);"
                  "note(copyTree(vault, '/t', back, '/restored'));"
                  "note(vault.WriteFileAsText('/t/a.txt', 'gamma', 0, FromStart).ErrorMsg());"
                  "note(vault.ReadFileAsText('/t/a.txt', 0, 0, 0).Data());"
                  "var rr = vault.ReadFileAsText('/t/sub/deeper/b.txt', 5, 99990, 0); note(rr.Data() + rr.ErrorMsg());"
                  "var all = vault.ReadFileAsText('/t/sub/deeper/b.txt', 200000, 0, 0); note(all.Data().length);")
                  .has_value())
      << ErrorText(Run(""));
  // copyTree returns an empty string on success and otherwise the first error message, so a failed
  // copy shows its reason here.
  EXPECT_EQ(Note(0), "");
  EXPECT_EQ(Note(1), "alpha");
  // Stat reports the length of the readable content, not of what is stored.
  EXPECT_EQ(Note(2), "100000");
  EXPECT_EQ(Note(3), "");
  // A sealed file cannot be patched in place: the encrypted disk refuses a write that would keep
  // the rest of the file, and the file stays as it was.
  EXPECT_EQ(Note(4), "appending to files in this VFS type is not supported");
  EXPECT_EQ(Note(5), "alpha");
  EXPECT_EQ(Note(6), "bbbbb");
  EXPECT_EQ(Note(7), "100000");  // the whole range, though the decrypting stream delivers it in parts
  // On the encrypted disk the content is not readable as it stands; back on a plain one it is.
  std::string stored = ReadAll(root_ / "vault" / "t" / "a.txt");
  // ReadAll gives an empty string for a missing file, and the search below would then find nothing
  // and pass without proof.
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(stored.find("alpha"), std::string::npos);
  EXPECT_EQ(ReadAll(root_ / "back" / "restored" / "a.txt"), "alpha");
  EXPECT_EQ(ReadAll(root_ / "back" / "restored" / "sub" / "deeper" / "b.txt"), std::string(100000, 'b'));
}

TEST_F(VfsBridgeTest, CopiesATreeBetweenTwoDisks) {
  WriteAll(root_ / "plain" / "tree" / "a.txt", "alpha");
  WriteAll(root_ / "plain" / "tree" / "sub" / "b.txt", "beta");
  fs::create_directories(root_ / "other");
  ASSERT_TRUE(Run("var src = new VirtualFS('Disk', ROOT + '/plain', '');"
                  "var dst = new VirtualFS('Disk', ROOT + '/other', '');" +
                  std::string(kCopyTree) +
                  "note(copyTree(src, '/tree', dst, '/copy'));"
                  "note(dst.ReadFileAsText('/copy/sub/b.txt', 0, 0, 0).Data());"
                  "note(src.CopyToVFS('/tree/a.txt', {}, '/x').ErrorMsg());")
                  .has_value());
  EXPECT_EQ(Note(0), "");
  EXPECT_EQ(Note(1), "beta");
  // A target that is a plain object gives an error result the script can inspect; the run goes on.
  EXPECT_EQ(Note(2), "kavel: the target is not a virtual file system");
  EXPECT_EQ(ReadAll(root_ / "other" / "copy" / "a.txt"), "alpha");
}

}  // namespace
}  // namespace skrivo
