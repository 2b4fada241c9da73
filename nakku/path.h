// Path helpers: existence tests, lexical cleaning and containment.
//
// Two path forms exist. Slash paths are the virtual paths scripts hand to a virtual file
// system; their clean form always begins with "/". Windows paths carry a volume (C: or
// \\host\share) and accept both separators; their functions here are pure string functions
// that never touch the file system. Local paths on this platform use the POSIX forms
// (CleanLocalPath, IsLocalPathInsideRoot).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace nakku {

// True when path can be described (links followed) and is not a directory; false on any failure.
bool FileExists(std::string_view path);
// True when path can be described (links followed) and is a directory; false on any failure.
bool DirExists(std::string_view path);

// The clean rooted slash path of path: backslashes become slashes, the text is put under "/"
// and cleaned lexically. Never ends with "/" unless it is "/".
base::Result<std::string> BetterPathCleaner(std::string_view path);

// The clean Windows path of an absolute Windows path (volume kept, "\" separators, no "."
// or ".." elements). A path without drive root or share is put under "\" first (one that
// begins with a separator keeps it); it never gains a volume. Cleaning its result again
// changes nothing.
base::Result<std::string> BetterFilepathCleaner(std::string_view path);

// True when path equals root or lies below it, by Windows rules: both cleaned lexically and
// compared without regard to letter case. False unless both are absolute (a drive with its
// root, or a share): a relative or volume-less path may lie anywhere.
bool IsPathInsideRoot(std::string_view root, std::string_view path);

// True when the folder that holds path is base or lies below base (Windows rules, letter case
// ignored). A folder name starting with ".." reads as a climb and gives false, and so does a
// base or path that is not absolute.
bool IsSubPath(std::string_view base, std::string_view path);

// Lexical cleaning of a POSIX path: runs of "/" collapse, "." elements go, ".." removes the
// element before it (and nothing above a root), no trailing "/", "" becomes ".".
std::string CleanLocalPath(std::string_view path);

// True when path equals root or lies below it, both cleaned with CleanLocalPath; compared
// case-sensitively and lexically (links are not resolved). False when either is empty.
bool IsLocalPathInsideRoot(std::string_view root, std::string_view path);

// The Windows lexical cleaning (one pass; the rules reach their fixed point in one). A path
// without a volume never gains one: "a\..\C:\x" gives ".\C:\x".
std::string CleanWindowsPath(std::string_view path);
// Length of the volume prefix of a Windows path: 2 for "C:", the whole "\\host\share" for a
// share, 0 otherwise.
size_t WindowsVolumeNameLen(std::string_view path);

}  // namespace nakku
