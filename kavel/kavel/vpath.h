// Lexical helpers over slash paths (virtual paths); they never touch a disk.
#pragma once

#include <string>
#include <string_view>

namespace kavel {

// Lexical cleaning: runs of "/" become one, "." elements go, ".." removes the element before
// it (and never climbs above "/" in a rooted path), no trailing "/" except for "/", "" gives ".".
std::string CleanSlashPath(std::string_view path);
// Everything before the last "/", cleaned ("/a/b" -> "/a", "/a" -> "/", "a" -> ".").
std::string SlashDir(std::string_view path);
// The last element ("" -> ".", "/" -> "/", trailing slashes ignored).
std::string SlashBase(std::string_view path);
// Joins the non-empty elements with "/" and cleans the result ("" when all are empty).
std::string SlashJoin(std::string_view a, std::string_view b);

}  // namespace kavel

namespace kavel {

// The normalised virtual path of a request path: rooted at "/", cleaned, "/" for the root (and
// for ".", ".." and ""), no trailing "/".
std::string NormaliseVirtualPath(std::string_view path);

}  // namespace kavel
