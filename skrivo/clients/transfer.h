// The shared download and upload drivers of the file clients: glob expansion, optional
// recursion, target paths, overwrite policies, temporary names, version backups, file times,
// deletion of the source and on-the-fly encryption, over a client's RemoteStore.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "skrivo/clients/local_files.h"
#include "skrivo/clients/logger.h"
#include "skrivo/clients/options.h"
#include "skrivo/clients/remote_store.h"

namespace skrivo::clients {

class Transfer {
 public:
  // type_name names the client in log lines ("SftpClient").
  Transfer(std::string type_name, const ClientOptions& options, Logger& logger, RemoteStore& store);

  // The four download methods: (false, 0, false), (true, 0, false), (false, cut, true),
  // (true, cut, true).
  bool internalDownload(const std::string& pattern, const std::string& local_folder, bool recursive,
                        int64_t cut, bool with_path);
  bool internalUpload(const std::string& pattern, const std::string& remote_folder, bool recursive,
                      int64_t cut, bool with_path);

  bool doActualDownload(const std::string& remote, const std::string& local, TimePoint time);
  bool doActualUpload(const std::string& local, const std::string& remote, const LocalInfo& info);

 private:
  std::string Where(std::string_view method) const { return type_ + "." + std::string(method); }
  // A download whose target stays inside the local folder; any other is refused.
  bool downloadInside(const std::string& remote, const std::string& local, const std::string& folder,
                      TimePoint time);
  bool shouldOverwriteLocal(const std::string& local, const std::string& remote);
  bool shouldOverwrite(const std::string& remote, const LocalInfo& local);

  std::string type_;
  const ClientOptions& options_;
  Logger& log_;
  RemoteStore& store_;
  std::set<std::string> made_folders_;
};

}  // namespace skrivo::clients
