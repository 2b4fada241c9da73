// The file-system watcher of scripts: the constructor FsWatcher, whose objects watch local
// folders (WatchDir), report chosen kinds of change through a callback (Start) and stop
// (Stop). A watcher also stops when the run that made it ends.
#pragma once

#include "skrivo/engine.h"

namespace movrit::scripting {

// The event word of a report that the notifier's queue overflowed and changes were lost,
// offered to scripts as EVT_OVERFLOW.
inline constexpr const char* kEventOverflow = "Overflow";

// Sets the global constructor FsWatcher (and EVT_OVERFLOW) in a run's interpreter.
[[nodiscard]] skrivo::ExtensionFn FsWatcherExtension();

}  // namespace movrit::scripting
