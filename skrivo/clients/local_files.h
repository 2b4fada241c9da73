// The local side of transfers: files as streams, folder walks, times and temporary names.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "kavel/kavel/io.h"
#include "skrivo/clients/remote_store.h"

namespace skrivo::clients {

struct LocalInfo {
  int64_t size = 0;
  TimePoint mod_time{};
  bool is_dir = false;
};

// Links followed.
[[nodiscard]] base::Result<LocalInfo> StatLocal(const std::string& path);

// An open local file; closes on destruction, Close reports the close itself.
class LocalFile final : public kavel::Reader, public kavel::Writer {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<LocalFile>> Open(const std::string& path, int flags,
                                                                     mode_t mode);
  ~LocalFile() override;
  kavel::IOResult Read(std::span<uint8_t> buf) override;
  kavel::IOResult Write(std::span<const uint8_t> buf) override;
  [[nodiscard]] base::Status Close();

 private:
  LocalFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// A hidden name beside target (a local or a server's slash path), "." + name + "." + random
// + ".part", for a transfer that is renamed into place once it is complete.
[[nodiscard]] std::string HiddenTempName(const std::string& target);

// A new empty file under HiddenTempName(target), for a download to be renamed into place once
// it is complete.
[[nodiscard]] base::Result<std::pair<std::unique_ptr<LocalFile>, std::string>> CreateHiddenTemp(
    const std::string& target);

[[nodiscard]] base::Status MkdirAllLocal(const std::string& path);
[[nodiscard]] base::Status SetLocalTimes(const std::string& path, TimePoint atime, TimePoint mtime);
[[nodiscard]] base::Status RemoveLocal(const std::string& path);
[[nodiscard]] base::Status RenameLocal(const std::string& from, const std::string& to);

// Visits root and everything below it depth first, each folder's entries in name order;
// the visitor gets the path and information (links not followed) and returns false to stop.
// A folder that cannot be read ends the walk with its error.
[[nodiscard]] base::Status WalkLocal(const std::string& root,
                                     const std::function<bool(const std::string&, const LocalInfo&)>& visit);

// Copies until the end of src.
[[nodiscard]] base::Status CopyStream(kavel::Reader& src, kavel::Writer& dst);

}  // namespace skrivo::clients
