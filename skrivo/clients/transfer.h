// The shared download and upload drivers of the file clients: glob expansion, optional
// recursion, target paths, overwrite policies, temporary names, version backups, file times,
// deletion of the source and on-the-fly encryption, over a client's RemoteStore.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "skrivo/clients/local_files.h"
#include "skrivo/clients/logger.h"
#include "skrivo/clients/options.h"
#include "skrivo/clients/remote_store.h"

namespace skrivo::clients {

// Writes a remote file's stream to local: under local + ".tempfile" with DownloadWithTempName,
// else under a hidden name, decrypted with on-the-fly encryption in force, then renamed into
// place. Closes the stream (close_in); a failure is logged under where, the written file removed.
[[nodiscard]] bool SaveDownload(kavel::Reader& in, const std::function<base::Status()>& close_in,
                                const std::string& remote, const std::string& local,
                                const ClientOptions& options, Logger& log, const std::string& where);

// With VersionedDownload, the local version backup of local before a download replaces it;
// false, logged under where, when local exists and could not be moved: it must not be replaced.
[[nodiscard]] bool BackUpLocalVersion(const std::string& local, const ClientOptions& options, Logger& log,
                                      const std::string& where);

using UploadOne =
    std::function<bool(const std::string& local, const std::string& remote, const LocalInfo& info)>;

// How a client names the remote targets of an upload and learns that it is to stop.
struct UploadNaming {
  // A file below a matched folder (rel: its path below the match's parent, with_path as asked)
  // or a match kept with its path (rel: its path below the pattern's folder, with_path true).
  std::function<std::string(std::string_view rel, bool with_path)> target;
  // A match sent under its own name.
  std::function<std::string(std::string_view name)> named;
  // True once the upload is to end (unset: never); the upload then fails.
  std::function<bool()> cancelled;
};

// The remote paths of an upload into folder, as BuildTargetPath names them.
[[nodiscard]] UploadNaming PathNaming(const std::string& folder, int64_t cut);

// The upload driver over local files: the pattern's glob, folder walks when recursive, each
// file's remote name; upload_one transfers one file. Logged under where.
[[nodiscard]] bool UploadMatches(const std::string& pattern, bool recursive, bool with_path, bool stop,
                                 const UploadNaming& naming, Logger& log, const std::string& where,
                                 const UploadOne& upload_one);

// Renames from to to, replacing a file already there. Where the server's rename refuses an
// existing target (the plain SFTP rename), the old file is moved aside under a hidden name,
// put back when the second rename fails and removed once it succeeds. When it cannot be put
// back, the error names the hidden name that holds it.
[[nodiscard]] base::Status RenameOver(
    const std::string& from, const std::string& to,
    const std::function<base::Status(const std::string& from, const std::string& to)>& rename,
    const std::function<bool(const std::string& path)>& is_file,
    const std::function<base::Status(const std::string& path)>& remove);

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
  bool DownloadInside(const std::string& remote, const std::string& local, const std::string& folder,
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
