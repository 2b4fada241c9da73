/*
 * Tests the operation log and the two maintenance operations against a real store opened by the
 * fixture. The query tests fill it with 300 records whose fields follow from their number, so the
 * expected result of a filter can be computed from the number alone. The other tests start without
 * job records and check refused duplicates, batches with mixed outcomes, the reset of the settings
 * and the dropping of the cron jobs. Several look at the stored document or the log text as well
 * as the returned value.
 */
#include "movrit/cfg/oplog.h"

#include <gtest/gtest.h>

#include <mutex>

#include "movrit/cfg/cfg.h"
#include "movrit/cfg/test_util.h"
#include "scribbet/writer.h"

namespace movrit::cfg {
namespace {

using testing::ErrText;
using testing::RawDoc;
using testing::StoreTest;

// Stays below the query ceiling of 1000, so a query without filters or limit returns every record.
constexpr int kRecords = 300;
constexpr int64_t kT0 = 1'700'000'000;

// Record i: started at kT0 + i / 2 (two per second), one of three scripts, one of four
// outcomes.
JobRecord RecordNo(int i) {
  // The first two names differ only in case, which lets the substring case show that "Backup" does
  // not match "nightlybackup". With 3 names and 4 outcomes, a given pair comes back every 12
  // records. Record 42 has 42 % 3 = 0, "NightlyBackup", and 42 % 4 = 2, "crashed".
  static const char* kNames[] = {"NightlyBackup", "nightlybackup", "Cleanup"};
  static const char* kOutcomes[] = {"done", "halted", "crashed", "failed"};
  return JobRecord{
      .JobID = fmt::format("job{:04d}", i),
      .Type = "SCRIPT",
      .ScriptID = fmt::format("script{}", i % 3),
      .ScriptName = kNames[i % 3],
      .Outcome = kOutcomes[i % 4],
      .TriggeredBy = "cli",
      .StartedAt = kT0 + i / 2,
      .FinishedAt = kT0 + i / 2 + 1,
  };
}

class OpLogTest : public StoreTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the loop below saves through store().
    StoreTest::SetUp();
    for (int i = 0; i < kRecords; ++i) {
      JobRecord r = RecordNo(i);
      ASSERT_TRUE(SaveJobRecord(store(), r));
    }
  }
};

// The job numbers of records, in order.
std::vector<int> JobNumbers(const std::vector<JobRecord>& records) {
  std::vector<int> out;
  // Drops the "job" prefix and reads the rest as decimal: "job0042" gives 42.
  for (const auto& r : records) out.push_back(std::stoi(r.JobID.substr(3)));
  return out;
}

// Runs each filter and compares the answer with a list worked out from the record numbers by the
// same rules for skip and limit. The "all filters" case, for example, leaves numbers 60 to 181 by
// time and of those the multiples of 12, so 11 records from 60 to 180.
TEST_F(OpLogTest, Queries) {
  struct Case {
    const char* name;
    int64_t from, to;
    std::string script_id, script_name, outcome;
    int64_t limit, skip;
    std::function<bool(int)> want;  // which records match, before skip and limit
  };
  const Case cases[] = {
      {"everything", 0, 0, "", "", "", 0, 0, [](int) { return true; }},
      {"one second", kT0 + 10, kT0 + 10, "", "", "", 0, 0, [](int i) { return i / 2 == 10; }},
      {"time range", kT0 + 20, kT0 + 29, "", "", "", 0, 0, [](int i) { return i / 2 >= 20 && i / 2 <= 29; }},
      {"from only", kT0 + 140, 0, "", "", "", 0, 0, [](int i) { return i / 2 >= 140; }},
      {"script id", 0, 0, "script2", "", "", 0, 0, [](int i) { return i % 3 == 2; }},
      {"name substring counts case", 0, 0, "", "Backup", "", 0, 0, [](int i) { return i % 3 == 0; }},
      {"outcome", 0, 0, "", "", "crashed", 0, 0, [](int i) { return i % 4 == 2; }},
      {"all filters", kT0 + 30, kT0 + 90, "script0", "Nightly", "done", 0, 0,
       [](int i) { return i / 2 >= 30 && i / 2 <= 90 && i % 3 == 0 && i % 4 == 0; }},
      {"limit and skip", 0, 0, "", "", "", 7, 5, [](int) { return true; }},
      {"limit above 1000", 0, 0, "", "", "", 5000, 0, [](int) { return true; }},
      {"negative skip", 0, 0, "", "", "halted", -1, -3, [](int i) { return i % 4 == 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = QueryJobRecords(store(), c.from, c.to, c.script_id, c.script_name, c.outcome, c.limit, c.skip);
    ASSERT_TRUE(got) << ErrText(got);
    std::vector<int> matching;
    // Counts down because higher numbers start later, which gives the newest-first order of the
    // query.
    for (int i = kRecords - 1; i >= 0; --i) {
      if (c.want(i)) matching.push_back(i);
    }
    const std::vector<int> numbers = JobNumbers(*got);
    // Newest first; records of one second come in either order.
    for (size_t k = 1; k < got->size(); ++k) EXPECT_GE((*got)[k - 1].StartedAt, (*got)[k].StartedAt);
    const size_t skip = c.skip > 0 ? static_cast<size_t>(c.skip) : 0;
    const size_t limit = c.limit >= 1 && c.limit <= 1000 ? static_cast<size_t>(c.limit) : 1000;
    // The inner min keeps the unsigned subtraction from wrapping when skip exceeds the matches.
    // For "limit and skip" it is min(7, 300 - 5) = 7.
    const size_t n = std::min(limit, matching.size() - std::min(skip, matching.size()));
    // Must stop the test on a mismatch, as the loop below indexes both lists up to n.
    ASSERT_EQ(numbers.size(), n);
    for (size_t k = 0; k < n; ++k) {
      // Compares start times, not numbers, because two records share each second. After a skip of
      // 5 the first result may be 294 or 295, both started at kT0 + 147; the want check then makes
      // sure that the record itself passes the filter.
      EXPECT_EQ((*got)[k].StartedAt, RecordNo(matching[skip + k]).StartedAt) << k;
      EXPECT_TRUE(c.want(numbers[k])) << numbers[k];
    }
  }
  EXPECT_TRUE(QueryJobRecords(store(), 0, 0, "", "", "", 0, 0).value().size() == kRecords);
  EXPECT_TRUE(QueryJobRecords(store(), 0, 0, "nobody", "", "", 0, 0).value().empty());
  // A skip far past the data is an error from the database, not an empty list, and QueryJobRecords
  // hands it on unchanged.
  auto far = QueryJobRecords(store(), 0, 0, "", "", "", 0, 10000);
  ASSERT_FALSE(far);
  EXPECT_EQ(
      far.error().message(),
      "skip offset is >= result set hard limit: the query would require scanning beyond the allowed limit");
}

TEST_F(OpLogTest, RecordsByJobIDAndStoredKeys) {
  auto r = GetJobRecordByJobID(store(), "job0042");
  ASSERT_TRUE(r) << ErrText(r);
  EXPECT_EQ(r->ScriptName, RecordNo(42).ScriptName);
  EXPECT_EQ(r->ID.size(), 27u);
  EXPECT_TRUE(GetJobRecordByJobID(store(), "still-running").error().Is(ostrel::ErrNotFound));

  // Leaves the script fields, the file path, the finish time and the log path unset, to see which
  // keys reach the document.
  JobRecord file{.JobID = "file-job",
                 .Type = "FILE",
                 .Outcome = "failed",
                 .TriggeredBy = "local-cli",
                 .StartedAt = kT0,
                 .ErrorMsg = "could not read script file"};
  ASSERT_TRUE(SaveJobRecord(store(), file));
  // Compares the whole text, so a renamed key, another key order or an empty optional field that
  // gets written fails the test.
  EXPECT_EQ(RawDoc(store(), "OpLog", file.ID).dump(),
            R"({"_id":")" + file.ID +
                R"(","jobId":"file-job","type":"FILE","outcome":"failed","triggeredBy":"local-cli",)"
                R"("startedAt":1700000000,"errorMsg":"could not read script file"})");
}

// Collects the lines a logger writes.
struct CapturedLines : scribbet::Writer {
  // Guards text, which Write appends to and the test reads.
  std::mutex mu;
  std::string text;
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text.append(data);
    return base::Ok();
  }
};

TEST_F(StoreTest, DuplicateJobRecordIsReturnedAndLogged) {
  auto lines = std::make_shared<CapturedLines>();
  auto logger = scribbet::New("store", {scribbet::OptSingleFile(GetLogFolder() + "/store.jsonl"),
                                        scribbet::OptRawMultiWriter(lines)});
  ASSERT_TRUE(logger);
  // Lets go of the fixture's store before opening it again with the capturing logger, since Open
  // fails with a lock error while another instance holds the store.
  store_.reset();
  auto reopened = Store::Open(*logger);
  ASSERT_TRUE(reopened) << ErrText(reopened);
  store_ = std::move(*reopened);
  JobRecord a{.JobID = "same", .Outcome = "done", .StartedAt = kT0};
  // Copied before the first save, while the id is still empty. Each record then gets its own id,
  // and the second save is a new document with a taken job id; a copy made afterwards would carry
  // the same id and just update the first document.
  JobRecord b = a;
  ASSERT_TRUE(SaveJobRecord(store(), a));
  auto st = SaveJobRecord(store(), b);
  ASSERT_FALSE(st);
  // The index name in the message shows that the unique index on the job id refused the record,
  // not some other failure.
  EXPECT_NE(st.error().message().find("idx_jobId"), std::string::npos) << st.error().message();
  (*logger)->Close();
  std::lock_guard lock(lines->mu);
  EXPECT_NE(lines->text.find("could not save the operation-log record"), std::string::npos) << lines->text;
  EXPECT_NE(lines->text.find("\"jobId\":\"same\""), std::string::npos) << lines->text;
  // The refused save left the first record in place and added none.
  EXPECT_EQ(QueryJobRecords(store(), 0, 0, "", "", "", 0, 0).value().size(), 1u);
}

// Records saved together: all of them in one commit, each with its id filled in; a record the
// store refuses (a second record of one job) fails alone and the others are still saved.
TEST_F(StoreTest, JobRecordsSavedTogetherEachGetTheirOwnOutcome) {
  JobRecord stored{.JobID = "taken", .Outcome = "done", .StartedAt = kT0};
  ASSERT_TRUE(SaveJobRecord(store(), stored));
  // In "the same job twice" the batch fails as a whole; the single saves then run in order, so the
  // first d1 is stored and the second refused.
  const struct {
    const char* name;
    std::vector<std::string> job_ids;
    std::vector<bool> want_saved;
  } cases[] = {
      {"all new", {"a1", "a2", "a3"}, {true, true, true}},
      {"one", {"b1"}, {true}},
      {"one taken among new ones", {"c1", "taken", "c2"}, {true, false, true}},
      {"the same job twice", {"d1", "d1"}, {true, false}},
      {"none", {}, {}},
  };
  // Starts at 1 for the record "taken" saved above. The cases add 3, 1, 2, 1 and 0, so 8 records
  // are expected at the end.
  size_t total = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<JobRecord> records;
    for (const std::string& id : c.job_ids)
      records.push_back({.JobID = id, .Outcome = "done", .StartedAt = kT0});
    const std::vector<base::Status> got = SaveJobRecords(store(), records);
    ASSERT_EQ(got.size(), c.want_saved.size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(c.job_ids[i]);
      EXPECT_EQ(got[i].has_value(), c.want_saved[i]);
      // Holds for refused records too, as the id is filled in before the store is asked.
      EXPECT_FALSE(records[i].ID.empty());
      // A refused record's job id belongs to another stored record, so looking it up would find
      // that one.
      if (!c.want_saved[i]) continue;
      ++total;
      auto back = GetJobRecordByJobID(store(), c.job_ids[i]);
      ASSERT_TRUE(back) << ErrText(back);
      // The caller's record must carry the id it was stored under, also when the batch failed and
      // the single save stored it.
      EXPECT_EQ(back->ID, records[i].ID);
    }
  }
  EXPECT_EQ(QueryJobRecords(store(), 0, 0, "", "", "", 0, 0).value().size(), total);
}

TEST_F(StoreTest, ReinitResetsSettingsAndRemovesAdministrators) {
  // Kept to check that the reset reuses the settings document.
  const std::string id = GetAtomicConfig(store()).ID;
  SrvConfig changed = GetAtomicConfig(store());
  changed.Port = 8080;
  ASSERT_TRUE(SaveConfig(store(), changed));
  for (const char* name : {"ann", "ben"}) {
    Admin a{.Username = name, .PasswordHash = "$2b$10$x"};
    ASSERT_TRUE(SaveAdmin(store(), a));
  }
  // A script is outside what Reinit touches and must outlast it.
  Script s{.Name = "keep", .Code = "x"};
  ASSERT_TRUE(SaveScript(store(), s));

  ASSERT_TRUE(Reinit(store()));
  EXPECT_EQ(GetAtomicConfig(store()).ID, id);
  EXPECT_EQ(GetAtomicConfig(store()).Port, 44399);
  // Reads the stored document as well, since the checks above see only the settings in memory and
  // the two are updated in separate steps.
  const auto raw = RawDoc(store(), "Config", id);
  EXPECT_EQ(raw["port"], 44399);
  EXPECT_EQ(raw["smtpConfig"]["tlsMode"], "");
  EXPECT_TRUE(GetAllAdmins(store()).value().empty());
  EXPECT_EQ(GetAllScripts(store()).value().size(), 1u);
}

TEST_F(StoreTest, DropCronJobsCollection) {
  ASSERT_TRUE(DropCronJobsCollection(store()));  // empty: fine
  CronJob c{.Name = "n", .Schedule = "@daily", .ScriptID = "s"};
  ASSERT_TRUE(SaveCronJob(store(), c));
  ASSERT_TRUE(DropCronJobsCollection(store()));
  // Reading after the drop has to give an empty list, not an error about a missing collection.
  auto all = GetAllCronJobs(store());
  ASSERT_TRUE(all) << ErrText(all);
  EXPECT_TRUE(all->empty());
  ASSERT_TRUE(SaveCronJob(store(), c));  // the next use makes it again
  EXPECT_EQ(GetAllCronJobs(store()).value().size(), 1u);
}

}  // namespace
}  // namespace movrit::cfg
