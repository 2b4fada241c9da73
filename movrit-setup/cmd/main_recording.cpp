// movrit-setup with the recording back-end and a small test payload, for the tests (or, as
// movrit-setup-recording-full, the real payload, for the installation benchmark): every
// program it would start is written to $MOVRIT_SETUP_RECORD and answered from a model.
// MOVRIT_SETUP_FAIL (texts separated by "|") makes the matching calls fail;
// MOVRIT_SETUP_NO_NFT=1 stands for a machine without nft; MOVRIT_SETUP_NEVER_ACTIVE=1 for a
// service that never comes up; MOVRIT_SETUP_MISSING_LIBRARY=NAME for a machine without that
// shared library; MOVRIT_SETUP_FOREIGN_PAYLOAD=1 for an installer that carries another
// system's files. It refuses to run without MOVRIT_ROOT.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "movrit-setup/cmd/tree.h"
#include "movrit-setup/installer/platform.h"

namespace in = movrit_setup::installer;

int main(int argc, char** argv) {
  const char* root = std::getenv("MOVRIT_ROOT");
  const char* record = std::getenv("MOVRIT_SETUP_RECORD");
  if (root == nullptr || *root == '\0' || record == nullptr || *record == '\0') {
    std::fprintf(stderr, "movrit-setup-recording needs MOVRIT_ROOT and MOVRIT_SETUP_RECORD\n");
    return 2;
  }
  in::RecordingOptions o;
  o.record = record;
  if (const char* f = std::getenv("MOVRIT_SETUP_FAIL"); f != nullptr) {
    std::string all = f;
    for (size_t start = 0; start <= all.size();) {
      size_t bar = all.find('|', start);
      if (bar == std::string::npos) bar = all.size();
      if (bar > start) o.fail.push_back(all.substr(start, bar - start));
      start = bar + 1;
    }
  }
  o.no_nft = std::getenv("MOVRIT_SETUP_NO_NFT") != nullptr;
  o.never_active = std::getenv("MOVRIT_SETUP_NEVER_ACTIVE") != nullptr;
  if (const char* lib = std::getenv("MOVRIT_SETUP_MISSING_LIBRARY"); lib != nullptr) o.missing_library = lib;
  in::SetPlatform(in::NewRecordingPlatform(o));
  return movrit_setup::cmd::Execute(argc, argv);
}
