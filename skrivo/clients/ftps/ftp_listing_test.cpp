// Listing lines of the server styles the client meets.
#include "skrivo/clients/ftps/ftp_listing.h"

#include <gtest/gtest.h>

namespace skrivo::clients::ftps {
namespace {

using namespace std::chrono;

// Builds the expected time in UTC, without checking the date.
system_clock::time_point At(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return sys_days(year_month_day{year{y}, month{mo}, day{d}}) + hours(h) + minutes(mi) + seconds(s);
}

TEST(FtpListing, UnixAndWindowsLines) {
  // A fixed now keeps the lines without a year predictable: "Jan 02 03:04" is in the past and
  // stays in 2026, while "Dec 30" is ahead and falls to 2025.
  const auto now = At(2026, 12, 17, 23, 0);
  struct Case {
    std::string line;
    std::string name;
    EntryKind kind;
    int64_t size;
    system_clock::time_point time;
  } cases[] = {
      {"-rw-r--r--    1 0        0            1234 Dec 17 22:59 a b.txt", "a b.txt", EntryKind::kFile, 1234,
       At(2026, 12, 17, 22, 59)},
      // A time in a month ahead of now belongs to last year.
      {"drwxr-xr-x    2 ftp      ftp          4096 Dec 30 10:00 sub", "sub", EntryKind::kFolder, 4096,
       At(2025, 12, 30, 10, 0)},
      {"-rw-r--r--    1 ftp      ftp             7 Mar  3  2021 old.csv", "old.csv", EntryKind::kFile, 7,
       At(2021, 3, 3)},
      {"lrwxrwxrwx    1 0        0               5 Jan 02 03:04 ln -> a.txt", "ln", EntryKind::kLink, 5,
       At(2026, 1, 2, 3, 4)},
      {"-rw-r--r-- 1 owner 42 Feb 01 2020 nogroup.txt", "nogroup.txt", EntryKind::kFile, 42, At(2020, 2, 1)},
      {"01-15-21  10:30PM       <DIR>          Win Folder", "Win Folder", EntryKind::kFolder, 0,
       At(2021, 1, 15, 22, 30)},
      {"01-15-2021  12:05AM              1234 w.txt\r", "w.txt", EntryKind::kFile, 1234,
       At(2021, 1, 15, 0, 5)},
  };
  for (const auto& c : cases) {
    auto e = ParseListLine(c.line, now);
    // Stops the test here, since the checks below dereference the result.
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ(e->name, c.name) << c.line;
    EXPECT_EQ(e->kind, c.kind) << c.line;
    EXPECT_EQ(e->size, c.size) << c.line;
    EXPECT_EQ(e->time, c.time) << c.line;
  }
  // These fail at different points: a summary line, no text, too few columns, a size that is no
  // number, an unknown month, and month 13, which only the date check catches.
  for (const char* bad : {"total 12", "", "garbage line", "-rw-r--r-- 1 a b notanumber Dec 17 22:59 x",
                          "-rw-r--r-- 1 a b 1 Foo 17 22:59 x", "13-45-21  10:30AM  1 x"})
    EXPECT_FALSE(ParseListLine(bad, now)) << bad;
}

TEST(FtpListing, MachineReadableLines) {
  // The fraction of the time is dropped, the unknown UNIX.mode fact is skipped, and the semicolon
  // after the first space belongs to the name.
  auto f = ParseMlsdLine("type=file;size=12;modify=20240102030405.123;UNIX.mode=0644; name with; semis");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->name, "name with; semis");
  EXPECT_EQ(f->kind, EntryKind::kFile);
  EXPECT_EQ(f->size, 12);
  EXPECT_EQ(f->time, At(2024, 1, 2, 3, 4, 5));
  // Fact names match in any case.
  auto d = ParseMlsdLine("Type=dir;Modify=20200101000000; folder");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->kind, EntryKind::kFolder);
  auto l = ParseMlsdLine("type=OS.unix=symlink;size=1; link");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->kind, EntryKind::kLink);
  EXPECT_FALSE(ParseMlsdLine("type=cdir; ."));
  EXPECT_FALSE(ParseMlsdLine("type=pdir; .."));
  // The facts are well formed, but without a type the line is refused; "nospace" has no name at
  // all.
  EXPECT_FALSE(ParseMlsdLine("size=3; untyped"));
  EXPECT_FALSE(ParseMlsdLine("nospace"));
}

}  // namespace
}  // namespace skrivo::clients::ftps
