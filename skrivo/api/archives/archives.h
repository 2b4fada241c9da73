// Zip and gzip archives.
#pragma once

namespace skrivo::internal {

class Runtime;
class scriptEngine;

void InstallArchiveFuncs(Runtime& rt, scriptEngine& run);

}  // namespace skrivo::internal
