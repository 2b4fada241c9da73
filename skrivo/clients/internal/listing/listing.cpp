/*
 * Turns full paths and object keys into the short names a listing shows, working on the text
 * alone.
 */
#include "skrivo/clients/internal/listing/listing.h"

#include "nakku/path.h"

namespace skrivo::clients::internal::listing {

std::string RelName(std::string_view root, std::string_view path) {
  const std::string r = nakku::CleanLocalPath(root);
  const std::string p = nakku::CleanLocalPath(path);
  if (r == p) return "";
  if (r == ".") return p;
  if (r == "/") return p.substr(1);
  // The slash test keeps siblings apart: /database/x starts with /data, but a b follows, so it
  // falls through to BaseName and gives x.
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') return p.substr(r.size() + 1);
  return BaseName(p);
}

std::string RelKey(std::string_view prefix, std::string_view key) {
  if (key.starts_with(prefix)) key.remove_prefix(prefix.size());
  if (key.ends_with('/')) key.remove_suffix(1);
  return std::string(key);
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace skrivo::clients::internal::listing
