// CopyToVFS and MoveToVFS in terms of the other operations, for back-ends without a faster way:
// the source opened through its own Open (code 5), the target's parent made and the target
// opened through the target's own operations, the bytes streamed through CopyContents.
#pragma once

#include <string_view>

#include "kavel/kavel/vfs.h"

namespace kavel {

// The target of a copy into target: opened at once where the back-end can, else its parent
// made and the file opened for the copy. On failure, step names the call that failed.
struct CopyTarget {
  FilePtr file;
  base::Error err;
  std::string_view step;  // "targetVfs.MkdirAll" or "targetVfs.OpenFile"
};
CopyTarget OpenTargetOfCopy(VirtualFS& target, ContextRef ctx, std::string_view path);

// Logs through src under op ("CopyToVFS" or "MoveToVFS") with the keys "localFile" (the source
// path) and "targetVfsPath". A copy fails when closing the target fails, so a copy is never
// reported whole when the last bytes did not reach the target; a move removes its source only
// after that, through src.Remove (code 10), and keeps the written target when removal fails.
base::Status CopyOrMoveToVFS(VirtualFS& src, std::string_view path, VirtualFS& target, std::string_view target_path,
                             bool move);

}  // namespace kavel
