/*
 * Checks three parts that scripts meet indirectly: the log callback a run hands to its virtual
 * file systems, the conversion of script values to time points, and the reading of optional string
 * arguments. The log test sends two entries through a real logger into an in-memory writer and
 * parses the JSON lines that come out. The conversion test is a table, and the argument test calls
 * a host function from a small script.
 */
#include "skrivo/engine/script_run.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "skrivo/host/arg_utils.h"

namespace skrivo::engine {
namespace {

using namespace std::chrono;

// Collects the logger's raw output in one string. The mutex is public so that a test can clear the
// text under the same lock that Write takes.
class Capture : public scribbet::Writer {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text.append(data);
    return base::Ok();
  }
  std::mutex mu;
  std::string text;
};

// The two calls complement each other: the first has a start time, written bytes and extra keys
// but no error, the second an error, read bytes and a default start time. Between them they show
// which fields appear and which are left out.
TEST(LogFuncCB, WritesOneEntryWithTheBackEndAsOriginator) {
  auto capture = std::make_shared<Capture>();
  auto logger = scribbet::New(
      "movrit-job", {scribbet::OptDestination(scribbet::DstCustomWriterRaw), scribbet::OptIOWriter(capture),
                     scribbet::OptSeverity(scribbet::SeverityTrace)});
  ASSERT_TRUE(logger.has_value());
  RunConfig cfg;
  cfg.Logger = *logger;
  cfg.Script = {"id-1", "copy job", "", nanoseconds(0)};
  // The run has to be owned by a shared_ptr, because LogCallback ties the callback to the run's
  // shared state.
  auto run = std::make_shared<ScriptRun>(cfg);
  // execOne copies the identity; a run that has not started logs with empty ones, so run a
  // trivial script first.
  ASSERT_TRUE(run->execOne(base::Background()).has_value());
  (*logger)->Flush();
  {
    // Drops what the trivial run logged, so that the count of two below covers only the callback's
    // entries.
    std::lock_guard lock(capture->mu);
    capture->text.clear();
  }

  kavel::LogCB cb = run->LogCallback();
  std::vector<kavel::LogKV> kvs = {kavel::LKV("name", "/a.txt"), kavel::LKV("perms", std::vector<int>{1, 2})};
  cb(scribbet::SeverityDebug, "vfs-localfs", "WriteFile", "done", base::Error(),
     system_clock::now() - milliseconds(5), 0, 10, kvs);
  cb(scribbet::SeverityError, "vfs-s3", "Open", "vfs.Open", base::Error("denied"), kavel::Time{}, 7, 0, {});
  (*logger)->Flush();
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  // Splits the output into one JSON document per line. This relies on each entry ending with a
  // newline, since the next one starts right after it.
  while (start < capture->text.size()) {
    size_t end = capture->text.find('\n', start);
    lines.push_back(nlohmann::json::parse(capture->text.substr(start, end - start)));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 2u);
  auto& w = lines[0];
  EXPECT_EQ(w["level"], "debug");
  EXPECT_EQ(w["subsystem"], "scripting");
  // The callback's service name goes to the originator, while the subsystem stays "scripting"; the
  // operation becomes fn and the step becomes tag.
  EXPECT_EQ(w["originator"], "vfs-localfs");
  EXPECT_EQ(w["fn"], "WriteFile");
  EXPECT_EQ(w["tag"], "done");
  EXPECT_EQ(w["scriptId"], "id-1");
  EXPECT_EQ(w["scriptName"], "copy job");
  EXPECT_EQ(w["bytesSent"], 10);
  // Zero read bytes and an empty error leave their fields out instead of writing 0 or an empty
  // text.
  EXPECT_FALSE(w.contains("bytesRecv"));
  EXPECT_FALSE(w.contains("error"));
  EXPECT_TRUE(w.contains("latencySec"));
  EXPECT_EQ(w["name"], "/a.txt");
  EXPECT_EQ(w["perms"], nlohmann::json::array({1, 2}));
  auto& e = lines[1];
  EXPECT_EQ(e["level"], "error");
  EXPECT_EQ(e["error"], "denied");
  EXPECT_EQ(e["bytesRecv"], 7);
  EXPECT_FALSE(e.contains("bytesSent"));
  (*logger)->Close();
}

TEST(AsTime, ConvertsScriptValues) {
  using T = std::optional<TimePoint>;
  auto at = [](int64_t ms) { return T(TimePoint(milliseconds(ms))); };
  // 2024 is a leap year, so this day exists, while the same day of 2023 in the table must be
  // refused.
  const TimePoint date(sys_days(year(2024) / February / 29));
  struct Case {
    HostValue in;
    T want;
  };
  // Numbers are milliseconds since the epoch, cut towards zero: 1.9 gives 1 and -1.9 gives -1.
  // Texts without a zone are read as UTC, and an offset is subtracted, so 10:20:30.25+02:00
  // becomes 08:20:30.250. The limit of 8.64e15 ms is inclusive on both sides; one millisecond more
  // gives no value.
  const Case cases[] = {
      {HostValue(), std::nullopt},
      {HostValue(HostValue::Null{}), std::nullopt},
      {HostValue(1.9), at(1)},
      {HostValue(-1.9), at(-1)},
      {HostValue(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {HostValue(std::numeric_limits<double>::infinity()), std::nullopt},
      {HostValue(int64_t{86400000}), at(86400000)},
      {HostValue(date), T(date)},
      {HostValue("2024-02-29"), T(date)},
      {HostValue("2024-02-29T10:20:30Z"), T(date + hours(10) + minutes(20) + seconds(30))},
      {HostValue("2024-02-29T10:20:30.25+02:00"),
       T(date + hours(8) + minutes(20) + seconds(30) + milliseconds(250))},
      {HostValue("2024-02-29T10:20:30"), T(date + hours(10) + minutes(20) + seconds(30))},
      {HostValue("2024-02-29 10:20:30"), T(date + hours(10) + minutes(20) + seconds(30))},
      // The range of a script Date, far beyond the system clock's nanoseconds.
      {HostValue(int64_t{8'640'000'000'000'000}), at(8'640'000'000'000'000)},
      {HostValue(-8.64e15), at(-8'640'000'000'000'000)},
      {HostValue(int64_t{8'640'000'000'000'001}), std::nullopt},
      {HostValue(-8.64e15 - 1), std::nullopt},
      {HostValue("0001-01-01"), T(TimePoint(sys_days(year(1) / January / 1)))},
      {HostValue("29/02/2024"), std::nullopt},
      {HostValue("2023-02-29"), std::nullopt},
      {HostValue("2024-02-29 10:20"), std::nullopt},
      {HostValue("2024-02-29T10:20:30.Z"), std::nullopt},
      {HostValue(true), std::nullopt},
      {HostValue(HostList{}), std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(asTime(cases[i].in), cases[i].want) << "case " << i;
}

TEST(OptionalString, MissingNullAndUndefinedAreEmpty) {
  auto rt = Runtime::New();
  ASSERT_TRUE(rt.has_value());
  std::vector<std::string> seen;
  (*rt)->SetGlobal("opt", HostValue::Function([&](Args& a) {
                     // The script passes three arguments, so index 3 is the missing one. Null,
                     // undefined and missing all give an empty string, while the number 12 is
                     // turned into its text.
                     for (size_t i = 0; i < 4; ++i) seen.push_back(optionalString(a, i));
                     return HostValue();
                   }));
  ASSERT_TRUE((*rt)->Evaluate("opt(null, undefined, 12)", "opt.js").ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"", "", "12", ""}));
}

}  // namespace
}  // namespace skrivo::engine
