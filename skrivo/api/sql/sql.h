// The SqlCli constructor.
#pragma once

namespace skrivo::internal {

class Runtime;
class scriptEngine;

void InstallSQLCli(Runtime& rt, scriptEngine& run);

}  // namespace skrivo::internal
