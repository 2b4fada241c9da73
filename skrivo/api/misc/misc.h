// Exit, dates, padding, Sleep and identifiers.
#pragma once

namespace skrivo::internal {

class Runtime;
class scriptEngine;

void InstallMiscellaneousFuncs(Runtime& rt, scriptEngine& run);

}  // namespace skrivo::internal
