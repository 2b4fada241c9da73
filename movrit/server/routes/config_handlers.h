// Handlers of the administration API that keep the stored configuration: scripts and cron jobs,
// named secrets and VFS definitions, the server settings and information, and the TLS
// certificate files.
#pragma once

#include <string>
#include <string_view>

#include "movrit/cfg/secret.h"
#include "movrit/cfg/store.h"
#include "movrit/jobs/scheduler.h"
#include "movrit/server/routes/envelope.h"
#include "movrit/server/routes/routes.h"
#include "scribbet/logger.h"

namespace movrit::server {

// Each group's handlers work on store, which must outlive them.
//
// getScripts ... exportScript, getCronJobs ... deleteCronJob. Cron changes reload scheduler
// (which may be null in tests that run no scheduler).
void AddScriptHandlers(cfg::Store& store, jobs::Scheduler* scheduler, HandlerSet& set);
// getSecrets ... deleteSecret, getVFSConfigs ... deleteVFSConfig.
void AddSecretHandlers(cfg::Store& store, HandlerSet& set);
// getConfig, putConfig, getInfo.
void AddSettingsHandlers(cfg::Store& store, HandlerSet& set);
// getCertStatus, postCertSelfSigned, postCertImport.
void AddCertHandlers(cfg::Store& store, HandlerSet& set);

// The "Content-Disposition" value offering a download under file_name: a plain ASCII fallback
// in quotes (controls, quotes, backslashes and non-ASCII replaced by "_") and the exact name
// as RFC 6266 filename* (UTF-8, percent-encoded).
std::string AttachmentDisposition(std::string_view file_name);

// 200 with the records, or 500 with the read failure's text.
template <class T>
web::Status ReplyList(web::Ctx& c, const base::Result<std::vector<T>>& all) {
  if (!all) return ReplyError(c, 500, all.error().message());
  Reply(c, 200, SuccessData(nakku::Json(*all)));
  return web::Ok();
}

// A protected value as a request leaves it for the store: an empty value has status empty and
// carries no payload (so nothing sent with it is kept in clear), and a status other than empty, plain or
// encrypted is refused with "unknown secret status".
[[nodiscard]] base::Status NormalizeSecret(cfg::Secret& s);

}  // namespace movrit::server
