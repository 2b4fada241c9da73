#include "skrivo/jsapi/dir_list_item.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace skrivo::jsapi {
namespace {

TEST(DirListItem, FromFileInfo) {
  using namespace std::chrono;
  auto when = system_clock::time_point(seconds(1700000000) + milliseconds(250));
  auto dir = FileInfoToDirListItem(kavel::FileInfo("sub", 4096, kavel::ModeDir | 0755, when));
  EXPECT_EQ(dir.Name, "sub");
  EXPECT_EQ(dir.Type, "DIR");
  EXPECT_EQ(dir.Size, 4096);
  EXPECT_EQ(dir.TimeStamp, when);
  // A link the information does not report as a directory is a file.
  auto link = FileInfoToDirListItem(kavel::FileInfo("ln", 3, kavel::ModeSymlink | 0777, when));
  EXPECT_EQ(link.Type, "FILE");
  nlohmann::ordered_json j = dir;
  EXPECT_EQ(j.dump(), R"({"Name":"sub","Type":"DIR","Size":4096,"TimeStamp":"2023-11-14T22:13:20.25Z"})");
}

}  // namespace
}  // namespace skrivo::jsapi
