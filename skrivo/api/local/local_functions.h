// The script functions on local files, folders, archives and child processes, each a free
// function of the run's state and the call's arguments; the run's installers put them into the
// global scope under these names.
#pragma once

#include <span>
#include <string_view>

#include "skrivo/host/host_call.h"
#include "skrivo/host/host_value.h"

namespace skrivo::internal {
class Runtime;
class scriptEngine;
}  // namespace skrivo::internal

namespace skrivo::internal::localfn {

using ScriptFn = HostValue (*)(scriptEngine&, Args&);
struct NamedFn {
  std::string_view name;
  ScriptFn fn;
};

// Sets each function as a global of the run, in order.
void InstallFunctions(scriptEngine& se, Runtime& rt, std::span<const NamedFn> fns);

// Single files (file_functions.cpp).
HostValue FileExists(scriptEngine& se, Args& a);
HostValue DirExists(scriptEngine& se, Args& a);
HostValue FileType(scriptEngine& se, Args& a);
HostValue ReadTextFile(scriptEngine& se, Args& a);
HostValue WriteTextToFile(scriptEngine& se, Args& a);
HostValue AppendTextToFile(scriptEngine& se, Args& a);
HostValue GetTempFileName(scriptEngine& se, Args& a);
HostValue StatFileSystemObject(scriptEngine& se, Args& a);
HostValue ReadFileAsHex(scriptEngine& se, Args& a);
HostValue HashFile(scriptEngine& se, Args& a);
HostValue FileAgeSecs(scriptEngine& se, Args& a);
HostValue FileSizeOf(scriptEngine& se, Args& a);
HostValue WaitForFile(scriptEngine& se, Args& a);
HostValue SplitFileByLines(scriptEngine& se, Args& a);
HostValue SplitFileBySize(scriptEngine& se, Args& a);
HostValue ExtractPath(scriptEngine& se, Args& a);
HostValue ExtractName(scriptEngine& se, Args& a);
HostValue ExtractExt(scriptEngine& se, Args& a);

// Folders and whole files (fs_functions.cpp).
HostValue ListDir(scriptEngine& se, Args& a);
HostValue ListDirR(scriptEngine& se, Args& a);
HostValue CopyFile(scriptEngine& se, Args& a);
HostValue MoveFile(scriptEngine& se, Args& a);
HostValue DelFile(scriptEngine& se, Args& a);
HostValue MakeDir(scriptEngine& se, Args& a);
HostValue DelDir(scriptEngine& se, Args& a);
HostValue DelTree(scriptEngine& se, Args& a);
HostValue SecureErase(scriptEngine& se, Args& a);
HostValue Chown(scriptEngine& se, Args& a);

// Miscellaneous (misc_functions.cpp).
HostValue Exit(scriptEngine& se, Args& a);
HostValue ToDate(scriptEngine& se, Args& a);
HostValue NumToStrPad(scriptEngine& se, Args& a);
HostValue Sleep(scriptEngine& se, Args& a);
HostValue ShortUID(scriptEngine& se, Args& a);
HostValue LongUID(scriptEngine& se, Args& a);
HostValue UUIDv4(scriptEngine& se, Args& a);

// Archives and compression (archive_functions.cpp).
HostValue Zip(scriptEngine& se, Args& a);
HostValue Unzip(scriptEngine& se, Args& a);
HostValue GzipFile(scriptEngine& se, Args& a);
HostValue GunzipFile(scriptEngine& se, Args& a);

// Images (image_functions.cpp).
HostValue JPEGResample(scriptEngine& se, Args& a);
HostValue JPEGMetadata(scriptEngine& se, Args& a);
HostValue PNGResample(scriptEngine& se, Args& a);
HostValue PNGMetadata(scriptEngine& se, Args& a);

// OpenPGP key files, encryption and signatures (openpgp_functions.cpp).
HostValue GeneratePGPKeys(scriptEngine& se, Args& a);
HostValue PGPEncryptFile(scriptEngine& se, Args& a);
HostValue PGPDecryptFile(scriptEngine& se, Args& a);
HostValue PGPSignFile(scriptEngine& se, Args& a);
HostValue PGPVerifyFile(scriptEngine& se, Args& a);

// Child processes (process_functions.cpp).
HostValue Run(scriptEngine& se, Args& a);
HostValue RunAsync(scriptEngine& se, Args& a);
HostValue RunCapture(scriptEngine& se, Args& a);

}  // namespace skrivo::internal::localfn
