/*
 * Checks the W3C rendering both piece by piece and as whole files. Some tests call the rendering
 * functions directly; those on the W3cLogger fixture send entries through a real file logger and
 * compare the complete file, header included. A fake clock fixed at RefTime makes the expected
 * texts constant.
 */
#include "scribbet/w3c.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "scribbet/logger.h"
#include "scribbet/test_util.h"
#include "scribbet/testing.h"

namespace scribbet {
namespace {

using detail::W3cControlEscape;
using detail::W3cFieldOrDash;
using detail::W3cString;
using testutil::FakeClock;
using testutil::RefTime;
using testutil::TempDir;

TEST(W3c, Renderings) {
  struct Case {
    std::string in, plain, quoted;
  };
  // Each input is checked in both renderings, so a row shows how they differ: a space becomes a
  // plus in the plain form but stays a space inside quotes.
  const Case cases[] = {
      {"", "-", "-"},
      {"/a b/c.txt", "/a+b/c.txt", "\"/a b/c.txt\""},
      {"a:b+c", "a%3Ab%2Bc", "\"a:b+c\""},
      {"Go \"x\"\t1", "Go+%22x%22%091", "\"Go \"\"x\"\"\\t1\""},
      {"-_.~", "-_.~", "\"-_.~\""},
      {"caf\xC3\xA9", "caf%C3%A9", "\"caf\xC3\xA9\""},
      {"a\r\n\x01\x7F\\", "a%0D%0A%01%7F%5C", "\"a\\r\\n\\x01\\x7f\\\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(W3cFieldOrDash(c.in), c.plain) << c.in;
    EXPECT_EQ(W3cString(c.in), c.quoted) << c.in;
  }
  EXPECT_EQ(W3cControlEscape("plain \xC3\xA9 \\ text"), "plain \xC3\xA9 \\ text");
}

class W3cLogger : public ::testing::Test {
 protected:
  // Writes through a real file logger with W3C output and returns the file's text.
  std::string Run(const std::function<void(Logger&)>& write) {
    // Must outlive the logger, because the function from AsClock holds a pointer to this object.
    FakeClock clock(RefTime());
    FileOptions fo;
    fo.LogDir = dir_.path();
    auto r = New(
        "svc", {OptDestination(DstFile), OptFileOptions(fo), OptFormatW3C(true), OptClock(clock.AsClock())});
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return "";
    write(**r);
    (*r)->Close();
    // The file is read only after closing and after the background work has ended, so that the
    // text is complete.
    WaitBackgroundForTesting(*r);
    // Binary mode keeps the CR LF line ends as they were written.
    std::ifstream in(dir_.path() + "/svc.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  TempDir dir_;
};

constexpr std::string_view kHeader =
    "#svc\r\n#Version: 1.0\r\n#Date: 2025-03-04 17:05:09\r\n"
    "#Fields: date time c-ip cs-username s-ip s-port cs-method cs-uri-stem cs-uri-query sc-status sc-bytes "
    "cs-bytes time-taken cs(UserAgent) x-node x-session x-protocol x-sender x-latency-human x-comment\r\n";

// The second entry sets path twice to show that the last value wins. The svc near the end of each
// line is the service member that comes from the logger's name.
TEST_F(W3cLogger, GoldenRecordLines) {
  std::string text = Run([](Logger& log) {
    log.Inf().Str("clientIp", "10.0.0.5").Mtd("GET").Str("path", "/a b/c.txt").Status(200).Write();
    log.Inf()
        .Str("path", "/first")
        .Str("path", "/second")
        .Str("userAgent", "Go \"x\"\tclient")
        .Str("queryString", "q=a:b+c")
        .User("ann")
        .Write();
  });
  EXPECT_EQ(text,
            std::string(kHeader) +
                "2025-03-04 17:05:09 10.0.0.5 - - - GET /a+b/c.txt - 200 - - - - - - - svc - -\r\n"
                "2025-03-04 17:05:09 - ann - - - /second q%3Da%3Ab%2Bc - - - - \"Go \"\"x\"\"\\tclient\" "
                "- - - svc - -\r\n");
}

// The service member appears first, before the entry's own members. The number 12 stands without
// quotes, and the tab in the first message comes out as \t.
TEST_F(W3cLogger, GoldenCommentLines) {
  std::string text = Run([](Logger& log) {
    log.Wrn().Str("message", "disk\tlow").Write();
    log.Err().Str("message", "upload failed").Str("file", "a\"b").Num("size", 12).Write();
  });
  EXPECT_EQ(text,
            std::string(kHeader) +
                "# 2025-03-04 17:05:09 warn {service:\"svc\" } > disk\\tlow\r\n"
                "# 2025-03-04 17:05:09 error {service:\"svc\" file:\"a\"b\" size:12 } > upload failed\r\n");
}

// Calls the rendering without a logger, so no service member is added and the braces disappear.
TEST(W3cLine, MessageWithoutMembersHasNoBraces) {
  std::string out;
  detail::AppendW3cLine(out, R"({"level":"info","time":"2025-03-04 17:05:09.042","msg":"hello"})", RefTime());
  EXPECT_EQ(out, "# 2025-03-04 17:05:09 info > hello\r\n");
}

}  // namespace
}  // namespace scribbet
