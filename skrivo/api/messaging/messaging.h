// The script functions that send mail, SMS and chat messages.
#pragma once

namespace skrivo::internal {

class Runtime;
class scriptEngine;

void InstallCommunicationFuncs(Runtime& rt, scriptEngine& run);

}  // namespace skrivo::internal
