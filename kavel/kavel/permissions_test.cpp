/*
 * Exercises the path permission checker: which error a failed check yields, how pattern, exact and
 * inherited entries rank, what adding and removing entries changes, and how the container of a
 * path is derived. Each test builds its own checker from a small table and compares the error of a
 * check with the expected permission error. The last test runs checks on one thread while another
 * edits the table.
 */
#include "kavel/kavel/permissions.h"

#include <gtest/gtest.h>

#include <thread>

#include "kavel/kavel/errors.h"

namespace kavel {
namespace {

// The error of a check, or no error.
base::Error Check(PermissionChecker& pc, std::string_view path, const PermList& codes) {
  return base::ErrorOf(pc.CheckPerms(path, codes));
}

TEST(PermCheckerTest, FirstMissingCodeInRequestOrder) {
  PermChecker pc(std::map<std::string, PermList>{{"/", {0, 5}}});
  EXPECT_TRUE(Check(pc, "/in/a.csv", {5}).ok());
  EXPECT_EQ(Check(pc, "/in/a.csv", {5, 6}), ErrPermUpload);
  // Both codes are missing here and in the next line, so the request order alone decides which
  // error comes back.
  EXPECT_EQ(Check(pc, "/in/a.csv", {6, 7}), ErrPermUpload);
  EXPECT_EQ(Check(pc, "/in/a.csv", {7, 6}), ErrPermOverwrite);
}

TEST(PermCheckerTest, EmptyMapRefusesEveryCode) {
  PermChecker pc;
  const base::Error want[] = {ErrPermListDir,      ErrPermMakeDir,    ErrPermEditDirMeta, ErrPermRenameDir,
                              ErrPermDeleteDir,    ErrPermDownload,   ErrPermUpload,      ErrPermOverwrite,
                              ErrPermEditFileMeta, ErrPermRenameFile, ErrPermDeleteFile,  ErrPermSymlink};
  // The code doubles as the index into want, so that array has to stay in code order.
  for (int code = 0; code < 12; ++code) EXPECT_EQ(Check(pc, "/x", {code}), want[code]) << code;
  EXPECT_EQ(Check(pc, "/x", {12}), ErrPermUnknown);
  EXPECT_EQ(Check(pc, "/x", {-1}), ErrPermUnknown);
  // An empty request has nothing to refuse, so it succeeds even without a single entry.
  EXPECT_TRUE(Check(pc, "/x", {}).ok());
}

TEST(PermCheckerTest, PatternKeysDecideFirstAndDoNotCrossSlash) {
  PermChecker pc({{"/", AllPerms()}, {"/in/*.csv", {0}}});
  EXPECT_EQ(Check(pc, "/in/a.csv", {10}), ErrPermDeleteFile);
  // "*" stops at a slash, so this path misses the pattern and inherits every code from "/".
  EXPECT_TRUE(Check(pc, "/in/sub/a.csv", {10}).ok());
  // A pattern beats an exact entry for the same path.
  pc.AddPath("/in/a.csv", AllPerms());
  EXPECT_EQ(Check(pc, "/in/a.csv", {10}), ErrPermDeleteFile);
}

TEST(PermCheckerTest, BracketKeyWithoutWildcardIsLiteral) {
  PermChecker pc({{"/", {0}}, {"/d/[ab]", {0, 5}}});
  EXPECT_TRUE(Check(pc, "/d/[ab]/x", {5}).ok());
  // Read as a pattern the key would cover /d/a and grant 5; as literal text it does not, and "/"
  // gives only 0.
  EXPECT_EQ(Check(pc, "/d/a/x", {5}), ErrPermDownload);
}

TEST(PermCheckerTest, NearestAncestorIsInherited) {
  PermChecker pc({{"/", {0}}, {"/in", {0, 5}}});
  EXPECT_TRUE(Check(pc, "/in/deep/x", {0, 5}).ok());
  // Ancestors are whole path elements: /inbox merely shares letters with /in and inherits from
  // "/".
  EXPECT_EQ(Check(pc, "/inbox", {5}), ErrPermDownload);
  EXPECT_TRUE(Check(pc, "/inbox", {0}).ok());
  // A relative element walks to "." (no entry) and stops there.
  EXPECT_EQ(Check(pc, "x", {0}), ErrPermListDir);
}

TEST(PermCheckerTest, AddAndRemovePath) {
  PermChecker pc(std::map<std::string, PermList>{{"/", {0}}});
  pc.RemovePath("/");
  EXPECT_TRUE(Check(pc, "/a", {0}).ok());
  pc.AddPath("", {5});
  // The empty path was dropped, not stored as "/", so 5 is still missing here.
  EXPECT_EQ(Check(pc, "/a", {5}), ErrPermDownload);
  pc.AddPath("/a", {5});
  EXPECT_TRUE(Check(pc, "/a/b", {5}).ok());
  pc.AddPath("/a", {6});  // replaces
  EXPECT_EQ(Check(pc, "/a/b", {5}), ErrPermDownload);
  pc.RemovePath("/a");
  EXPECT_TRUE(Check(pc, "/a/b", {0}).ok());
  EXPECT_EQ(Check(pc, "/a/b", {6}), ErrPermUpload);
}

TEST(PermCheckerTest, ContainerOfPath) {
  EXPECT_EQ(PermContainerOf(""), "/");
  EXPECT_EQ(PermContainerOf("."), "/");
  EXPECT_EQ(PermContainerOf("x"), "/");
  EXPECT_EQ(PermContainerOf("/"), "/");
  EXPECT_EQ(PermContainerOf("/in/a.csv"), "/in");
  // Rooting and cleaning come first, giving /in/b.csv, and then the parent is taken.
  EXPECT_EQ(PermContainerOf("in//a/../b.csv"), "/in");

  PermChecker pc(std::map<std::string, PermList>{{"/", {1}}, {"/in", PermList{}}});
  EXPECT_TRUE(base::ErrorOf(pc.CheckPermsForContainer("", {1})).ok());
  EXPECT_TRUE(base::ErrorOf(pc.CheckPermsForContainer("x", {1})).ok());
  // An empty list is still an entry: /in grants nothing and hides the code 1 that "/" would pass
  // down.
  EXPECT_EQ(base::ErrorOf(pc.CheckPermsForContainer("/in/a", {1})), ErrPermMakeDir);
}

TEST(PermCheckerTest, ChecksRunBesideChanges) {
  auto pc = NewPermChecker({{"/", AllPerms()}});
  // The writer touches only /w0 to /w9, so /a/b keeps its answer from "/". The thread is declared
  // after pc and therefore joins before the checker goes away.
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      pc->AddPath("/w" + std::to_string(i % 10), {0});
      pc->RemovePath("/w" + std::to_string(i % 10));
    }
  });
  for (int i = 0; i < 2000; ++i) EXPECT_TRUE(base::ErrorOf(pc->CheckPerms("/a/b", {5})).ok());
}

}  // namespace
}  // namespace kavel
