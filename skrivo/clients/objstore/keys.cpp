#include "skrivo/clients/objstore/keys.h"

#include <vector>

#include "nakku/path.h"
#include "skrivo/clients/internal/listing/listing.h"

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
  std::string r(rel);
  for (char& c : r) {
    if (c == '\\') c = '/';
  }
  if (!with_path) return Key({folder, internal::listing::BaseName(r)});
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= r.size()) {
    size_t slash = r.find('/', start);
    if (slash == std::string::npos) slash = r.size();
    if (slash > start) parts.push_back(r.substr(start, slash - start));
    start = slash + 1;
  }
  size_t from = cut > 0 && static_cast<size_t>(cut) < parts.size() ? static_cast<size_t>(cut) : 0;
  std::string joined;
  for (size_t i = from; i < parts.size(); i++) joined += (joined.empty() ? "" : "/") + parts[i];
  return Key({folder, joined});
}

std::pair<std::string, std::string> SplitPattern(std::string_view pattern) {
  while (pattern.size() > 1 && pattern.back() == '/') pattern.remove_suffix(1);
  const std::string last = internal::listing::BaseName(pattern);
  size_t slash = pattern.rfind('/');
  // A pattern without "/" names the bucket root, as one beginning with "/" does.
  if (slash == std::string_view::npos) return {"", last};
  std::string folder = nakku::CleanLocalPath("/" + std::string(pattern.substr(0, slash)));
  return {folder == "/" ? "" : folder.substr(1), last};
}

}  // namespace skrivo::clients::objstore
