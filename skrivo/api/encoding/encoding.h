// The script functions on encodings, digests, CSV, XML, dates and TCP reachability.
#pragma once

namespace skrivo::internal {

class Runtime;
class scriptEngine;

void InstallEncodingFuncs(Runtime& rt, scriptEngine& run);

}  // namespace skrivo::internal
