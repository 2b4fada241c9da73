// The embedded file set as the build placed it (payload_embedded.S).
#include <cstring>

#include "movrit-setup/installer/payload.h"

extern "C" const unsigned char movrit_setup_program_gz[], movrit_setup_program_gz_end[];
extern "C" const unsigned char movrit_setup_eula[], movrit_setup_eula_end[];

namespace movrit_setup::installer {

namespace {

// A gzip stream ends with its plain size (modulo 2^32, and the program is far below that).
uint64_t GzipPlainSize(const unsigned char* data, size_t size) {
  if (size < 4) return 0;
  const unsigned char* t = data + (size - 4);
  return static_cast<uint64_t>(t[0]) | static_cast<uint64_t>(t[1]) << 8 | static_cast<uint64_t>(t[2]) << 16 |
         static_cast<uint64_t>(t[3]) << 24;
}

size_t SizeOf(const unsigned char* begin, const unsigned char* end) {
  return static_cast<size_t>(end - begin);
}

}  // namespace

std::span<const EmbeddedFile> EmbeddedPayload() {
  static const EmbeddedFile files[] = {
      {"data/linux/movrit", movrit_setup_program_gz, SizeOf(movrit_setup_program_gz, movrit_setup_program_gz_end),
       true, GzipPlainSize(movrit_setup_program_gz, SizeOf(movrit_setup_program_gz, movrit_setup_program_gz_end))},
      {"data/linux/movrit-eula.pdf", movrit_setup_eula, SizeOf(movrit_setup_eula, movrit_setup_eula_end), false,
       SizeOf(movrit_setup_eula, movrit_setup_eula_end)},
  };
  return files;
}

}  // namespace movrit_setup::installer
