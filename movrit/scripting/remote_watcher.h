// The remote watcher of scripts: the constructor RemoteWatcher, whose objects poll folders of
// a stored virtual file system at a fixed interval and report entries that appeared,
// disappeared or changed their modification time through a callback. A watcher also stops
// when the run that made it ends.
#pragma once

#include "skrivo/engine.h"

namespace movrit::scripting {

// Sets the global constructor RemoteWatcher in a run's interpreter. The file system is built
// as VirtualFSByName builds it, when the watcher is made: a name without a stored definition
// ends the run as VirtualFSByName does.
[[nodiscard]] skrivo::ExtensionFn RemoteWatcherExtension();

}  // namespace movrit::scripting
