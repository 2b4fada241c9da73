// A small embedded file set for the tests: a stand-in service program, gzip-compressed as the
// real one is, and a licence agreement. With MOVRIT_SETUP_FOREIGN_PAYLOAD set it is a set built
// for another system, whose files lie in another folder.
#include <cstdlib>
#include <string_view>

#include "movrit-setup/installer/payload.h"

namespace movrit_setup::installer {

namespace {

// gzip -n of "#!/bin/sh\necho 'Tarvoline Movrit v4.1.2 (test payload)'\n"
#include "movrit-setup/installer/test_payload_program.inc"

constexpr std::string_view kEula = "%PDF-1.4\n% test licence agreement\n%%EOF\n";

}  // namespace

std::span<const EmbeddedFile> EmbeddedPayload() {
  static const EmbeddedFile files[] = {
      {"data/linux/movrit", kProgramGz, sizeof kProgramGz, true, kProgramSize},
      {"data/linux/movrit-eula.pdf", reinterpret_cast<const unsigned char*>(kEula.data()), kEula.size(), false,
       kEula.size()},
  };
  static const EmbeddedFile foreign[] = {
      {"data/windows/movrit.exe", kProgramGz, sizeof kProgramGz, true, kProgramSize},
      {"data/windows/movrit-eula.pdf", reinterpret_cast<const unsigned char*>(kEula.data()), kEula.size(), false,
       kEula.size()},
  };
  if (std::getenv("MOVRIT_SETUP_FOREIGN_PAYLOAD") != nullptr) return foreign;
  return files;
}

std::span<const LibraryPackage> LibraryPackages() {
  static const LibraryPackage libs[] = {{"libmozjs-102.so.0", "libmozjs-102-0"}};
  return libs;
}

}  // namespace movrit_setup::installer
