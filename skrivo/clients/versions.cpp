/*
 * Moves a file that is about to be replaced into a version folder beside it and deletes the oldest
 * backups beyond a limit, on the local disk or on a remote store. Both backup functions take the
 * same path: check the file, make the folder, find an unused name, rename, list the folder and
 * remove what VersionsToPrune picks. The rename comes before the listing so that the new backup
 * counts towards the limit. Choosing names and choosing what to prune touch no storage themselves,
 * which lets both sides share them.
 */
#include "skrivo/clients/versions.h"

#include <dirent.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "kavel/kavel/file_info.h"
#include "skrivo/clients/local_files.h"
#include "skrivo/clients/paths.h"

namespace skrivo::clients {

std::string VersionStamp(TimePoint t) {
  // Flooring to seconds keeps fractions out of %S; the "-000" is fixed text, so a stamp has 8 + 1
  // + 6 + 4 = 19 characters, the length IsStamp tests for.
  return fmt::format("{:%Y%m%d-%H%M%S}-000", std::chrono::floor<std::chrono::seconds>(t));
}

namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool IsStamp(std::string_view s) {
  // The fixed offsets below rely on these 19 characters being there.
  if (s.size() < 19) return false;
  if (!AllDigits(s.substr(0, 8)) || s[8] != '-' || !AllDigits(s.substr(9, 6)) || s.substr(15, 4) != "-000")
    return false;
  std::string_view rest = s.substr(19);
  // After the stamp, "" and "-12" pass; "-" and "-1a" do not.
  return rest.empty() || (rest[0] == '-' && AllDigits(rest.substr(1)));
}

}  // namespace

bool IsVersionOf(std::string_view name, std::string_view base) {
  // The length test also makes name[base.size()] a valid index.
  if (name.size() <= base.size() + 1 || !name.starts_with(base) || name[base.size()] != '.') return false;
  return IsStamp(name.substr(base.size() + 1));
}

std::vector<std::string> VersionsToPrune(std::vector<VersionEntry> entries, std::string_view base,
                                         int64_t keep) {
  if (keep < 1) return {};
  // Filtering comes first, so backups of other files neither count towards keep nor get deleted.
  std::erase_if(entries, [&](const VersionEntry& e) { return !IsVersionOf(e.name, base); });
  if (entries.size() <= static_cast<size_t>(keep)) return {};
  // Age is the modification time, not the stamp in the name; equal times keep the order of the
  // listing.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const VersionEntry& a, const VersionEntry& b) { return a.mod_time < b.mod_time; });
  std::vector<std::string> out;
  // With 5 backups and keep 3, the entries 0 and 1 go. The size test above keeps this subtraction
  // from wrapping.
  for (size_t i = 0; i < entries.size() - static_cast<size_t>(keep); i++) out.push_back(entries[i].name);
  return out;
}

std::string FreeVersionName(std::string_view base, TimePoint now,
                            const std::function<bool(const std::string&)>& exists) {
  const std::string first = fmt::format("{}.{}", base, VersionStamp(now));
  std::string name = first;
  // The number is added to first, not to the last name tried, so suffixes do not pile up as
  // "-1-2".
  for (int n = 1; exists(name) && n < 1000; n++) name = fmt::format("{}-{}", first, n);
  return name;
}

namespace {

std::vector<VersionEntry> ListLocalFiles(const std::string& dir) {
  std::vector<VersionEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    struct stat st {};
    // lstat describes a link itself, not its target; the folder test also drops "." and "..".
    if (::lstat(JoinSlash(dir, name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back({name, kavel::MTimeOf(st)});
  }
  ::closedir(d);
  return out;
}

}  // namespace

base::Status VersionedLocalBackup(const std::string& local, int64_t keep) {
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return base::Ok();
  const std::string base = LastElement(local);
  const std::string ver = JoinSlash(DirOf(local), kVersionFolder);
  (void)MkdirAllLocal(ver);  // a failure shows in the rename below
  const std::string name = FreeVersionName(base, std::chrono::system_clock::now(), [&](const std::string& n) {
    struct stat vs {};
    return ::lstat(JoinSlash(ver, n).c_str(), &vs) == 0;
  });
  RETURN_IF_ERROR(RenameLocal(local, JoinSlash(ver, name)));
  // A backup left over is only one version too many.
  for (const std::string& old : VersionsToPrune(ListLocalFiles(ver), base, keep))
    (void)RemoveLocal(JoinSlash(ver, old));
  return base::Ok();
}

base::Status VersionedRemoteBackup(RemoteStore& store, const std::string& remote, int64_t keep) {
  auto st = store.Stat(remote);
  if (!st || st->is_dir) return base::Ok();
  const std::string base = LastElement(remote);
  const std::string ver = JoinSlash(DirOf(remote), kVersionFolder);
  (void)store.MkdirAll(ver);  // a failure shows in the rename below
  const std::string name = FreeVersionName(base, std::chrono::system_clock::now(), [&](const std::string& n) {
    return store.Lstat(JoinSlash(ver, n)).has_value();
  });
  RETURN_IF_ERROR(store.Rename(remote, JoinSlash(ver, name)));
  if (keep < 1) return base::Ok();
  auto listed = store.ReadDir(ver);
  // The file has already been moved, so a failed listing does not make the backup fail.
  if (!listed) return base::Ok();
  std::vector<VersionEntry> entries;
  for (const RemoteEntry& e : *listed) {
    if (!e.is_dir) entries.push_back({e.name, e.mod_time});
  }
  // A backup left over is only one version too many.
  for (const std::string& old : VersionsToPrune(entries, base, keep)) (void)store.Remove(JoinSlash(ver, old));
  return base::Ok();
}

}  // namespace skrivo::clients
