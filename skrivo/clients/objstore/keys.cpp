/*
 * Turns paths as callers write them into object keys without a leading slash. Key does the
 * joining, and DirKey and UploadKey finish through it, so both share its slash handling.
 * SplitPattern works apart from Key: it cuts a download pattern into folder and mask, and resolves
 * dot elements in the folder, which Key would leave in place.
 */
#include "skrivo/clients/objstore/keys.h"

#include <algorithm>
#include <vector>

#include "nakku/path.h"
#include "skrivo/clients/internal/listing/listing.h"
#include "skrivo/clients/paths.h"

namespace skrivo::clients::objstore {

std::string Key(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (std::string_view part : parts) {
    while (!part.empty() && part.front() == '/') part.remove_prefix(1);
    if (part.empty()) continue;
    if (!key.empty() && key.back() != '/') key += '/';
    key += part;
  }
  return key;
}

std::string DirKey(std::string_view path) {
  std::string key = Key({path});
  if (!key.empty() && key.back() != '/') key += '/';
  return key;
}

std::string UploadKey(std::string_view rel, std::string_view folder, int64_t cut, bool with_path) {
  if (!with_path) {
    std::string r(rel);
    std::replace(r.begin(), r.end(), '\\', '/');
    return Key({folder, internal::listing::BaseName(r)});
  }
  std::string joined;
  for (const std::string& part : ElementsAfterCut(rel, cut, false))
    joined += (joined.empty() ? "" : "/") + part;
  return Key({folder, joined});
}

std::pair<std::string, std::string> SplitPattern(std::string_view pattern) {
  while (pattern.size() > 1 && pattern.back() == '/') pattern.remove_suffix(1);
  const std::string last = internal::listing::BaseName(pattern);
  size_t slash = pattern.rfind('/');
  // A pattern without "/" names the bucket root, as one beginning with "/" does.
  if (slash == std::string_view::npos) return {"", last};
  // The added "/" makes the folder absolute before cleaning, so ".." cannot climb above the root:
  // "/../../x" gives folder "", and "a/../b/./c/x*" gives "b/c".
  std::string folder = nakku::CleanLocalPath("/" + std::string(pattern.substr(0, slash)));
  return {folder == "/" ? "" : folder.substr(1), last};
}

}  // namespace skrivo::clients::objstore
