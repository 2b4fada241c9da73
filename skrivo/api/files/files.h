// The script functions on local files and folders.
#pragma once

namespace skrivo::internal {

class Runtime;
class scriptEngine;

void InstallFileSystemFuncs(Runtime& rt, scriptEngine& run);

}  // namespace skrivo::internal
