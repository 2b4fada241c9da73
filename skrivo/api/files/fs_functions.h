// The script functions on folders and whole files; InstallFileSystemFuncs puts them into the
// global scope beside those on single files.
#pragma once

#include "skrivo/host/host_call.h"
#include "skrivo/host/host_types.h"
#include "skrivo/host/host_value.h"

namespace skrivo::api::files {

HostValue ListDir(engine::ScriptRun& se, Args& a);
HostValue ListDirR(engine::ScriptRun& se, Args& a);
HostValue CopyFile(engine::ScriptRun& se, Args& a);
HostValue MoveFile(engine::ScriptRun& se, Args& a);
HostValue DelFile(engine::ScriptRun& se, Args& a);
HostValue MakeDir(engine::ScriptRun& se, Args& a);
HostValue DelDir(engine::ScriptRun& se, Args& a);
HostValue DelTree(engine::ScriptRun& se, Args& a);
HostValue SecureErase(engine::ScriptRun& se, Args& a);
HostValue Chown(engine::ScriptRun& se, Args& a);

}  // namespace skrivo::api::files
