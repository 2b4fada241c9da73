// Scripts on the object-store file systems, against real servers on loopback (s3rver, azurite
// and the GCS fake): a tree copied local -> S3 -> Azure -> GCS -> encrypted local arrives whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/object_stores.h"
#include "base/testing/temp_dir.h"
#include "skrivo/engine_test_util.h"
#include "skrivo/host/host_call.h"
#include "skrivo/host/runtime.h"

namespace skrivo {
namespace {

namespace fs = std::filesystem;
using base::testing::ObjectStoreKind;
using base::testing::ObjectStoreServer;

// Holds the three servers together: TheServers returns either all of them or null, so its callers
// need only one check.
struct Servers {
  std::unique_ptr<ObjectStoreServer> s3, azure, gcs;
};

// Started at first use, stopped when the process exits.
Servers* TheServers() {
  // The lambda runs once per process. A failed start is remembered as null, so later tests do not
  // try again.
  static std::unique_ptr<Servers> servers = [] {
    auto s = std::make_unique<Servers>();
    auto s3 = ObjectStoreServer::Start(ObjectStoreKind::kS3, {"bkt"});
    auto az = ObjectStoreServer::Start(ObjectStoreKind::kAzure, {"cont"});
    auto gcs = ObjectStoreServer::Start(ObjectStoreKind::kGcs, {"gbkt"});
    // An ASSERT would not compile here, because it returns void from a lambda that returns a
    // value.
    EXPECT_TRUE(s3.has_value() && az.has_value() && gcs.has_value());
    // The typed null gives both returns of the lambda the same type. Servers that did start are
    // released with the local variables.
    if (!s3 || !az || !gcs) return std::unique_ptr<Servers>();
    s->s3 = std::move(*s3);
    s->azure = std::move(*az);
    s->gcs = std::move(*gcs);
    ::setenv("STORAGE_EMULATOR_HOST", s->gcs->endpoint().c_str(), 1);
    return s;
  }();
  return servers.get();
}

// Copies a tree file by file (CopyToVFS) and lists every file with its SHA-256, as computed
// by the script on the local disk at the end.
constexpr std::string_view kScript = R"(
function copyTree(from, fromPath, to, toPath) {
  var made = to.MkdirAll(toPath);
  if (!made.Ok()) throw 'MkdirAll ' + toPath + ': ' + made.ErrorMsg();
  var list = from.ReadDir(fromPath, SortByName, SortAsc);
  if (!list.Ok()) throw 'ReadDir ' + fromPath + ': ' + list.ErrorMsg();
  for (var item of list.Infos()) {
    if (item.Type === 'DIR') {
      copyTree(from, fromPath + '/' + item.Name, to, toPath + '/' + item.Name);
      continue;
    }
    var r = from.CopyToVFS(fromPath + '/' + item.Name, to, toPath + '/' + item.Name);
    if (!r.Ok()) throw 'CopyToVFS ' + fromPath + '/' + item.Name + ': ' + r.ErrorMsg();
  }
}
var local = new VirtualFS(VfsTypeDisk, ROOT + '/src', '');
var s3 = new VirtualFS(VfsTypeS3, 's3://bkt/chain', S3_PAYLOAD);
var az = new VirtualFS(VfsTypeAzure, 'azblob://cont/chain', AZ_PAYLOAD);
var gcs = new VirtualFS(VfsTypeGCS, 'gs://gbkt/chain', GCS_PAYLOAD);
var enc = new VirtualFS(VfsTypeDisk, ROOT + '/enc', '{"encryption_pass":"chain pass"}');
copyTree(local, '/', s3, '/tree');
copyTree(s3, '/tree', az, '/tree');
copyTree(az, '/tree', gcs, '/tree');
copyTree(gcs, '/tree', enc, '/tree');
var size = gcs.TreeSize('/tree');
if (!size.Ok()) throw size.ErrorMsg();
note('size', String(size.Size()));
enc.ExportFile('/tree/a/b/big.bin', ROOT + '/out/big.bin');
enc.ExportFile('/tree/top.txt', ROOT + '/out/top.txt');
enc.ExportFile('/tree/a/empty', ROOT + '/out/empty');
)";

// Fixture whose scripts see the temporary folder as ROOT, the stores' settings as JSON strings,
// and a note function that carries results back to the test. Run reports only a status, so the
// expectations on script values read notes_.
class CloudVfsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Each Run has a fresh global scope, so the globals are set by an extension and not just once.
    // The lambda captures the fixture and reads its members while a run is being set up.
    engine_.AddExtension([this](Runtime& rt) {
      rt.SetGlobal("ROOT", root_.string());
      rt.SetGlobal("note", HostValue::Function([this](Args& a) {
                     // A second note under the same name replaces the first.
                     notes_[a.Text(0)] = a.Text(1);
                     return HostValue();
                   }));
      // Without servers the payload globals stay undefined, which is why each test first asserts
      // that TheServers is not null.
      if (Servers* s = TheServers()) {
        // The settings are dumped to text because the script passes them to VirtualFS as a string.
        // Path-style requests name the bucket in the path, so the loopback endpoint needs no host
        // name per bucket.
        rt.SetGlobal("S3_PAYLOAD", nlohmann::json{{"access_key", s->s3->access_key()},
                                                  {"access_secret", s->s3->secret_key()},
                                                  {"endpoint", s->s3->endpoint()},
                                                  {"legacy_path_style", true}}
                                       .dump());
        rt.SetGlobal("AZ_PAYLOAD", nlohmann::json{{"account_name", s->azure->account()},
                                                  {"account_key", s->azure->account_key()},
                                                  {"endpoint", s->azure->endpoint()}}
                                       .dump());
        // This payload has no endpoint, unlike the other two; the address of the GCS server goes
        // into STORAGE_EMULATOR_HOST, which TheServers sets before it returns.
        rt.SetGlobal("GCS_PAYLOAD",
                     nlohmann::json{{"credentials_json", s->gcs->ServiceAccountJson()}}.dump());
      }
    });
  }
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as "", the same as
  // an empty one.
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static void Write(const fs::path& p, const std::string& data) {
    // Making the parent folders lets a test name a nested path directly. The temporary stream is
    // closed at the end of the next statement, so the data is on its way to disk before a script
    // runs.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  // Must be declared before root_: members are initialised in this order, and root_ takes its path
  // from tmp_.
  base::testing::TempDir tmp_;
  const fs::path root_ = tmp_.path();
  std::map<std::string, std::string> notes_;
};

TEST_F(CloudVfsTest, TreeTravelsLocalToS3ToAzureToGcsToEncryptedLocal) {
  ASSERT_NE(TheServers(), nullptr);
  std::string big(12 << 20, '\0');  // more than one part or block on every store
  // As 131 is odd, i * 131 runs through all 256 byte values, and i / 4096 moves the sequence on by
  // one in each 4 KiB block. Byte 0 is 0, byte 1 is 131 and byte 4096 is 1, so neighbouring blocks
  // differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131 + i / 4096) % 256);
  Write(root_ / "src" / "a" / "b" / "big.bin", big);
  Write(root_ / "src" / "top.txt", "top level");
  Write(root_ / "src" / "a" / "empty", "");
  fs::create_directories(root_ / "enc");
  auto st = Run(kScript);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The 9 is the length of "top level" and the empty file adds nothing: 12582912 + 9 = 12582921.
  EXPECT_EQ(notes_["size"], std::to_string(big.size() + 9));
  // These bytes have passed through all three stores and the encrypted disk before the export.
  EXPECT_EQ(Slurp(root_ / "out" / "big.bin"), big);
  EXPECT_EQ(Slurp(root_ / "out" / "top.txt"), "top level");
  // Slurp could not tell an empty file from a missing one, so existence and size are checked
  // directly.
  EXPECT_TRUE(fs::exists(root_ / "out" / "empty"));
  EXPECT_EQ(fs::file_size(root_ / "out" / "empty"), 0u);
  // What the encrypted disk stores is not the plain text.
  EXPECT_EQ(Slurp(root_ / "enc" / "tree" / "top.txt").find("top level"), std::string::npos);
}

// The script knows only the name "archive"; type, address and keys come from the host's hook, and
// the calls that follow show whether that definition gives a working file system.
TEST_F(CloudVfsTest, StoredDefinitionsBuildTheBackEnds) {
  ASSERT_NE(TheServers(), nullptr);
  Servers* s = TheServers();
  // The captured pointer refers to the process-wide servers, so it stays valid for as long as the
  // hook can be called.
  engine_.OnVFSByNameNeeded = [s](std::string_view name) -> base::Result<VFSDefinition> {
    if (name != "archive") return base::Fail(base::Error("no such VFS"));
    return VFSDefinition{"S3", "s3://bkt/byname",
                         nlohmann::json{{"access_key", s->s3->access_key()},
                                        {"access_secret", s->s3->secret_key()},
                                        {"endpoint", s->s3->endpoint()},
                                        {"legacy_path_style", true}}
                             .dump()};
  };
  Write(root_ / "in.txt", "imported");
  auto st = Run(R"(
var v = new VirtualFSByName('archive');
var w = v.WriteFileAsText('/x.txt', 'hello', 0, FromStart);
note('write', w.ErrorMsg());
var made = v.MkdirAll('/d');
var imported = v.ImportFile(ROOT + '/in.txt', '/d/in.txt');
note('import', imported.ErrorMsg());
note('read', v.ReadFileAsText('/d/in.txt', 0, 0, FromStart).Data());
)");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // The bridge writes with write-only alone: a missing object is not created.
  EXPECT_EQ(notes_["write"], "file does not exist");
  // An empty message means that no error occurred. The import creates its object, where the write
  // above did not.
  EXPECT_EQ(notes_["import"], "");
  EXPECT_EQ(notes_["read"], "imported");
}

}  // namespace
}  // namespace skrivo
