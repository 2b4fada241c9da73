/*
 * Cleans up the path, has nakku::BufferedReadDir list it, turns each entry into a FileInfo and
 * moves them all into a CachedDirReader. Only symbolic links cost an extra stat. A failed listing
 * is logged and returned, while a link that can't be resolved still gets an entry.
 */
#include "kavel/localfs/local_dir_reader.h"

#include <sys/stat.h>

#include <chrono>

#include "nakku/dir.h"

namespace kavel::localfs {

base::Result<DirReaderPtr> NewLocalFsDirReader(const LogCB& log_cb, std::string_view dir_path,
                                               std::string_view svc_name) {
  const Time start = std::chrono::system_clock::now();
  // Leaves exactly one leading slash and none at the end: "//a/b/" becomes "/a/b", and both "" and
  // "/" become "/".
  std::string_view trimmed = dir_path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::string path = "/" + std::string(trimmed);

  auto listed = nakku::BufferedReadDir(path);
  if (!listed) {
    CallLog(log_cb, scribbet::SeverityError, svc_name, "NewLocalFsDirReader", "nakku.BufferedReadDir",
            listed.error(), start, 0, 0, {LKV("path", path)});
    return base::Fail(listed.error());
  }
  std::vector<FileInfo> entries;
  entries.reserve(listed->size());
  for (nakku::DirEntry& e : *listed) {
    if (!e.is_symlink) {
      entries.emplace_back(std::move(e.name), e.size, ModeFromPosix(static_cast<mode_t>(e.mode)), e.mtime);
      continue;
    }
    struct stat st {};
    const std::string target = path + "/" + e.name;
    // stat follows the link, where lstat would describe the link itself. Any failure, not just a
    // missing target, leads to the fallback entry.
    if (::stat(target.c_str(), &st) == 0) {
      entries.push_back(NewFileInfo(std::move(e.name), S_ISDIR(st.st_mode), st.st_size, MTimeOf(st)));
    } else {
      entries.push_back(NewFileInfo(std::move(e.name), false, 0, e.mtime));
    }
  }
  auto reader = std::make_unique<CachedDirReader>(std::string(svc_name), log_cb, std::move(entries));
  CallLog(log_cb, scribbet::SeverityDebug, svc_name, "NewLocalFsDirReader", "read", {}, start, 0, 0,
          {LKV("path", path)});
  return DirReaderPtr(std::move(reader));
}

}  // namespace kavel::localfs
