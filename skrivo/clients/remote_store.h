// What the shared transfer contract needs of a client's server: the file operations over
// slash paths that every file client offers, in whichever protocol it speaks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "kavel/kavel/io.h"

namespace skrivo::clients {

using TimePoint = std::chrono::system_clock::time_point;

struct RemoteEntry {
  std::string name;  // the last element
  int64_t size = 0;
  TimePoint mod_time{};
  bool is_dir = false;
};

// An open remote file being written; Close reports whether everything reached the server.
class RemoteWriter : public kavel::Writer {
 public:
  [[nodiscard]] virtual base::Status Close() = 0;
};

class RemoteReader : public kavel::Reader {
 public:
  [[nodiscard]] virtual base::Status Close() = 0;
};

class RemoteStore {
 public:
  virtual ~RemoteStore() = default;
  // The folder's entries without "." and "..", in the server's order.
  [[nodiscard]] virtual base::Result<std::vector<RemoteEntry>> ReadDir(const std::string& path) = 0;
  // Links followed.
  [[nodiscard]] virtual base::Result<RemoteEntry> Stat(const std::string& path) = 0;
  // Links not followed.
  [[nodiscard]] virtual base::Result<RemoteEntry> Lstat(const std::string& path) = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<RemoteReader>> OpenRead(const std::string& path) = 0;
  // Created or truncated.
  [[nodiscard]] virtual base::Result<std::unique_ptr<RemoteWriter>> Create(const std::string& path) = 0;
  // A file (an empty folder too where the protocol falls back to that).
  [[nodiscard]] virtual base::Status Remove(const std::string& path) = 0;
  [[nodiscard]] virtual base::Status RemoveDir(const std::string& path) = 0;
  [[nodiscard]] virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  // With missing parents; an existing folder is no failure.
  [[nodiscard]] virtual base::Status MkdirAll(const std::string& path) = 0;
  [[nodiscard]] virtual base::Status SetTimes(const std::string& path, TimePoint atime, TimePoint mtime) = 0;
};

// One entry met by WalkRemote: its path, and its listing information or the failure to get it.
struct WalkStep {
  std::string path;
  RemoteEntry info;
  base::Error err;
};

// Visits root (by Lstat) and then, depth first with parents before children, every entry below
// it in the server's listing order. Links are never followed. An entry that cannot be read is
// visited with its error and not descended into. The visitor returns false to stop.
void WalkRemote(RemoteStore& store, const std::string& root,
                const std::function<bool(const WalkStep&)>& visit);

// The paths matching a slash pattern (elements by the mask rule, "\" escapes), folder by folder
// in name order; a pattern without wildcards gives itself when it exists. ErrBadPattern for a
// malformed pattern.
[[nodiscard]] base::Result<std::vector<std::string>> GlobRemote(RemoteStore& store,
                                                                const std::string& pattern);

}  // namespace skrivo::clients
