// The VirtualFS bridge: the script constructors VirtualFS and VirtualFSByName, the wrapper
// object they return and its small result objects. Wrapper methods never throw and never log:
// each puts the back-end's error, unchanged, into its result; the back-ends log through the
// run's log callback.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kavel/kavel/vfs.h"
#include "skrivo/host/dir_list_value.h"
#include "skrivo/host/host_types.h"
#include "skrivo/host/host_value.h"
#include "skrivo/host/vfs_object.h"
#include "skrivo/jsapi/dir_list_item.h"

namespace skrivo::api::vfs {

// Result objects: Ok(), Error(), ErrorMsg() and the data of their kind.
class respBase : public HostObject {
 public:
  explicit respBase(base::Error err) : err(std::move(err)) {}
  void Describe(ObjectSpec& spec) override;
  base::Error err;
};

class respStat : public respBase {
 public:
  respStat(base::Error err, jsapi::DirListItem info) : respBase(std::move(err)), info(std::move(info)) {}
  void Describe(ObjectSpec& spec) override;
  jsapi::DirListItem info;
};

class respDir : public respBase {
 public:
  respDir(base::Error err, std::vector<jsapi::DirListItem> infos) : respBase(std::move(err)), infos(std::move(infos)) {}
  void Describe(ObjectSpec& spec) override;
  std::vector<jsapi::DirListItem> infos;
};

class respReadBytes : public respBase {
 public:
  respReadBytes(base::Error err, Bytes data) : respBase(std::move(err)), data(std::move(data)) {}
  void Describe(ObjectSpec& spec) override;
  Bytes data;
};

class respReadString : public respBase {
 public:
  respReadString(base::Error err, std::string data) : respBase(std::move(err)), data(std::move(data)) {}
  void Describe(ObjectSpec& spec) override;
  std::string data;
};

class respSize : public respBase {
 public:
  respSize(base::Error err, int64_t size) : respBase(std::move(err)), size(size) {}
  void Describe(ObjectSpec& spec) override;
  int64_t size;
};


class kavelSimplifiedWrapper final : public iKavelSimplifiedWrapper {
 public:
  kavelSimplifiedWrapper(std::chrono::system_clock::time_point deadline, kavel::VirtualFSPtr fs)
      : deadline(deadline), inFS(std::move(fs)) {}
  void Describe(ObjectSpec& spec) override;
  kavel::VirtualFSPtr innerFS() override { return inFS; }

  // The script methods, callable from host code as well.
  std::shared_ptr<respStat> Stat(std::string_view path);
  std::shared_ptr<respStat> Lstat(std::string_view path);
  std::shared_ptr<respDir> ReadDir(std::string_view path, std::string_view sort_key, std::string_view direction);
  std::shared_ptr<respSize> TreeSize(std::string_view path);
  std::shared_ptr<respReadBytes> ReadFileAsBytes(std::string_view path, int64_t max_len, int64_t offset, int whence);
  std::shared_ptr<respBase> WriteFileAsBytes(std::string_view path, const Bytes& data, int64_t offset, int whence);

  std::chrono::system_clock::time_point deadline;
  kavel::VirtualFSPtr inFS;

 private:
  // A background context that ends at the deadline (none without one).
  base::ContextPtr withDeadlineCtx(base::CancelFunc& cancel) const;
};

// Builds the back-end of a type word, target and payload JSON for the run.
base::Result<std::shared_ptr<iKavelSimplifiedWrapper>> newVirtualFS(engine::ScriptRun& run,
                                                                    std::string_view vfstype,
                                                                    std::string_view target,
                                                                    std::string_view payload);

}  // namespace skrivo::api::vfs
