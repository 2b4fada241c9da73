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
#include "skrivo/engine/script_engine.h"

namespace skrivo {

std::span<const internal::FamilyInstaller> StandardFamilies() {
  using namespace internal;
  static constexpr FamilyInstaller kFamilies[] = {
      InstallRunInfo,
      InstallLog,
      InstallCommunicationFuncs,
      InstallImageFuncs,
      InstallFileSystemFuncs,
      InstallHTTPCli,
      InstallSQLCli,
      InstallKavelFuncs,
      InstallOpenPGPFuncs,
      InstallMiscellaneousFuncs,
      InstallProcessFuncs,
      InstallArchiveFuncs,
      InstallRemoteClientObjs,
      InstallSecrets,
      InstallEncodingFuncs,
  };
  return kFamilies;
}

}  // namespace skrivo
