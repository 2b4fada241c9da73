// The script functions on OpenPGP keys, encryption and signatures.
#pragma once

namespace skrivo::internal {

class Runtime;
class scriptEngine;

void InstallOpenPGPFuncs(Runtime& rt, scriptEngine& run);

}  // namespace skrivo::internal
