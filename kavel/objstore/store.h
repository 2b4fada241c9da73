// What the object-store file system needs of one store (an S3 bucket, an Azure container, a
// Google Cloud Storage bucket): a handful of requests on flat keys. Every request takes the
// context that bounds it; a missing object or bucket is kavel::ErrNotExist (found by the
// store's status code, never by the words of a message).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kavel/kavel/file_info.h"
#include "kavel/kavel/io.h"

namespace kavel::objstore {

struct ObjectInfo {
  int64_t size = 0;
  Time mtime{};  // zero when the store gave none
  std::string content_type;
  std::map<std::string, std::string> metadata;  // names in lower case
};

struct ListItem {
  std::string name;     // the full key, or the common prefix (ending in "/")
  bool prefix = false;  // a common prefix of a delimited listing
  ObjectInfo info;      // objects only
};

struct ListPage {
  std::vector<ListItem> items;
  std::string next;  // continuation; empty at the end
};

class Store {
 public:
  virtual ~Store() = default;

  virtual base::Result<ObjectInfo> Head(const base::ContextPtr& ctx, const std::string& key) = 0;
  // One page of the keys under prefix; with delimited, one level ("/" as delimiter).
  virtual base::Result<ListPage> List(const base::ContextPtr& ctx, const std::string& prefix, bool delimited,
                                      int max_keys, const std::string& token) = 0;
  virtual base::Status Delete(const base::ContextPtr& ctx, const std::string& key) = 0;
  // An empty object that marks a directory: the directory content type and the store's
  // folder metadata.
  virtual base::Status PutDirMarker(const base::ContextPtr& ctx, const std::string& key) = 0;
  // A copy inside the store; src carries the source's size and type.
  virtual base::Status Copy(const base::ContextPtr& ctx, const std::string& src, const std::string& dst,
                            const ObjectInfo& src_info) = 0;
  // The object's bytes from offset on into out, in order. bytes counts what was written.
  virtual base::Status Download(const base::ContextPtr& ctx, const std::string& key, int64_t offset,
                                Writer& out, int64_t& bytes) = 0;
  // The whole object, each byte written at its own offset of out; size is the object's size as
  // a lookup just found it (a download in parts that meets another size or version fails). A
  // store may fetch parts side by side, so writes can come from several threads at once and in
  // any order; a part that fails fails the download. bytes counts what was written. By default
  // one sequential download.
  virtual base::Status DownloadAt(const base::ContextPtr& ctx, const std::string& key, int64_t size,
                                  WriterAt& out, int64_t& bytes) {
    (void)size;
    OffsetWriter w(out, 0);
    return Download(ctx, key, 0, w, bytes);
  }
  // Stores body, read to its end, as the object. The object appears (or is replaced) only when
  // the whole body arrived: a body that ends with an error stores nothing and leaves an
  // object already there as it was. bytes counts what was read from body.
  virtual base::Status Upload(const base::ContextPtr& ctx, const std::string& key,
                              const std::string& content_type, Reader& body, int64_t& bytes) = 0;
  // The store's address of a remote path ("s3://bucket@endpoint/p").
  virtual std::string Url(const std::string& remote_path) const = 0;
  // Whether an object found by name is a directory object.
  virtual bool IsDirObject(const std::string& key, const ObjectInfo& info) const = 0;
};

}  // namespace kavel::objstore
