// Hashing of byte ranges and tree size.
#include <gtest/gtest.h>

#include "kavel/localfs/fixture_test.h"

namespace kavel::localfs {
namespace {

using testing::WriteFile;

// Checks Hash and TreeSize through the virtual file system of the fixture, against files written
// straight to its local folder. The hash tests use the 11 bytes "hello world" and cover the
// algorithm names, the edges of the byte range and the refusals. The tree tests check what counts
// towards the sum and that an unreadable folder fails the whole call. Some tests also read the
// recorded log, where the last line belongs to the latest call.
class HashTest : public testing::LocalFSFixture {};

TEST_F(HashTest, Algorithms) {
  WriteFile(P("hw.txt"), "hello world");
  const std::pair<const char*, const char*> cases[] = {
      {"md5", "5eb63bbbe01eeed093cb22bb8f5acdc3"},
      {"sha1", "2aae6c35c94fcfb415dbe95f408b9ce91ee846ed"},
      {"crc32", "0d4a1185"},
      {"sha256", "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9"},
      {"sha384",
       "fdbd8e75a67f29f701a4e040385e2e23986303ea10239211af907fcbb83578b3e417cb71ce646efd0819dd8c088de1bd"},
      {"sha512",
       "309ecc489c12d6eb4cc40f50c902f2b4d0ed77ee511a7c7a9bcd3ca86d4cd86f989dd35bc5ff499670da34255b45b0cfd830e"
       "81f605dcf7dc5542e93ae9cd76f"},
      {"sha3-256", "644bcc7e564373040999aac89e7622f3ca71fba1d972fd94a31c3bfbf24e3938"},
      {"sha3-384",
       "83bff28dde1b1bf5810071c6643c08e5b05bdb836effd70b403ea8ea0a634dc4997eb1053aa3593f590f9c63630dd90b"},
      {"sha3-512",
       "840006653e9ac9e95117a15c915caab81662918e925de9e004f774ff82d7079a40d4d27b1b372657c61d46d470304c88c788b"
       "3a4527ad074d1dccbee5dbaa99a"},
  };
  // Start 0 and end 0 select the whole file.
  for (auto [algo, want] : cases) {
    auto h = fs_->Hash(ctx(), "/hw.txt", algo, 0, 0);
    ASSERT_TRUE(h.has_value()) << algo << ": " << h.error().message();
    EXPECT_EQ(*h, want) << algo;
  }
  // The last "Hash" line comes from the last round of the loop, so it must carry the sha3-512
  // value, entry 8 of the table.
  auto line = log_.Of("Hash").back();
  EXPECT_EQ(line.step, "hashed");
  EXPECT_EQ(line.Field("hashcode"), cases[8].second);
}

TEST_F(HashTest, Ranges) {
  WriteFile(P("hw.txt"), "hello world");
  // SHA-256 of no bytes at all, the result for a range that selects nothing.
  const std::string empty_sha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(*fs_->Hash(ctx(), "/hw.txt", "sha256", 2, 7),
            "723465583f1ce6338f179b54217a2b202ee2873a50e46d6bc744c7a167e80e7e");  // "llo w"
  EXPECT_EQ(*fs_->Hash(ctx(), "/hw.txt", "sha256", -5, 0),
            "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  // Seeking beyond the end is allowed, and with an open end the first read just finds no data: an
  // empty digest, not an error.
  EXPECT_EQ(*fs_->Hash(ctx(), "/hw.txt", "sha256", 50, 0), empty_sha);
  EXPECT_EQ(*fs_->Hash(ctx(), "/hw.txt", "sha256", 7, 7), empty_sha);
  EXPECT_EQ(*fs_->Hash(ctx(), "/hw.txt", "sha256", 7, 3), empty_sha);
  // The file has 11 bytes, so after reading them one of the 12 is still owed when the end comes,
  // and that is an error.
  auto past = fs_->Hash(ctx(), "/hw.txt", "sha256", 0, 12);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "EOF");
  EXPECT_TRUE(log_.Has("Hash", "getHashForLocalFS", scribbet::SeverityError));
}

TEST_F(HashTest, Failures) {
  WriteFile(P("hw.txt"), "hello world");
  std::filesystem::create_directory(P("d"));
  auto upper = fs_->Hash(ctx(), "/hw.txt", "SHA256", 0, 0);
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().message(), "unsupported hash type: SHA256");
  EXPECT_EQ(fs_->Hash(ctx(), "/d", "sha256", 0, 0).error(), ErrNotAFile);
  EXPECT_TRUE(IsNotExist(fs_->Hash(ctx(), "/missing", "sha256", 0, 0).error()));
  // This comes last because it takes the download right from the file that the earlier checks use.
  checker_->AddPath("/hw.txt", {0});
  EXPECT_EQ(fs_->Hash(ctx(), "/hw.txt", "sha256", 0, 0).error(), ErrPermDownload);
}

TEST_F(HashTest, TreeSize) {
  std::filesystem::create_directory(P("empty"));
  EXPECT_EQ(*fs_->TreeSize(ctx(), "/empty"), 0);
  WriteFile(P("t/a"), "12345");
  WriteFile(P("t/sub/b"), "123");
  WriteFile(P("t/sub/deeper/c"), "1");
  ASSERT_EQ(::symlink("/does/not/matter/at/all", P("t/link").c_str()), 0);
  // A link counts with the length of its target text, 23 bytes here; the target need not exist.
  const int64_t link_size = std::string("/does/not/matter/at/all").size();
  // The files give 5 + 3 + 1 = 9; the folders' own sizes are not added.
  EXPECT_EQ(*fs_->TreeSize(ctx(), "/t"), 9 + link_size);
  EXPECT_EQ(fs_->TreeSize(ctx(), "/t/a").error(), ErrNotADirectory);
  auto line = log_.Of("TreeSize");
  EXPECT_TRUE(log_.Has("TreeSize", "size calculated", scribbet::SeverityDebug));
  EXPECT_TRUE(log_.Has("TreeSize", "info.IsDir", scribbet::SeverityError));
}

TEST_F(HashTest, TreeSizeFailsOnUnreadableSubdirectory) {
  WriteFile(P("t/a"), "12345");
  WriteFile(P("t/locked/b"), "123");
  // Mode bits do not hold back root, so the call below has to run as an unprivileged user to meet
  // the refusal.
  ASSERT_EQ(::chmod(P("t/locked").c_str(), 0), 0);
  auto fs = fs_;
  std::string problem = testing::RunAsNobody([&]() -> std::string {
    auto size = fs->TreeSize(base::Background(), "/t");
    if (size) return "tree size succeeded: " + std::to_string(*size);
    if (size.error().code() != EACCES) return "unexpected error: " + size.error().message();
    // An empty string means that all went as expected; other text shows up in the comparison
    // below.
    return "";
  });
  EXPECT_EQ(problem, "");
}

}  // namespace
}  // namespace kavel::localfs
