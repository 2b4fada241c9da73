/*
 * Pins down the text a logger produces, member by member, by comparing what reaches an in-memory
 * writer with literal expected lines. Most tests share a fixture whose clock stands still, so even
 * the time stamp is predictable; they build an entry, write it, then flush before looking, because
 * lines pass through a queue. Expectations are compared as raw text where order, number format or
 * duplicate names matter, and parsed as JSON where the content varies, as with stacks and function
 * names. The last tests build their own loggers to check local time and the console text form.
 */
#include "scribbet/log_entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "scribbet/logger.h"
#include "scribbet/test_util.h"

namespace scribbet {
namespace {

using namespace std::chrono_literals;
using testutil::CaptureWriter;
using testutil::FakeClock;

struct Record {
  std::string name;
  int count;
};
// Found by argument-dependent lookup when a Record is converted to ordered_json. That type keeps
// insertion order, so "name" comes before "count" in the expected text.
void to_json(nlohmann::ordered_json& j, const Record& r) {
  j = {{"name", r.name}, {"count", r.count}};
}

// Its conversion throws, which drives the case where a value cannot be encoded and "NAS" is
// written in its place, with the rest of the line intact.
struct Unencodable {};
void to_json(nlohmann::ordered_json&, const Unencodable&) {
  throw std::runtime_error("no");
}

// A logger on a raw capture writer with a fixed clock, so whole lines can be compared.
class EntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threshold is the lowest severity, so the trace and debug entries of LevelWords are not
    // filtered out.
    auto r = New("x", {OptDestination(DstCustomWriterRaw), OptIOWriter(out_), OptSeverity(SeverityTrace),
                       OptClock(clock_.AsClock())});
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an empty
    // log_.
    ASSERT_TRUE(r) << r.error().message();
    log_ = *r;
  }
  // The one line written, without its line feed.
  std::string Line() {
    // Entries are queued for the writer; without the flush the capture could still be empty here.
    log_->Flush();
    auto lines = out_->Lines();
    // The size check also catches a surplus line, which several tests rely on to show that
    // something was not written.
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines.back();
  }
  // Just the members after "service".
  std::string Fields() {
    std::string l = Line();
    const std::string head = R"({"time":"2025-03-04 17:05:09.042","level":"info","service":"x")";
    EXPECT_TRUE(l.starts_with(head)) << l;
    // The head stops before the closing brace, and the final -1 cuts that brace off. A bare line
    // thus gives "", and one with a field gives text that starts with a comma, such as ,"n":3.
    return l.substr(head.size(), l.size() - head.size() - 1);
  }

  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
  FakeClock clock_{testutil::RefTime()};
  // Declared last, so it is destroyed first, while the writer and the clock above still exist.
  LoggerPtr log_;
};

TEST_F(EntryTest, BareInfoLine) {
  log_->Inf().Write();
  log_->Flush();
  EXPECT_EQ(out_->Text(), "{\"time\":\"2025-03-04 17:05:09.042\",\"level\":\"info\",\"service\":\"x\"}\n");
}

TEST_F(EntryTest, GoldenLineWithConventionalFields) {
  // Members appear in call order after the fixed ones. Svc fills "subsystem", while "service"
  // remains the logger's own name, and Comment expands its format with the arguments.
  log_->Wrn()
      .Svc("jobs")
      .Fn("runScript")
      .Str("jobID", "j-1")
      .Error(base::Error("disk full"))
      .Comment("%d files", 3)
      .Tag("t1")
      .Write();
  EXPECT_EQ(
      Line(),
      R"({"time":"2025-03-04 17:05:09.042","level":"warn","service":"x","subsystem":"jobs","fn":"runScript",)"
      R"("jobID":"j-1","error":"disk full","comment":"3 files","tag":"t1"})");
}

TEST_F(EntryTest, LevelWords) {
  log_->Trc().Write();
  log_->Dbg().Write();
  log_->Inf().Write();
  log_->Wrn().Write();
  log_->Err().Write();
  // 7 lies outside the defined severities; NewEntry replaces such a value with info, hence the
  // sixth word below.
  log_->Sev(static_cast<Severity>(7)).Write();
  log_->Flush();
  std::vector<std::string> levels;
  for (const auto& l : out_->Lines()) levels.push_back(nlohmann::json::parse(l)["level"]);
  EXPECT_THAT(levels, ::testing::ElementsAre("trace", "debug", "info", "warn", "error", "info"));
}

TEST_F(EntryTest, FieldEncodings) {
  const uint8_t v4[] = {192, 168, 1, 2};
  // An IPv4 address in its IPv6-mapped form (ten zero bytes, then ff ff); the table expects it
  // printed as plain IPv4, 10.0.0.1.
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  const uint8_t v6[] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const uint8_t bytes[] = {0xde, 0xad, 0x01};
  struct Case {
    std::function<void(LogEntry&)> add;
    std::string want;
  };
  // Each case pairs a call with the exact text it adds. NaN and infinities have no JSON number
  // form, so they become strings. Dur counts milliseconds: 1500us gives 1.500000, while a whole 2s
  // gives 2000. Time drops trailing zeros of the fraction and applies the offset: 17:05:09.042
  // plus 58ms at -90min is 15:35:09.1-01:30. Repeated names are kept, as the two "subsystem"
  // members show.
  const Case cases[] = {
      {[](LogEntry& e) { e.Num("n", 3); }, R"(,"n":3)"},
      {[](LogEntry& e) { e.Num("n", 2.5); }, R"(,"n":2.5)"},
      {[](LogEntry& e) { e.Num("n", 5.0); }, R"(,"n":5)"},
      {[](LogEntry& e) { e.Num("n", 1.5e-7); }, R"(,"n":1.5e-07)"},
      {[](LogEntry& e) { e.Num("n", 1e21); }, R"(,"n":1e+21)"},
      {[](LogEntry& e) { e.Num("n", uint8_t{200}); }, R"(,"n":200)"},
      {[](LogEntry& e) { e.Num("n", std::numeric_limits<uint64_t>::max()); }, R"(,"n":18446744073709551615)"},
      {[](LogEntry& e) { e.Num("n", std::numeric_limits<double>::quiet_NaN()); }, R"(,"n":"NaN")"},
      {[](LogEntry& e) { e.Num("n", -std::numeric_limits<double>::infinity()); }, R"(,"n":"-Inf")"},
      {[](LogEntry& e) { e.Num("n", std::string("3")); }, R"(,"n":"NAN")"},
      {[](LogEntry& e) { e.Dur("d", 1500us); }, R"(,"d":1.500000)"},
      {[](LogEntry& e) { e.Dur("d", 2s); }, R"(,"d":2000)"},
      {[](LogEntry& e) { e.Dur("d", -1500us); }, R"(,"d":-1.500000)"},
      {[](LogEntry& e) { e.DurHuman("d", 1h + 500ms); }, R"(,"d":"1h0m0.5s")"},
      {[](LogEntry& e) { e.DurHuman("d", 1500us); }, R"(,"d":"1.5ms")"},
      {[](LogEntry& e) { e.Time("t", testutil::RefTime()); }, R"(,"t":"2025-03-04T17:05:09.042Z")"},
      {[](LogEntry& e) { e.Time("t", testutil::RefTime() - 42ms, 2h); },
       R"(,"t":"2025-03-04T19:05:09+02:00")"},
      {[](LogEntry& e) { e.Time("t", testutil::RefTime() + 58ms, -90min); },
       R"(,"t":"2025-03-04T15:35:09.1-01:30")"},
      {[&](LogEntry& e) { e.CliIP(v4); }, R"(,"clientIP":"192.168.1.2")"},
      {[&](LogEntry& e) { e.SrvIP(mapped); }, R"(,"serverIP":"10.0.0.1")"},
      {[&](LogEntry& e) { e.CliIP(v6); }, R"(,"clientIP":"2001:db8::1")"},
      {[&](LogEntry& e) { e.Hex("h", bytes); }, R"(,"h":"dead01")"},
      {[](LogEntry& e) { e.Bytes("b", std::string_view("a\"b")); }, R"(,"b":"a\"b")"},
      {[](LogEntry& e) { e.Bool("ok", true).Bool("no", false); }, R"(,"ok":true,"no":false)"},
      {[](LogEntry& e) {
         e.Strs("s", {"a", "b"});
       },
       R"(,"s":["a","b"])"},
      {[](LogEntry& e) { e.Str("k", ""); }, R"(,"k":"")"},
      {[](LogEntry& e) { e.Str("html", "<a&b>"); }, R"(,"html":"<a&b>")"},
      {[](LogEntry& e) { e.Str("k\"ey\n", "v"); }, R"(,"k\"ey\n":"v")"},
      {[](LogEntry& e) { e.CliPort(22).SrvPort(443).Status(200); },
       R"(,"clientPort":22,"serverPort":443,"statusCode":200)"},
      {[](LogEntry& e) { e.Mtd("GET").Proto("sftp").Sess("s1").User("bob"); },
       R"(,"method":"GET","protocol":"sftp","sessionID":"s1","username":"bob")"},
      {[](LogEntry& e) { e.Svc("a").Svc("b"); }, R"(,"subsystem":"a","subsystem":"b")"},
      {[](LogEntry& e) { e.Strf("k", "%s=%q", "a", "b"); }, R"(,"k":"a=\"b\"")"},
      {[](LogEntry& e) { e.Any("a", 1).Any("b", "t").Any("c", 2.5).Any("d", true); },
       R"(,"a":1,"b":"t","c":2.5,"d":true)"},
      {[](LogEntry& e) { e.Any("e", base::Error("bad")).Any("d", 3ms); }, R"(,"e":"bad","d":3)"},
      {[](LogEntry& e) {
         e.Any("r", Record{"n", 2});
       },
       R"(,"r":{"name":"n","count":2})"},
      {[](LogEntry& e) {
         e.Any("l", std::vector<int>{1, 2});
       },
       R"(,"l":[1,2])"},
      {[](LogEntry& e) {
         e.Struct("r", Record{"n<", 2});
       },
       R"(,"r":{"name":"n<","count":2})"},
      {[](LogEntry& e) { e.Struct("r", Unencodable{}); }, R"(,"r":"NAS")"},
      {[](LogEntry& e) { e.Struct("r", std::numeric_limits<double>::infinity()); }, R"(,"r":"NAS")"},
      {[](LogEntry& e) {
         // Arguments are read as key and value in turn. The empty key is skipped together with its
         // 2, the number 5 becomes the key "5", and the last "odd" has no value and is dropped.
         e.Fields({"a", 1, "", 2, 5, "x", "odd"});
       },
       R"(,"a":1,"5":"x")"},
      {[](LogEntry& e) {
         // A null value drops its pair, and so does a null key, leaving just "m".
         e.Fields({"k", nullptr, nullptr, 1, "m", nlohmann::ordered_json::array({1})});
       },
       R"(,"m":[1])"},
      {[](LogEntry& e) { e.Array("arr", nlohmann::ordered_json::object()); }, R"(,"arr":[])"},
      {[](LogEntry& e) {
         // The braces form an object, since each element is a pair led by a string. Array turns
         // each member into an object of its own and leaves out the null "b".
         e.Array("arr", nlohmann::ordered_json{{"a", 1}, {"b", nullptr}, {"c", "x"}});
       },
       R"(,"arr":[{"a":1},{"c":"x"}])"},
      {[](LogEntry& e) {
         // The same object as for Array, but its members are added directly to the line, again
         // without the null one.
         e.Anys(nlohmann::ordered_json{{"a", 1}, {"b", nullptr}, {"c", "x"}});
       },
       R"(,"a":1,"c":"x")"},
      {[](LogEntry& e) { e.TypeOf("v", 3); }, R"(,"v_typeOf":"int")"},
      {[](LogEntry& e) { e.Comment("%d files", 3); }, R"(,"comment":"3 files")"},
  };
  for (const auto& c : cases) {
    out_ = std::make_shared<CaptureWriter>();
    // Each case gets an empty writer, because Line expects exactly one line. The writer has to be
    // passed again since Reconfigure clears it, while the clock and severity carry over from the
    // earlier settings.
    ASSERT_TRUE(log_->Reconfigure({OptDestination(DstCustomWriterRaw), OptIOWriter(out_)}));
    LogEntry e = log_->Inf();
    c.add(e);
    e.Write();
    EXPECT_EQ(Fields(), c.want);
  }
}

TEST_F(EntryTest, EmptyValuesAddNothing) {
  // Covers empty strings, empty spans, null, an empty optional, a null pointer, unset times and an
  // empty format even when arguments follow it. Str is absent on purpose: with an empty value it
  // does write the member, as the table above shows, and StrOpt is the variant that does not.
  log_->Inf()
      .StrOpt("k", "")
      .Tag("")
      .Mtd("")
      .Proto("")
      .Sess("")
      .User("")
      .CliIPs("")
      .SrvIPs("")
      .Strs("s", std::span<const std::string>())
      .Bytes("b", std::string_view())
      .Hex("h", std::span<const uint8_t>())
      .Error(base::Error())
      .Any("a", nullptr)
      .Any("o", std::optional<int>())
      .Struct("s", static_cast<const Record*>(nullptr))
      .Comment("", 1, 2)
      .Strf("f", "")
      .Latm({})
      .Lath({})
      .Latsh({})
      .Lats({})
      .CliIP({})
      .Array("arr", nlohmann::ordered_json())
      .Write();
  EXPECT_EQ(Fields(), "");
}

TEST_F(EntryTest, Latencies) {
  // The clock does not advance, so the measured latency is exactly 1500ms: 1.5 as seconds and 1500
  // as milliseconds. Both calls add "latencyHuman", and the line keeps the two copies.
  auto start = clock_.Now() - 1500ms;
  log_->Inf().Latsh(start).Latmh(start).Write();
  EXPECT_EQ(Fields(), R"(,"latencySec":1.5,"latencyHuman":"1.5s","latencyMilli":1500,"latencyHuman":"1.5s")");
}

TEST_F(EntryTest, LatencyInSecondsAlone) {
  log_->Inf().Lats(clock_.Now() - 250ms).Write();
  EXPECT_EQ(Fields(), R"(,"latencySec":0.25)");
}

TEST_F(EntryTest, FuncNamesTheBuildingFunction) {
  log_->Inf().Func(false).Func(true).Write();
  auto j = nlohmann::ordered_json::parse(Line());
  std::string name = j["func"];
  EXPECT_THAT(name, ::testing::HasSubstr("FuncNamesTheBuildingFunction"));
  // The name must come without a parameter list, so no parenthesis may be left in it.
  EXPECT_EQ(name.find('('), std::string::npos);
}

TEST(ShortCallerName, LastPathElement) {
  // The result is the part after the last slash, with trailing slashes removed first: "a/b/"
  // becomes "b". An empty name gives "." and one made of slashes gives "/". Dots and parentheses
  // inside the last element stay untouched.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"///", "/"},
      {"scribbet.Run", "scribbet.Run"},
      {"movrit/jobs.(*Pool).Submit", "jobs.(*Pool).Submit"},
      {"a/b/", "b"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(detail::ShortCallerName(name), want) << '"' << name << '"';
}

// The caller's caller is found through the symbol table, which an executable without
// exported symbols lacks: the member is then left out, never wrong.
TEST_F(EntryTest, FromFuncIsANameOrNothing) {
  log_->Inf().FromFunc(false).Write();
  auto j = nlohmann::ordered_json::parse(Line());
  if (j.contains("fromFunc")) {
    EXPECT_TRUE(j["fromFunc"].is_string());
    EXPECT_EQ(j["fromFunc"].get<std::string>().find('('), std::string::npos);
  }
}

TEST_F(EntryTest, StackIsWrittenAsText) {
  log_->Inf().Stack().Write();
  auto j = nlohmann::ordered_json::parse(Line());
  // The frames differ between builds and machines, so the test asks just for a string with
  // something in it.
  EXPECT_FALSE(j["stack"].get<std::string>().empty());
}

TEST_F(EntryTest, EntryWrittenOnceAndUnwrittenEntriesProduceNothing) {
  {
    LogEntry e = log_->Inf();
    e.Str("k", "v");
  }  // never written
  LogEntry e = log_->Inf();
  // The first entry went out of scope without Write and must leave no line. The second is written
  // here, so the field and the Write that follow must have no effect; one bare line proves both.
  e.Write();
  e.Str("late", "x").Write();
  EXPECT_EQ(Fields(), "");
}

TEST(EntryTime, LocalTimeFollowsTheZone) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Berlin", 1);
  // Makes the C library read TZ again; changing the variable alone need not affect later
  // conversions.
  tzset();
  auto out = std::make_shared<CaptureWriter>();
  FakeClock clock(testutil::RefTime() + 1h);  // another second than other tests: fresh cache
  auto log = New("x", {OptDestination(DstCustomWriterRaw), OptIOWriter(out), OptClock(clock.AsClock()),
                       OptFileOptions({.UseLocalTime = true})});
  ASSERT_TRUE(log);
  (*log)->Inf().Write();
  (*log)->Flush();
  // In March Berlin is one hour ahead of UTC, and the clock was set one hour past the reference:
  // 17:05 becomes 18:05 UTC and 19:05 local.
  EXPECT_THAT(out->Text(), ::testing::HasSubstr(R"("time":"2025-03-04 19:05:09.042")"));
  // An unset TZ and an empty one mean different things, so the variable is removed if it was not
  // there before.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(ConsoleText, GoldenLines) {
  auto out = std::make_shared<CaptureWriter>();
  FakeClock clock(testutil::RefTime());
  auto log = New("x", {OptDestination(DstCustomWriter), OptIOWriter(out), OptClock(clock.AsClock()),
                       OptSeverity(SeverityTrace)});
  ASSERT_TRUE(log);
  (*log)->Inf().Str("k", "v").Write();
  (*log)->Err().Num("n", 1.5).Bool("b", true).Str("q", "a\"b\n").Strs("l", {"x"}).Write();
  (*log)->Trc().Write();
  (*log)->Flush();
  // Console text keeps JSON escaping for values, with the quote and line feed in q written as \"
  // and \n, so an entry stays on one line. A space follows each field, including the last one
  // before the line feed.
  EXPECT_EQ(out->Text(),
            "2025-03-04 17:05:09.042 INF > service=\"x\" k=\"v\" \n"
            "2025-03-04 17:05:09.042 ERR > service=\"x\" n=1.5 b=true q=\"a\\\"b\\n\" l=[\"x\"] \n"
            "2025-03-04 17:05:09.042 TRC > service=\"x\" \n");
}

TEST(ConsoleText, StackFollowsTheLineAndColourMarksParts) {
  auto out = std::make_shared<CaptureWriter>();
  auto log = New("x", {OptDestination(DstCustomWriter), OptIOWriter(out), OptColorOutput(true)});
  ASSERT_TRUE(log);
  (*log)->Inf().Str("k", "v").Stack().Write();
  (*log)->Flush();
  std::string text = out->Text();
  // ANSI escapes: 32 is green for the info word, 36 is cyan for a key with its equals sign, and 0
  // resets, so the value itself is left uncoloured.
  EXPECT_THAT(text, ::testing::HasSubstr("\x1b[32mINF\x1b[0m"));
  EXPECT_THAT(text, ::testing::HasSubstr("\x1b[36mk=\x1b[0m\"v\" \n#0 "));
  // The stack is printed below the line, starting with frame #0, and must not also appear as a
  // field.
  EXPECT_EQ(text.find("stack="), std::string::npos);
}

}  // namespace
}  // namespace scribbet
