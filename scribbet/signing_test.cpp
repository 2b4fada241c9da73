/*
 * Tests chain signing from both ends: many tests log through New with a chain option, then hand
 * the files to VerifyChain, often after editing them. SignedLog supplies the rotated files and the
 * anchors delivered on the way. A result without a value means the chain verified, so
 * EXPECT_FALSE(Verify(...)) is the success check. Other tests capture output in memory or drive
 * SigningWriter and NewChainID directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/hex.h"
#include "base/testing/processes.h"
#include "scribbet/chain_signature.h"
#include "scribbet/destinations.h"
#include "scribbet/logger.h"
#include "scribbet/signing_writer.h"
#include "scribbet/test_util.h"
#include "scribbet/testing.h"

namespace scribbet {
namespace {

using namespace std::chrono_literals;
using base::testing::ReadWholeFile;
using base::testing::WriteWholeFile;
using testutil::CaptureWriter;
using testutil::FakeClock;
using testutil::Files;
using testutil::TempDir;

const std::string kSecret = "s3cret-Chain-Key-0123456789";

// getline yields nothing after a final newline but keeps empty lines in between, so the vector's
// size is the file's line count.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) out.push_back(l);
  return out;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Gives an empty string when the member is absent. The quote in front of the key keeps mac from
// matching inside prev_mac. The key goes into the pattern unescaped, so it must hold no regex
// metacharacters.
std::string Field(const std::string& line, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + key + "\":\"([^\"]*)\""))) return "";
  return m[1].str();
}

// A signed log in rotating files: three files of a few lines each, one second apart.
struct SignedLog {
  TempDir dir;
  std::string log_dir = dir.path() + "/logs";
  std::vector<std::string> files;  // full paths, oldest first
  std::mutex mu;
  std::vector<ChainAnchor> anchors;

  // Flushes and moves the fake clock on one second after each entry, then closes the logger so the
  // last file gets its final anchor. Call it once per object: files is appended to, so a second
  // call would list earlier files again.
  void Write(std::vector<LoggerOption> extra = {}, int lines = 8) {
    FakeClock clock(testutil::RefTime());
    std::vector<LoggerOption> opts = {OptDestination(DstFile), OptClock(clock.AsClock()),
                                      OptFileOptions({.LogDir = log_dir, .MaxFilesToKeep = 10,
                                                      .MaxSizeInBytes = 700}),
                                      OptChainAnchorSink([this](const ChainAnchor& a) {
                                        // The lock serialises appends whichever thread delivers an
                                        // anchor; tests read the vector without it, once Write has
                                        // returned.
                                        std::lock_guard lk(mu);
                                        anchors.push_back(a);
                                      })};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto log = New("svc", std::move(opts));
    ASSERT_TRUE(log) << log.error().message();
    for (int i = 0; i < lines; ++i) {
      (*log)->Inf().Num("n", i).Str("k", "value number " + std::to_string(i)).Write();
      (*log)->Flush();
      clock.Advance(1s);
    }
    (*log)->Close();
    // Background work has to finish before the directory is listed, or a name could still change,
    // as when a rotated file becomes a .gz.
    WaitBackgroundForTesting(*log);
    for (const auto& f : Files(log_dir)) files.push_back(log_dir + "/" + f);
  }
};

// Gives the break, or nothing when the chain holds. An error from VerifyChain also gives nothing,
// but by then EXPECT_TRUE has failed the test, so it can't pass as verified.
std::optional<ChainBreak> Verify(const std::vector<std::string>& files, const ChainKeys& keys,
                                 const std::vector<ChainAnchor>& anchors = {}) {
  auto r = VerifyChain(files, keys, anchors);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::nullopt;
}

std::string Describe(const std::optional<ChainBreak>& b) {
  return b ? b->file + ":" + std::to_string(b->line) + ": " + b->reason : "verified";
}

// Walks the files oldest first, carrying along the first file's chain id and the previous file's
// last MAC, to show that sequence numbers run 0, 1, 2 and each prev_mac repeats the MAC that ended
// the file before.
TEST(ChainSignature, RotatingFilesVerifyAndEveryFileOpensWithALinkedStartOfChainLine) {
  SignedLog log;
  log.Write({OptChainSecret(kSecret)});
  ASSERT_EQ(log.files.size(), 3u);
  EXPECT_FALSE(Verify(log.files, {.secret = kSecret})) << Describe(Verify(log.files, {.secret = kSecret}));

  std::string chain_id;
  std::string prev_last_mac;
  for (size_t i = 0; i < log.files.size(); ++i) {
    auto lines = SplitLines(ReadWholeFile(log.files[i]));
    ASSERT_GE(lines.size(), 2u);
    const std::string& soa = lines[0];
    EXPECT_TRUE(std::regex_match(
        soa, std::regex(R"(\{"time":"2025-03-04 17:05:\d\d\.042","level":"info","service":"svc","chain_init":"1",)"
                        R"("chain_v":"2","chain_id":"[0-9a-f]{32}","chain_seq":")" +
                        std::to_string(i) + R"re("(,"prev_mac":"[0-9a-f]{64}")?,"mac":"[0-9a-f]{64}"\})re")))
        << soa;
    if (i == 0) {
      chain_id = Field(soa, "chain_id");
      EXPECT_EQ(soa.find("prev_mac"), std::string::npos);
    } else {
      EXPECT_EQ(Field(soa, "chain_id"), chain_id);
      EXPECT_EQ(Field(soa, "prev_mac"), prev_last_mac);
    }
    for (const auto& l : lines) EXPECT_TRUE(std::regex_search(l, std::regex(R"(,"mac":"[0-9a-f]{64}"\}$)"))) << l;
    prev_last_mac = Field(lines.back(), "mac");
  }

  // A final anchor for each finished file (delivered before its successor's first line), one
  // at close for the last.
  ASSERT_EQ(log.anchors.size(), 3u);
  // LineCount must equal all lines of the file, so the start-of-chain line counts too, and
  // ChainMAC is the last line's MAC.
  for (size_t i = 0; i < 3; ++i) {
    auto lines = SplitLines(ReadWholeFile(log.files[i]));
    EXPECT_EQ(log.anchors[i].ChainID, chain_id);
    EXPECT_EQ(log.anchors[i].Seq, i);
    EXPECT_EQ(log.anchors[i].LineCount, lines.size());
    EXPECT_EQ(log.anchors[i].ChainMAC, Field(lines.back(), "mac"));
    EXPECT_TRUE(log.anchors[i].Final);
  }
  EXPECT_FALSE(Verify(log.files, {.secret = kSecret}, log.anchors));
}

// Searches the files for the key both raw and in hex, then damages one line so that the verifier
// has a break to describe, and searches that description as well.
TEST(ChainSignature, TheKeyNeverReachesTheLogOrTheVerifiersReport) {
  SignedLog log;
  log.Write({OptChainSecret(kSecret)});
  for (const auto& f : log.files) {
    std::string text = ReadWholeFile(f);
    EXPECT_EQ(text.find(kSecret), std::string::npos);
    EXPECT_EQ(text.find(base::HexEncode(kSecret)), std::string::npos);
  }
  auto lines = SplitLines(ReadWholeFile(log.files[1]));
  lines[2][10] ^= 1;
  WriteWholeFile(log.files[1], JoinLines(lines));
  auto b = Verify(log.files, {.secret = kSecret});
  ASSERT_TRUE(b);
  EXPECT_EQ(Describe(b).find(kSecret), std::string::npos);
  EXPECT_EQ(Describe(b).find(base::HexEncode(kSecret)), std::string::npos);
}

TEST(ChainSignature, TheVerifierNamesTheFirstBrokenLine) {
  enum Edit { Flip, Delete, Swap, RemoveFile };
  struct Case {
    std::string name;
    size_t file;
    int line;  // 1-based; -1: the last line
    Edit edit;
    // Index into the full list, so removing file 1 is expected to show at index 2, whose opening
    // line links to the removed file.
    size_t want_file;
    int want_line;  // -1: the last line
  };
  const Case cases[] = {
      {"first line (start of chain)", 0, 1, Flip, 0, 1},
      {"middle line", 0, 3, Flip, 0, 3},
      {"start-of-chain line of a later file", 1, 1, Flip, 1, 1},
      {"last line of the log", 2, -1, Flip, 2, -1},
      {"deleted line", 1, 2, Delete, 1, 2},
      {"lines swapped", 0, 2, Swap, 0, 2},
      {"file missing", 1, 0, RemoveFile, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedLog log;
    log.Write({OptChainSecret(kSecret)});
    ASSERT_EQ(log.files.size(), 3u);
    std::vector<std::string> files = log.files;
    auto lines = SplitLines(ReadWholeFile(files[c.file]));
    size_t at = c.line < 0 ? lines.size() - 1 : static_cast<size_t>(c.line - 1);
    size_t want_line = c.want_line < 0 ? lines.size() : static_cast<size_t>(c.want_line);
    switch (c.edit) {
      case Flip:
        lines[at][lines[at].size() / 3] ^= 0x01;
        break;
      case Delete:
        lines.erase(lines.begin() + static_cast<long>(at));
        break;
      case Swap:
        std::swap(lines[at], lines[at + 1]);
        break;
      case RemoveFile:
        files.erase(files.begin() + static_cast<long>(c.file));
        break;
    }
    if (c.edit != RemoveFile) WriteWholeFile(files[c.file], JoinLines(lines));
    auto b = Verify(files, {.secret = kSecret});
    ASSERT_TRUE(b);
    EXPECT_EQ(b->file, log.files[c.want_file]) << Describe(b);
    EXPECT_EQ(b->line, want_line) << Describe(b);
  }
}

TEST(ChainSignature, AnchorsRevealLinesCutFromTheEnd) {
  SignedLog log;
  log.Write({OptChainSecret(kSecret)});
  auto lines = SplitLines(ReadWholeFile(log.files[2]));
  size_t full = lines.size();
  lines.pop_back();
  WriteWholeFile(log.files[2], JoinLines(lines));
  EXPECT_FALSE(Verify(log.files, {.secret = kSecret}));  // without anchors the cut is invisible
  auto b = Verify(log.files, {.secret = kSecret}, log.anchors);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->file, log.files[2]);
  EXPECT_EQ(b->line, full) << Describe(b);
}

// The key enters every MAC, so under another key the start-of-chain line already fails.
TEST(ChainSignature, AWrongKeyFailsAtTheFirstLine) {
  SignedLog log;
  log.Write({OptChainSecret(kSecret)});
  auto b = Verify(log.files, {.secret = kSecret + "x"});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->file, log.files[0]);
  EXPECT_EQ(b->line, 1u);
}

// Keys are derived from chain id and sequence, ending in /key/1 for the second file, and the
// verifier must be given the same function.
TEST(ChainSignature, KeyForFileGivesEachFileItsOwnKey) {
  auto per_file = [](std::string_view id, uint64_t seq) { return std::string(id) + "/key/" + std::to_string(seq); };
  SignedLog log;
  log.Write({OptChainKeyForFile(per_file)});
  ASSERT_EQ(log.files.size(), 3u);
  EXPECT_FALSE(Verify(log.files, {.keyForFile = per_file}));
  // Each file verifies with its own key only.
  auto only_first = [&](std::string_view id, uint64_t seq) { return seq == 0 ? per_file(id, seq) : "other"; };
  auto b = Verify(log.files, {.keyForFile = only_first});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->file, log.files[1]);
  EXPECT_EQ(b->line, 1u);

  // Without a key of its own, every file takes the chain secret.
  SignedLog plain;
  // An empty result means no key for that file, so the secret signs them all and is enough to
  // verify.
  plain.Write({OptChainSecret(kSecret), OptChainKeyForFile([](std::string_view, uint64_t) { return ""; })});
  EXPECT_FALSE(Verify(plain.files, {.secret = kSecret}));
}

// Four lines are expected: 0 and 2 open the two chains, 1 and 3 are the entries. Reconfigure
// changes the chain id, and numbering starts again at 0 instead of going on to 1.
TEST(ChainSignature, ReconfigureStartsANewChainAtSequenceZero) {
  TempDir dir;
  auto out = std::make_shared<CaptureWriter>();
  auto log = New("svc", {OptDestination(DstCustomWriterRaw), OptIOWriter(out), OptChainSecret(kSecret)});
  ASSERT_TRUE(log) << log.error().message();
  EXPECT_TRUE(ChainSignatureActive(*log));
  (*log)->Inf().Str("a", "1").Write();
  ASSERT_TRUE((*log)->Reconfigure({OptIOWriter(out)}));
  (*log)->Inf().Str("a", "2").Write();
  (*log)->Close();
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Field(lines[0], "chain_seq"), "0");
  EXPECT_EQ(Field(lines[2], "chain_seq"), "0");
  EXPECT_NE(Field(lines[0], "chain_id"), Field(lines[2], "chain_id"));
  // VerifyChain takes file paths, so the captured text goes to disk first. Both chains sit in this
  // one file and must verify together.
  WriteWholeFile(dir / "out.jsonl", out->Text());
  EXPECT_FALSE(Verify({dir / "out.jsonl"}, {.secret = kSecret}));
}

// The flush comes before the first request, which then reports two lines: the start of chain and
// the entry. The second request finds no new line and delivers nothing. Close still delivers,
// because an unchanged count does not hold back a final anchor.
TEST(ChainSignature, RequestAnchorDeliversOnlyWhenLinesWereSigned) {
  std::vector<ChainAnchor> anchors;
  auto out = std::make_shared<CaptureWriter>();
  auto log = New("svc", {OptDestination(DstCustomWriterRaw), OptIOWriter(out), OptChainSecret(kSecret),
                         OptChainAnchorSink([&](const ChainAnchor& a) { anchors.push_back(a); })});
  ASSERT_TRUE(log) << log.error().message();
  (*log)->Inf().Str("a", "1").Write();
  (*log)->Flush();
  RequestAnchor(*log);
  RequestAnchor(*log);
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0].LineCount, 2u);
  EXPECT_FALSE(anchors[0].Final);
  (*log)->Close();
  ASSERT_EQ(anchors.size(), 2u);
  EXPECT_EQ(anchors[1].LineCount, 2u);
  EXPECT_TRUE(anchors[1].Final);
  EXPECT_EQ(anchors[1].ChainMAC, Field(out->Lines().back(), "mac"));
}

TEST(ChainSignature, ShortLinesPassUnsignedAndUncounted) {
  auto out = std::make_shared<CaptureWriter>();
  std::vector<ChainAnchor> anchors;
  FakeClock clock(testutil::RefTime());
  // Built by hand, without a logger, so the test itself must call WriteStartOfChain before the
  // first entry. With no rotated flag passed in, the writer makes its own.
  detail::SigningWriter w(std::make_shared<detail::RawWriter>(out),
                          {kSecret, "svc", false, nullptr, [&](const ChainAnchor& a) { anchors.push_back(a); },
                           clock.AsClock(), nullptr});
  w.WriteStartOfChain();
  // Lines under two bytes pass as they are: the lone newline becomes the empty second line, and
  // the empty string adds nothing to the output.
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, "\n"));
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, ""));
  ASSERT_TRUE(w.WriteEntry(SeverityInfo, "{\"a\":1}\n"));
  ASSERT_TRUE(w.Close());
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "");
  // The start-of-chain line's MAC is over its text with 32 zero bytes after it.
  std::string soa = lines[0];
  size_t at = soa.rfind(",\"mac\":\"");
  EXPECT_EQ(Field(soa, "mac"), base::HexEncode(detail::ChainMac(kSecret, soa.substr(0, at), detail::Mac{})));
  // The 41 characters are 9 up to the time, 23 of time with milliseconds, and 9 from its closing
  // quote through the level key.
  EXPECT_EQ(lines[0].substr(0, 41), "{\"time\":\"2025-03-04 17:05:09.042\",\"level\"");
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0].LineCount, 2u);
}

TEST(ChainSignature, TwoWritersOfOneNameHaveDifferentChainIds) {
  EXPECT_NE(detail::NewChainID("svc"), detail::NewChainID("svc"));
  EXPECT_TRUE(std::regex_match(detail::NewChainID("svc"), std::regex("[0-9a-f]{32}")));
}

// An unsupported destination or format gives an unsigned logger unless OptChainRequired is set. A
// missing key is refused either way: neither of those two cases sets the option.
TEST(ChainSignature, OptionsThatCannotBeSignedAreRefusedOnlyWhenSigningIsRequired) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<LoggerOption> options;
    std::string error;  // empty: New succeeds
    bool active;
  };
  auto file = OptFileOptions({.LogDir = dir.path()});
  const std::vector<Case> cases = {
      {"syslog, not required: left unsigned",
       {OptSyslog("udp", "127.0.0.1:9", "t"), OptChainSecret(kSecret)}, "", false},
      {"syslog, required", {OptSyslog("udp", "127.0.0.1:9", "t"), OptChainSecret(kSecret), OptChainRequired(true)},
       "chain signature is not supported with DstSyslog", false},
      {"W3C, not required: left unsigned",
       {OptDestination(DstFile), file, OptFormatW3C(true), OptChainSecret(kSecret)}, "", false},
      {"W3C, required",
       {OptDestination(DstFile), file, OptFormatW3C(true), OptChainSecret(kSecret), OptChainRequired(true)},
       "chain signature is not supported with W3C format", false},
      {"empty secret", {OptDestination(DstStdout), OptChainSecret("")}, "chain signature secret must not be empty",
       false},
      {"no key at all",
       {OptDestination(DstStdout), OptChainKeyForFile([](std::string_view, uint64_t) { return ""; })},
       "chain signature needs a key: no chain secret is set and the key-for-file function gave none", false},
      {"discard is never signed", {OptDestination(DstDiscard), OptChainSecret(kSecret)}, "", false},
      {"single file is signed", {OptSingleFile(dir / "one.log"), OptChainSecret(kSecret)}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = New("svc", c.options);
    if (!c.error.empty()) {
      ASSERT_FALSE(log);
      EXPECT_EQ(log.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(log) << log.error().message();
    EXPECT_EQ(ChainSignatureActive(*log), c.active);
    (*log)->Close();
  }
}

// Rotated files are compressed while the last one, never rotated, stays plain, so the verifier has
// to follow one chain through both kinds.
TEST(ChainSignature, CompressedRotatedFilesStillVerify) {
  SignedLog log;
  log.Write({OptChainSecret(kSecret), OptFileOptions({.LogDir = log.log_dir, .MaxFilesToKeep = 10,
                                                       .MaxSizeInBytes = 700, .GzipOnRotation = true})});
  ASSERT_EQ(log.files.size(), 3u);
  EXPECT_TRUE(log.files[0].ends_with(".jsonl.gz")) << log.files[0];
  EXPECT_FALSE(log.files[2].ends_with(".gz")) << log.files[2];
  EXPECT_FALSE(Verify(log.files, {.secret = kSecret}));
}

}  // namespace
}  // namespace scribbet
