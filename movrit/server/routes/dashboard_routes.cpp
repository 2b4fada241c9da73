// The dashboard's routes: the operation-log query, the gauges and the syntax check.
#include <sys/statvfs.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

#include "movrit/cfg/cfg.h"
#include "movrit/jobs/job_info.h"
#include "movrit/scripting/engine_factory.h"
#include "movrit/server/routes/envelope.h"
#include "movrit/server/routes/job_routes.h"
#include "nakku/json.h"

namespace movrit::server {

namespace {

// The whole text must be a number that fits: "12x", an empty value or an overflow gives fallback.
// A minus sign is accepted, so callers check the range themselves. Of a repeated parameter the
// first value counts.
int64_t QueryInt(const web::Request& req, std::string_view name, int64_t fallback) {
  auto values = req.QueryValues(name);
  if (values.empty()) return fallback;
  const std::string& v = values.front();
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return fallback;
  return n;
}

// A missing parameter and an empty one look the same to the caller.
std::string QueryText(const web::Request& req, std::string_view name) {
  auto values = req.QueryValues(name);
  return values.empty() ? std::string() : values.front();
}

web::Status getOpLog(cfg::Store& store, web::Ctx& c) {
  const web::Request& req = c.req();
  const int64_t limit = QueryInt(req, "limit", 100);
  const int64_t skip = QueryInt(req, "skip", 0);
  // A limit of 0 or less becomes 100 and a negative skip becomes 0; a missing from or to is passed
  // on as 0.
  auto records = cfg::QueryJobRecords(
      store, QueryInt(req, "from", 0), QueryInt(req, "to", 0), QueryText(req, "scriptId"),
      QueryText(req, "scriptName"), QueryText(req, "outcome"), limit > 0 ? limit : 100, skip >= 0 ? skip : 0);
  if (!records) {
    // The client gets a fixed text; the store's own error is not passed on.
    Reply(c, 500, ErrorMsg("failed to query job history"));
    return web::Ok();
  }
  // Starts as null and becomes a list with the first record, so a query without matches answers
  // "data": null.
  nakku::Json list = nullptr;
  for (const auto& r : *records) {
    nakku::Json j;
    cfg::to_json(j, r);
    list.push_back(std::move(j));
  }
  Reply(c, 200, SuccessData(std::move(list)));
  return web::Ok();
}

// The processor's busy share between two readings of /proc/stat; the previous reading is
// the process's, shared by every request.
class CPUMeter {
 public:
  // Gives the first Percent call something to subtract from. If the file cannot be opened, prev_
  // stays at zero and the first share covers the time since boot.
  CPUMeter() { (void)Read(prev_); }

  double Percent() {
    Sample now;
    if (!Read(now)) return 0;
    std::lock_guard lock(mu_);
    // The counters only grow, so the share comes from differences: from total 1000 and idle 800 to
    // total 1200 and idle 950 is 200 ticks, 150 of them idle, so 50 busy and 25 percent.
    const double total = static_cast<double>(now.total - prev_.total);
    const double busy = total - static_cast<double>(now.idle - prev_.idle);
    // Moves the base forward: the next call, from whichever request, reports the time since this
    // one.
    prev_ = now;
    // Two readings within one tick have no difference, and 0 is answered instead of a division by
    // zero.
    return total > 0 ? busy / total * 100.0 : 0;
  }

 private:
  struct Sample {
    uint64_t total = 0;
    uint64_t idle = 0;
  };
  // Adds to s, so s must start at zero. The first line, "cpu", sums all processors; the lines of
  // single ones begin with "cpu0" and so on.
  static bool Read(Sample& s) {
    std::ifstream in("/proc/stat");
    std::string cpu;
    if (!(in >> cpu) || cpu != "cpu") return false;
    uint64_t v = 0;
    // Stops after the eighth field (steal): the guest times that follow are already part of user
    // and nice and would count twice.
    for (int i = 0; i < 8 && in >> v; ++i) {
      s.total += v;
      if (i == 3 || i == 4) s.idle += v;  // idle and iowait
    }
    return s.total > 0;
  }

  std::mutex mu_;
  Sample prev_;
};

CPUMeter& Meter() {
  static CPUMeter* meter = new CPUMeter();  // lives until the process ends
  return *meter;
}

struct Usage {
  uint64_t used = 0;
  uint64_t total = 0;
  double percent = 0;
};

// Reads name, number and unit at a time. The loop ends at the lines without a unit, which come
// after the two wanted here.
Usage Memory() {
  std::ifstream in("/proc/meminfo");
  uint64_t total = 0, available = 0;
  std::string key, unit;
  uint64_t value = 0;
  while (in >> key >> value >> unit) {
    // The file counts in units of 1024 bytes; the reply is in bytes.
    if (key == "MemTotal:") total = value * 1024;
    if (key == "MemAvailable:") available = value * 1024;
  }
  // Without a MemTotal line there is nothing to divide by, and an available above total would wrap
  // the unsigned subtraction; both answer zeros.
  if (total == 0 || available > total) return {};
  return {total - available, total, static_cast<double>(total - available) / static_cast<double>(total) * 100.0};
}

// The percentage leaves out the blocks reserved for root, as df does: with 100 blocks, 30 free and
// 20 of them open to ordinary users, used is 70 and the share is 70 / (70 + 20), about 78 percent,
// not 70. An empty folder or a failed statvfs gives zeros.
Usage Disk(const std::string& folder) {
  struct statvfs st {};
  if (folder.empty() || statvfs(folder.c_str(), &st) != 0) return {};
  const uint64_t total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  const uint64_t used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  const uint64_t avail = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  const double percent = used + avail > 0 ? static_cast<double>(used) / static_cast<double>(used + avail) * 100.0 : 0;
  return {used, total, percent};
}

web::Status getGauges(const jobs::JobService& service, web::Ctx& c, const std::string& folder) {
  int64_t queued = 0, running = 0;
  for (const auto& entry : service.AllJobInfos()) {
    if (entry.Status == jobs::JobNew) ++queued;
    // An admitted job counts as running although it has not reached JobRunning; jobs in the other
    // states are in neither count.
    if (entry.Status == jobs::JobAdmitted || entry.Status == jobs::JobRunning) ++running;
  }
  const Usage mem = Memory();
  const Usage disk = Disk(folder);
  nakku::Json j;
  j["queued"] = queued;
  j["running"] = running;
  j["cpuPercent"] = Meter().Percent();
  j["memUsed"] = mem.used;
  j["memTotal"] = mem.total;
  j["memPercent"] = mem.percent;
  j["diskUsed"] = disk.used;
  j["diskTotal"] = disk.total;
  j["diskPercent"] = disk.percent;
  Reply(c, 200, SuccessData(std::move(j)));
  return web::Ok();
}

// An empty body, null, an object without "code" and a null "code" all check the empty script.
// Unlike BodyObject, this does not look at the Content-Type.
web::Status postSyntaxCheck(web::Ctx& c) {
  std::string code;
  if (!c.req().body.empty()) {
    auto j = nakku::DecodeJSON(c.req().body);
    // Each refusal replaces j with a failure, so the later checks, which begin with "j &&", are
    // skipped and the first message is the one sent.
    if (!j) j = base::Fail(base::Error("body must be valid JSON: " + j.error().message()));
    if (j && j->is_object() && j->contains("code") && !(*j)["code"].is_string() && !(*j)["code"].is_null())
      j = base::Fail(base::Error(nakku::MemberError("code", "a string").what()));
    if (j && !j->is_object() && !j->is_null()) j = base::Fail(base::Error("body must be a JSON object"));
    if (!j) {
      Reply(c, 400, ErrorMsg(j.error().message()));
      return web::Ok();
    }
    if (j->is_object() && (*j)["code"].is_string()) code = (*j)["code"].get<std::string>();
  }
  if (auto st = scripting::CheckScriptSyntax(code); !st) {
    // Status 200 with type "error": the request was handled, and the error is the script's. Only a
    // malformed body gets 400.
    Reply(c, 200, ErrorMsg(st.error().message()));
    return web::Ok();
  }
  Reply(c, 200, SuccessMsg("syntax OK"));
  return web::Ok();
}

}  // namespace

void AddDashboardHandlers(HandlerSet& set, const JobRoutesDeps& deps) {
  (void)Meter();  // the first reading, so the first request reports the share since the start
  // The handlers copy the members they need and keep no reference to deps, which may be gone when
  // a request comes.
  set["getOpLog"] = [store = deps.store](web::Ctx& c) { return getOpLog(*store, c); };
  set["getGauges"] = [service = deps.jobs, folder = deps.config_folder](web::Ctx& c) {
    return getGauges(*service, c, folder);
  };
  set["postSyntaxCheck"] = postSyntaxCheck;
}

}  // namespace movrit::server
