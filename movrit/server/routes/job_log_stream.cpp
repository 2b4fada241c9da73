// GET /v1/adm/jobs/:id/log: the job's log file as server-sent events, replayed from the start
// (or after the lines the client has), then followed while the job runs.
#include <charconv>
#include <fstream>

#include "base/json_text.h"
#include "movrit/cfg/cfg.h"
#include "movrit/jobs/job_info.h"
#include "movrit/jobs/job_log.h"
#include "movrit/server/routes/envelope.h"
#include "movrit/server/routes/job_routes.h"

namespace movrit::server {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

int64_t SinceOf(const web::Request& req) {
  auto values = req.QueryValues("since");
  if (values.empty()) return 0;
  int64_t n = 0;
  const std::string& v = values.front();
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return 0;
  return n;
}

// Reads the log from a byte offset on and sends each complete line once, in order. A last
// line without its line feed is held back while the job may still be writing it.
class LogFollower {
 public:
  LogFollower(web::Ctx& c, std::ifstream in) : c_(c), in_(std::move(in)) {}

  bool SendEvent(std::string_view name, std::string_view data) {
    std::string text;
    text.reserve(name.size() + data.size() + 16);
    text.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    return c_.WriteStream(text);
  }

  // Passes over the first n lines.
  void Skip(int64_t n) {
    ReadLines([&](std::string_view) { return line_ < n; }, false, /*send=*/false);
  }

  // Sends the lines between the offset and the end of the file; with final, also a last
  // line that has no line feed. False when positioning or a write fails.
  bool SendNewLines(bool final) {
    return ReadLines([](std::string_view) { return true; }, final, /*send=*/true);
  }

 private:
  template <class Want>
  bool ReadLines(Want want, bool final, bool send) {
    in_.clear();
    in_.seekg(offset_);
    if (!in_) return false;
    std::string pending;
    char buf[kReadChunk];
    for (;;) {
      in_.read(buf, sizeof buf);
      const std::streamsize got = in_.gcount();
      if (got <= 0) break;
      pending.append(buf, static_cast<size_t>(got));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!want(line)) return true;
        if (!Take(line, nl - start + 1, send)) return false;
      }
      pending.erase(0, start);
    }
    if (final && !pending.empty() && want(pending)) return Take(pending, pending.size(), send);
    return true;
  }

  bool Take(std::string_view line, size_t consumed, bool send) {
    offset_ += static_cast<std::streamoff>(consumed);
    ++line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return !send || SendEvent("line", LineEventData(line_, line));
  }

  web::Ctx& c_;
  std::ifstream in_;
  std::streamoff offset_ = 0;
  int64_t line_ = 0;
};

struct LogSource {
  std::string path;
  jobs::JobLogPtr live;  // null for a job whose handle is gone
};

// The log's path, or the reply already written (202, 404) when there is none.
std::optional<LogSource> Locate(cfg::Store& store, const jobs::JobService& service, web::Ctx& c,
                                const std::string& id) {
  if (auto handle = service.GetJobLog(id)) return LogSource{(*handle)->LogPath, *handle};
  if (auto record = cfg::GetJobRecordByJobID(store, id); record && !record->LogPath.empty())
    return LogSource{record->LogPath, nullptr};
  if (service.GetJobInfo(id)) {
    Reply(c, 202, SuccessMsg("log not yet available"));
  } else {
    Reply(c, 404, ErrorMsg("job not found"));
  }
  return std::nullopt;
}

// client_ctx ends when the client closes its connection (or the listener stops), so a stream
// nobody reads any more ends at once instead of at a failed ping.
void FollowLive(LogFollower& f, const jobs::JobLogPtr& live, const base::ContextPtr& server_ctx,
                const base::ContextPtr& client_ctx, std::chrono::milliseconds ping_every) {
  // Subscribed before the replay, so that no line written after it goes unnoticed.
  auto [queue, unsubscribe] = live->Subscribe();
  struct Unsub {
    jobs::UnsubscribeFn fn;
    ~Unsub() { fn(); }
  } guard{unsubscribe};
  if (!f.SendNewLines(false)) return;
  for (;;) {
    auto [tick, cancel] = base::Context::WithTimeout(client_ctx, ping_every);
    const auto woke = queue->Wait(tick);
    cancel();
    switch (woke) {
      case jobs::WakeQueue::WaitResult::kWoken:
        if (!f.SendNewLines(false)) return;
        break;
      case jobs::WakeQueue::WaitResult::kClosed:
        if (f.SendNewLines(true)) (void)f.SendEvent("done", "{}");
        return;
      case jobs::WakeQueue::WaitResult::kTimedOut:
        if (client_ctx->Done() || server_ctx->Done()) return;  // the client left, or the service stops
        if (!f.SendNewLines(false) || !f.SendEvent("ping", "{}")) return;
        break;
    }
  }
}

}  // namespace

std::string LineEventData(int64_t line, std::string_view text) {
  std::string out = "{\"line\":";
  base::AppendJSONInt(out, line);
  out += ",\"text\":";
  base::AppendJSONString(out, text, false);
  out += '}';
  return out;
}

web::Handler JobLogStream(const JobRoutesDeps& deps) {
  base::ContextPtr server_ctx = deps.ctx;
  const auto ping_every = deps.ping_every;
  const jobs::JobService* service = deps.jobs;
  cfg::Store* store = deps.store;
  return [server_ctx, ping_every, service, store](web::Ctx& c) -> web::Status {
    const std::string id = c.Param("id");
    auto source = Locate(*store, *service, c, id);
    if (!source) return web::Ok();
    std::ifstream in(source->path, std::ios::binary);
    if (!in) {
      Reply(c, 404, ErrorMsg("log file not found"));
      return web::Ok();
    }
    auto& headers = c.res().headers;
    headers.Set("Cache-Control", "no-cache");
    headers.Set("Connection", "keep-alive");
    headers.Set("X-Accel-Buffering", "no");
    if (!c.StartStream(200, "text/event-stream")) return web::Ok();
    LogFollower f(c, std::move(in));
    f.Skip(SinceOf(c.req()));
    if (source->live) {
      FollowLive(f, source->live, server_ctx, c.req().ctx, ping_every);
    } else if (f.SendNewLines(true)) {
      (void)f.SendEvent("done", "{}");
    }
    return web::Ok();
  };
}

}  // namespace movrit::server
