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

// The "Content-Disposition" value (RFC 6266) offering a download named stem and extension (a
// fixed, plain one such as ".skrivo"). The stem becomes a plain file name: folder separators,
// quotes, control and format characters become "_", a run of dots one dot, dots and white
// space at either end go, and an empty stem is "download". filename holds it in quotes as
// printable ASCII ("_" for each other character and for "%"); a name that is not plain ASCII
// follows as filename* in UTF-8, percent-encoded (RFC 5987).
std::string AttachmentDisposition(std::string_view stem, std::string_view extension);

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
