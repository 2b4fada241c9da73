// The HttpCli constructor.
#pragma once

namespace skrivo::internal {

class Runtime;
class scriptEngine;

void InstallHTTPCli(Runtime& rt, scriptEngine& run);

}  // namespace skrivo::internal
