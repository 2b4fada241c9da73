/*
 * Collects the installers of the engine's own functions and of the API families in one fixed
 * table. Each entry is a plain function pointer taking the runtime and the run, so the table holds
 * no state of any run.
 */
#include "skrivo/families.h"

#include "skrivo/api/archives/archives.h"
#include "skrivo/api/encoding/encoding.h"
#include "skrivo/api/files/files.h"
#include "skrivo/api/http/http.h"
#include "skrivo/api/images/images.h"
#include "skrivo/api/messaging/messaging.h"
#include "skrivo/api/misc/misc.h"
#include "skrivo/api/openpgp/openpgp.h"
#include "skrivo/api/processes/processes.h"
#include "skrivo/api/remote/remote.h"
#include "skrivo/api/sql/sql.h"
#include "skrivo/api/vfs/vfs.h"
#include "skrivo/engine/script_run.h"

namespace skrivo {

std::span<const FamilyInstaller> StandardFamilies() {
  // Static storage is needed because the returned span only points at this array; an automatic one
  // would dangle after the return.
  static constexpr FamilyInstaller kFamilies[] = {
      engine::InstallRunInfo,
      engine::InstallLog,
      api::messaging::InstallCommunicationFuncs,
      api::images::InstallImageFuncs,
      api::files::InstallFileSystemFuncs,
      api::http::InstallHTTPCli,
      api::sql::InstallSQLCli,
      api::vfs::InstallKavelFuncs,
      api::openpgp::InstallOpenPGPFuncs,
      api::misc::InstallMiscellaneousFuncs,
      api::processes::InstallProcessFuncs,
      api::archives::InstallArchiveFuncs,
      api::remote::InstallRemoteClientObjs,
      engine::InstallSecrets,
      api::encoding::InstallEncodingFuncs,
  };
  return kFamilies;
}

}  // namespace skrivo
