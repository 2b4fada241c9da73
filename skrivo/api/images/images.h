// The script functions on JPEG and PNG images.
#pragma once

namespace skrivo::internal {

class Runtime;
class scriptEngine;

void InstallImageFuncs(Runtime& rt, scriptEngine& run);

}  // namespace skrivo::internal
