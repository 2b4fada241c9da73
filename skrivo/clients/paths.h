// Path arithmetic of the transfer contract: slash paths on servers, POSIX paths locally.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace skrivo::clients {

// dir and name joined by "/" and cleaned; an empty dir gives the cleaned name.
std::string JoinSlash(std::string_view dir, std::string_view name);
// The folder part (up to and without the last "/") and the last element of a path.
std::pair<std::string, std::string> SplitSlash(std::string_view path);
// The folder part of a split, cleaned: "" becomes ".", "/" stays.
std::string CleanSlashDir(std::string_view dir);
// The lexical folder of a path ("." when it has none).
std::string DirOf(std::string_view path);
// The last element after either separator.
std::string LastElement(std::string_view path);

// target relative to base, lexically (both cleaned): the elements after their common prefix,
// preceded by ".." for each element of base left over. Empty when one is rooted and the
// other is not.
std::string RelPath(std::string_view base, std::string_view target);

// True when path lies strictly below folder, lexically (an empty folder is ".").
bool InsideFolder(const std::string& folder, const std::string& path);

// The elements of rel ("\" read as "/") after the first cut of them, which go when
// 0 < cut < count; empty elements count and stay when keep_empty, else they go first.
std::vector<std::string> ElementsAfterCut(std::string_view rel, int64_t cut, bool keep_empty);

// The target of a transferred file. Without with_path: folder joined with rel's last element.
// With with_path: rel ("\" read as "/") split into elements, the first cut of them dropped when
// 0 < cut < count, the rest joined below folder.
std::string BuildTargetPath(std::string_view rel, std::string_view folder, int64_t cut, bool with_path);

// Whether a name passes the listing type filter (1 files only, 2 folders only, else all).
bool PassesTypeFilter(int64_t listing_type, bool is_dir);
// The mask rule on a single name; a malformed mask matches nothing.
bool MatchesMask(std::string_view mask, std::string_view name);

}  // namespace skrivo::clients
