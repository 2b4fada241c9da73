#include "skrivo/clients/paths.h"

#include <vector>

#include "nakku/glob.h"
#include "nakku/path.h"

namespace skrivo::clients {
namespace {

std::vector<std::string> SplitElements(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace

std::string JoinSlash(std::string_view dir, std::string_view name) {
  if (dir.empty()) return nakku::CleanLocalPath(name);
  std::string joined(dir);
  joined += '/';
  joined += name;
  return nakku::CleanLocalPath(joined);
}

std::pair<std::string, std::string> SplitSlash(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash + 1)), std::string(path.substr(slash + 1))};
}

std::string CleanSlashDir(std::string_view dir) {
  if (dir.empty()) return ".";
  return nakku::CleanLocalPath(dir);
}

std::string DirOf(std::string_view path) {
  return CleanSlashDir(SplitSlash(path).first);
}

bool InsideFolder(const std::string& folder, const std::string& path) {
  std::string rel = RelPath(folder.empty() ? "." : folder, path);
  return !rel.empty() && rel != "." && rel != ".." && !rel.starts_with("../");
}

std::string LastElement(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

std::string RelPath(std::string_view base, std::string_view target) {
  const std::string b = nakku::CleanLocalPath(base), t = nakku::CleanLocalPath(target);
  if ((b[0] == '/') != (t[0] == '/')) return "";
  std::vector<std::string> be = b == "." ? std::vector<std::string>{} : SplitElements(b);
  std::vector<std::string> te = t == "." ? std::vector<std::string>{} : SplitElements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) common++;
  std::string out;
  for (size_t i = common; i < be.size(); i++) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); i++) {
    if (!out.empty()) out += '/';
    out += te[i];
  }
  return out.empty() ? "." : out;
}

std::vector<std::string> ElementsAfterCut(std::string_view rel, int64_t cut, bool keep_empty) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find_first_of("/\\", start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (keep_empty || slash > start) parts.emplace_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
  const size_t drop = (cut > 0 && static_cast<size_t>(cut) < parts.size()) ? static_cast<size_t>(cut) : 0;
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(drop));
  return parts;
}

std::string BuildTargetPath(std::string_view rel, std::string_view folder, int64_t cut, bool with_path) {
  if (!with_path) return JoinSlash(folder, LastElement(rel));
  std::string joined(folder);
  for (const std::string& part : ElementsAfterCut(rel, cut, true)) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return nakku::CleanLocalPath(joined);
}

bool PassesTypeFilter(int64_t listing_type, bool is_dir) {
  if (listing_type == 1) return !is_dir;
  if (listing_type == 2) return is_dir;
  return true;
}

bool MatchesMask(std::string_view mask, std::string_view name) {
  auto m = nakku::MatchPattern(mask, name, true);
  return m && *m;
}

}  // namespace skrivo::clients
