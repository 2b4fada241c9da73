/*
 * Lists a directory or the matches of a glob pattern as DirEntry values. BufferedReadDir cleans
 * its input and then either describes each match from Glob, or opens a BufferedDirReader and calls
 * Next until ErrEndOfListing. Both ways build entries through FromStat, but matches are described
 * with links followed and directory entries without.
 */
#include "nakku/dir.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "nakku/glob.h"
#include "nakku/path.h"

namespace nakku {

const base::Error ErrEndOfListing("end of directory listing");

namespace {

constexpr int kBatchSize = 1000;

DirEntry FromStat(std::string name, const struct stat& st) {
  DirEntry e;
  e.name = std::move(name);
  e.size = static_cast<int64_t>(st.st_size);
  e.mode = static_cast<uint32_t>(st.st_mode);
  // Seconds and nanoseconds are added before the cast, since the system clock may tick more
  // coarsely than a nanosecond.
  e.mtime =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  e.is_dir = S_ISDIR(st.st_mode);
  e.is_symlink = S_ISLNK(st.st_mode);
  return e;
}

std::string BaseName(const std::string& path) {
  // The general rule would return an empty name for the root, as nothing follows its only slash.
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

base::Result<DirEntry> DescribePath(const std::string& path, bool follow_links) {
  struct stat st;
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return base::Fail(base::Error::FromErrno(errno, follow_links ? "stat" : "lstat", path));
  return FromStat(BaseName(path), st);
}

base::Result<std::unique_ptr<BufferedDirReader>> BufferedDirReader::Open(std::string_view path) {
  std::string p(path);
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return base::Fail(base::Error::FromErrno(errno, "open", p));
  // make_unique cannot reach the private constructor. From here the reader owns d.
  return std::unique_ptr<BufferedDirReader>(new BufferedDirReader(d, std::move(p)));
}

BufferedDirReader::~BufferedDirReader() {
  if (dir_ != nullptr) ::closedir(dir_);
}

base::Result<std::vector<DirEntry>> BufferedDirReader::Next(int n) {
  if (n <= 0) return base::Fail(base::Error("limit must be greater than 0"));
  if (dir_ == nullptr) return base::Fail(base::Error::FromErrno(EINVAL, "readdir", path_));
  std::vector<DirEntry> out;
  // This descriptor still belongs to dir_ and must not be closed separately. Looking entries up
  // relative to it keeps working even if the directory is renamed meanwhile.
  const int fd = ::dirfd(dir_);
  while (static_cast<int>(out.size()) < n) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    dirent* e = ::readdir(dir_);
    if (e == nullptr) {
      if (errno != 0) return base::Fail(base::Error::FromErrno(errno, "readdirent", path_));
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry removed since the directory was read is simply no longer listed.
      if (errno == ENOENT) continue;
      return base::Fail(base::Error::FromErrno(errno, "lstat", path_ + "/" + std::string(name)));
    }
    out.push_back(FromStat(std::string(name), st));
  }
  // A short batch is still a success, and the end shows on the following call: 2500 entries read
  // by 1000 give 1000, 1000, 500, then ErrEndOfListing.
  if (out.empty()) return base::Fail(ErrEndOfListing);
  return out;
}

base::Status BufferedDirReader::Close() {
  if (dir_ == nullptr) return base::Fail(base::Error::FromErrno(EINVAL, "close", path_));
  DIR* d = dir_;
  // Cleared before closing, so that even after a failed closedir the destructor does not close the
  // handle again.
  dir_ = nullptr;
  if (::closedir(d) != 0) return base::Fail(base::Error::FromErrno(errno, "close", path_));
  return base::Ok();
}

base::Result<std::vector<DirEntry>> BufferedReadDir(std::string_view path_or_glob) {
  const std::string path = CleanLocalPath(path_or_glob);
  // A "[" alone does not make a pattern; such a path is taken as a literal name.
  if (path.find_first_of("*?") != std::string::npos) {
    ASSIGN_OR_RETURN(auto matches, Glob(path));
    std::vector<DirEntry> out;
    out.reserve(matches.size());
    for (const auto& m : matches) {
      ASSIGN_OR_RETURN(auto e, DescribePath(m, /*follow_links=*/true));
      out.push_back(std::move(e));
    }
    return out;
  }

  ASSIGN_OR_RETURN(auto info, DescribePath(path, /*follow_links=*/true));
  if (!info.is_dir) return base::Fail(base::Errorf("not a directory: {}", path));
  ASSIGN_OR_RETURN(auto reader, BufferedDirReader::Open(path));
  std::vector<DirEntry> out;
  for (;;) {
    auto batch = reader->Next(kBatchSize);
    if (!batch) {
      if (!batch.error().Is(ErrEndOfListing)) return base::Fail(batch.error());
      break;
    }
    out.insert(out.end(), std::make_move_iterator(batch->begin()), std::make_move_iterator(batch->end()));
  }
  // Closed explicitly because the destructor would drop a close error.
  RETURN_IF_ERROR(reader->Close());
  return out;
}

}  // namespace nakku
