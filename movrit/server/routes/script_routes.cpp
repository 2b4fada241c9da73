// Scripts and cron jobs over REST: "/scripts[/:id]", "/exports/scripts/:id" and
// "/cronjobs[/:id]". Every successful change of a cron job reloads the scheduler.
#include <fmt/format.h>

#include <algorithm>

#include "movrit/cfg/cfg.h"
#include "movrit/jobs/cron_spec.h"
#include "movrit/server/routes/config_handlers.h"
#include "movrit/server/routes/envelope.h"
#include "movrit/server/routes/path_names.h"
#include "nakku/unicode.h"
#include "nakku/utf8.h"

namespace movrit::server {

namespace {

web::Status saveScript(cfg::Store& store, web::Ctx& c, cfg::Script& s, int code) {
  if (auto st = cfg::SaveScript(store, s); !st) {
    if (st.error().Is(cfg::ErrScriptNameTaken)) return ReplyError(c, 409, st.error().message());
    return ReplySaveError(c, st.error());
  }
  Reply(c, code, SuccessData(nakku::Json(s)));
  return web::Ok();
}

web::Status postScript(cfg::Store& store, web::Ctx& c) {
  cfg::Script s;
  if (!BindOr400(c, s) || !PathNameOr400(c, "script id", s.ID)) return web::Ok();
  return saveScript(store, c, s, 201);
}

web::Status getScript(cfg::Store& store, web::Ctx& c) {
  auto s = cfg::GetScript(store, c.Param("id"));
  if (!s) return ReplyError(c, 404, "not found");
  Reply(c, 200, SuccessData(nakku::Json(*s)));
  return web::Ok();
}

web::Status putScript(cfg::Store& store, web::Ctx& c) {
  cfg::Script s;
  if (!BindOr400(c, s)) return web::Ok();
  s.ID = c.Param("id");
  // An id that no record has yet is made here.
  if (!cfg::GetScript(store, s.ID) && !PathNameOr400(c, "script id", s.ID)) return web::Ok();
  return saveScript(store, c, s, 200);
}

web::Status deleteScript(cfg::Store& store, web::Ctx& c) {
  if (auto st = cfg::DeleteScript(store, c.Param("id")); !st) return ReplyError(c, 500, st.error().message());
  c.NoContent(204);
  return web::Ok();
}

web::Status exportScript(cfg::Store& store, web::Ctx& c) {
  auto s = cfg::GetScript(store, c.Param("id"));
  if (!s) return ReplyError(c, 404, "not found");
  c.res().headers.Set("Content-Disposition", AttachmentDisposition(s->Name, ".skrivo"));
  c.Blob(200, "text/plain; charset=UTF-8", s->Code);
  return web::Ok();
}

// A schedule that does not parse could never fire: refuse it with the parser's text rather
// than store a cron job that silently does nothing. An empty one is left to the store's check.
bool ScheduleParsesOr400(web::Ctx& c, const cfg::CronJob& j) {
  std::string_view schedule = nakku::TrimSpace(j.Schedule);
  if (schedule.empty()) return true;
  if (auto parsed = jobs::ParseSchedule(schedule); !parsed) {
    Reply(c, 400, ErrorMsg(parsed.error().message()));
    return false;
  }
  return true;
}

web::Status saveCronJob(cfg::Store& store, jobs::Scheduler* scheduler, web::Ctx& c, cfg::CronJob& j,
                        int code) {
  if (!ScheduleParsesOr400(c, j)) return web::Ok();
  if (auto st = cfg::SaveCronJob(store, j); !st) return ReplySaveError(c, st.error());
  if (scheduler != nullptr) scheduler->Load();
  Reply(c, code, SuccessData(nakku::Json(j)));
  return web::Ok();
}

web::Status postCronJob(cfg::Store& store, jobs::Scheduler* scheduler, web::Ctx& c) {
  cfg::CronJob j;
  if (!BindOr400(c, j) || !PathNameOr400(c, "cron job id", j.ID)) return web::Ok();
  return saveCronJob(store, scheduler, c, j, 201);
}

web::Status getCronJob(cfg::Store& store, web::Ctx& c) {
  auto j = cfg::GetCronJob(store, c.Param("id"));
  if (!j) return ReplyError(c, 404, "not found");
  Reply(c, 200, SuccessData(nakku::Json(*j)));
  return web::Ok();
}

web::Status putCronJob(cfg::Store& store, jobs::Scheduler* scheduler, web::Ctx& c) {
  cfg::CronJob j;
  if (!BindOr400(c, j)) return web::Ok();
  auto stored = cfg::GetCronJob(store, c.Param("id"));
  if (!stored) return ReplyError(c, 404, "not found");
  j.ID = stored->ID;
  if (j.Name.empty()) j.Name = stored->Name;
  return saveCronJob(store, scheduler, c, j, 200);
}

web::Status deleteCronJob(cfg::Store& store, jobs::Scheduler* scheduler, web::Ctx& c) {
  auto stored = cfg::GetCronJob(store, c.Param("id"));
  if (!stored) return ReplyError(c, 404, "not found");
  if (auto st = cfg::DeleteCronJob(store, stored->ID); !st) return ReplyError(c, 500, st.error().message());
  if (scheduler != nullptr) scheduler->Load();
  c.NoContent(204);
  return web::Ok();
}

// A character that may not stand in a plain file name: a folder separator, a quote, a control
// or format character (line breaks, direction overrides that disguise the extension).
bool NotInFileName(char32_t cp) {
  return cp == '/' || cp == '\\' || cp == '"' || nakku::IsControlOrFormat(cp);
}

// stem as a plain file name: no folder part or character of NotInFileName ("_" in their place),
// no ".." (a run of dots is one), no dot or white space at either end; "download" when nothing
// is left.
std::string PlainFileStem(std::string_view stem) {
  const std::string valid = nakku::ToValidUTF8(stem);
  std::string out;
  for (size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    const size_t n = std::max<size_t>(1, nakku::DecodeRune(valid, i, cp));
    if (NotInFileName(cp)) {
      out.push_back('_');
    } else if (cp != '.' || !out.ends_with('.')) {
      out.append(valid, i, n);
    }
    i += n;
  }
  std::string_view trimmed = out;
  while (true) {
    std::string_view before = trimmed;
    trimmed = nakku::TrimAscii(nakku::TrimSpace(trimmed), ".");
    if (trimmed == before) break;
  }
  return trimmed.empty() ? "download" : std::string(trimmed);
}

// RFC 5987 attr-char: kept as is in filename*; everything else is percent-encoded.
bool AttrChar(unsigned char ch) {
  return std::isalnum(ch) != 0 ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(ch)) != std::string_view::npos;
}

}  // namespace

std::string AttachmentDisposition(std::string_view stem, std::string_view extension) {
  const std::string name = PlainFileStem(stem) + std::string(extension);
  // The quoted fallback: printable ASCII but "%" (which some clients decode), one "_" for each
  // other character.
  std::string fallback;
  for (size_t i = 0; i < name.size();) {
    char32_t cp = 0;
    const size_t n = std::max<size_t>(1, nakku::DecodeRune(name, i, cp));
    fallback.push_back(cp >= 0x20 && cp < 0x7f && cp != '%' ? static_cast<char>(cp) : '_');
    i += n;
  }
  std::string value = fmt::format("attachment; filename=\"{}\"", fallback);
  if (fallback == name) return value;
  value += "; filename*=UTF-8''";
  for (unsigned char ch : name) {
    if (AttrChar(ch)) {
      value.push_back(static_cast<char>(ch));
    } else {
      value += fmt::format("%{:02X}", ch);
    }
  }
  return value;
}

void AddScriptHandlers(cfg::Store& store, jobs::Scheduler* scheduler, HandlerSet& set) {
  set["getScripts"] = [&store](web::Ctx& c) { return ReplyList(c, cfg::GetAllScripts(store)); };
  set["postScript"] = [&store](web::Ctx& c) { return postScript(store, c); };
  set["getScript"] = [&store](web::Ctx& c) { return getScript(store, c); };
  set["putScript"] = [&store](web::Ctx& c) { return putScript(store, c); };
  set["deleteScript"] = [&store](web::Ctx& c) { return deleteScript(store, c); };
  set["exportScript"] = [&store](web::Ctx& c) { return exportScript(store, c); };
  set["getCronJobs"] = [&store](web::Ctx& c) { return ReplyList(c, cfg::GetAllCronJobs(store)); };
  set["postCronJob"] = [scheduler, &store](web::Ctx& c) { return postCronJob(store, scheduler, c); };
  set["getCronJob"] = [&store](web::Ctx& c) { return getCronJob(store, c); };
  set["putCronJob"] = [scheduler, &store](web::Ctx& c) { return putCronJob(store, scheduler, c); };
  set["deleteCronJob"] = [scheduler, &store](web::Ctx& c) { return deleteCronJob(store, scheduler, c); };
}

}  // namespace movrit::server
