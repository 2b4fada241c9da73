// An in-memory DirReader: the listing is held whole from creation. Back-ends make their readers
// from it with their own service name ("vfs-localfs-dir", "vfs-s3-dir", ...).
#pragma once

#include <string>
#include <vector>

#include "kavel/kavel/dir_reader.h"
#include "kavel/kavel/log.h"

namespace kavel {

class CachedDirReader : public DirReader {
 public:
  // log_cb is the owning file system's callback; empty means the reader logs nothing.
  CachedDirReader(std::string svc_name, LogCB log_cb, std::vector<FileInfo> entries)
      : svc_(std::move(svc_name)), log_cb_(std::move(log_cb)), cache_(std::move(entries)) {}

  void AddToList(std::vector<FileInfo> entries) override;
  int64_t Count() override;
  base::Result<std::vector<FileInfo>> List(int64_t offset, int64_t count) override;
  const std::vector<FileInfo>& ListAll() override;
  void RemoveFromList(const std::vector<std::string>& patterns) override;
  void Sort(DirSortBy key, DirSortDirection direction) override;
  std::string SvcName() override { return svc_; }

 private:
  std::string svc_;
  LogCB log_cb_;
  std::vector<FileInfo> cache_;
};

}  // namespace kavel
