// File-system change notification for the watcher: a narrow interface over the platform's
// notifier (Linux inotify here).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace movrit::scripting {

// The kinds of change, as bits of FsChange::ops.
inline constexpr uint32_t kOpCreate = 1;
inline constexpr uint32_t kOpWrite = 2;
inline constexpr uint32_t kOpRemove = 4;
inline constexpr uint32_t kOpRename = 8;
inline constexpr uint32_t kOpChmod = 16;

struct FsChange {
  std::string path;  // the folder's path joined with the entry's name; the folder's own for itself
  uint32_t ops = 0;
  // The notifier's queue overflowed: changes were lost (path and ops are empty).
  bool overflow = false;
};

// "change notifier closed"
extern const base::Error ErrNotifierClosed;

class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  // Watches one folder (not its subfolders); true when it was not watched already. Any thread.
  [[nodiscard]] virtual base::Result<bool> Add(const std::string& dir) = 0;
  // Waits for changes and returns them in arrival order; an empty list after Wake().
  // ErrNotifierClosed after Close().
  [[nodiscard]] virtual base::Result<std::vector<FsChange>> Read() = 0;
  // The changes already queued, without waiting (an empty list when none).
  [[nodiscard]] virtual base::Result<std::vector<FsChange>> ReadNow() = 0;
  // Any thread, also after Close: makes a waiting Read return.
  virtual void Wake() = 0;
  // Stops watching and releases the notifier; a second call does nothing.
  virtual void Close() = 0;
};

// An inotify notifier reporting the kinds of change in ops (creations are always watched,
// so that new subfolders can be followed).
[[nodiscard]] base::Result<std::shared_ptr<ChangeNotifier>> NewChangeNotifier(uint32_t ops);

}  // namespace movrit::scripting
