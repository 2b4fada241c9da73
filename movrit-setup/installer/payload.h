// The embedded file set: the files the installer carries inside its executable (the service
// program and the licence agreement), read as streams so that no file is held whole in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movrit_setup::installer {

// One embedded file, as the build wrote it; gzip-compressed when `gzip`.
struct EmbeddedFile {
  const char* path;  // "data/linux/movrit"
  const unsigned char* data;
  size_t size;
  bool gzip;
  uint64_t plain_size;  // the size once decompressed
};

// Defined by the payload library the program links (the real one or a test one).
std::span<const EmbeddedFile> EmbeddedPayload();

// The shared libraries the embedded service program links and the Debian packages that carry
// them, as recorded when it was built.
struct LibraryPackage {
  const char* library;  // "libssh.so.4"
  const char* package;  // "libssh-4"
};
std::span<const LibraryPackage> LibraryPackages();

class FileSource {
 public:
  virtual ~FileSource() = default;
  virtual uint64_t Size() const = 0;
  // Up to n bytes; 0 at the end.
  [[nodiscard]] virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  [[nodiscard]] virtual base::Result<std::unique_ptr<FileSource>> Open(std::string_view name) const = 0;
};

// The sub-tree of the embedded set below prefix; an error when the set holds nothing there.
[[nodiscard]] base::Result<std::unique_ptr<FileTree>> OpenEmbeddedSubTree(std::string_view prefix);
// The sub-tree the flows install from.
inline constexpr const char* kPayloadFolder = "data/linux";

}  // namespace movrit_setup::installer
