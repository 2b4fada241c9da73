// Names in an object store: "/"-separated keys that never begin with "/", folders as prefixes
// ending in "/".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace skrivo::clients::objstore {

// Joins key parts: each part loses its leading "/" and is skipped when nothing remains; a part
// follows the key so far directly when that ends in "/", else after one "/". Nothing else is
// cleaned.
std::string Key(std::initializer_list<std::string_view> parts);
// The folder prefix of a path: Key(path) with one "/" added unless it ends in one; "" (the
// bucket root) stays "".
std::string DirKey(std::string_view path);
// The key of a local file's relative path (\ read as /) below folder: with with_path its
// non-empty elements less the first cut (when 0 < cut < count), else its last element.
std::string UploadKey(std::string_view rel, std::string_view folder, int64_t cut, bool with_path);
// The folder part (cleaned lexically, "" for the root or no folder) and the last element of a
// download pattern; trailing "/" are ignored.
std::pair<std::string, std::string> SplitPattern(std::string_view pattern);

}  // namespace skrivo::clients::objstore
