/*
 * Implements the script's file operations on top of an ObjectApi, turning paths into keys and
 * reporting failures through the logger and the return value. Methods that talk to the store first
 * fetch it through Need, which gives null until api_ has been filled. Downloads list a folder and
 * pass the matches to doActualDownload; uploads get their files from UploadMatches and pass them
 * to doActualUpload. Both ask a shouldOverwrite method before moving bytes, and delete the source
 * only once the target is in place. The long loops look at ctx_ between steps, so a halted run
 * ends early.
 */
#include "skrivo/clients/objstore/object_client.h"

#include <fcntl.h>

#include <future>

#include "nakku/glob.h"
#include "skrivo/clients/internal/listing/listing.h"
#include "skrivo/clients/objstore/http.h"
#include "skrivo/clients/objstore/keys.h"
#include "skrivo/clients/otfe/otfe.h"
#include "skrivo/clients/paths.h"
#include "skrivo/clients/transfer.h"
#include "skrivo/clients/versions.h"

namespace skrivo::clients::objstore {
namespace {

using internal::listing::BaseName;
using internal::listing::RelKey;

// A download of many objects keeps the bodies of the next few small ones in flight while the
// current one is written, so the store is never idle between objects; files are still written,
// logged and stopped on one after another in listing order. Larger objects stream when their
// turn comes.
constexpr size_t kReadAhead = 8;
// 1 << 20 bytes is 1 MiB; with a window of eight objects, the bodies read ahead take about 8 MiB
// at most.
constexpr int64_t kReadAheadMaxSize = 1 << 20;

// The whole body of a small object, or nothing when it cannot be had within the size: the
// download then opens the object itself when its turn comes and reports any failure there.
std::optional<std::string> FetchSmall(ObjectApi& api, const std::string& name) {
  auto in = api.OpenRead(name);
  if (!in) return std::nullopt;
  std::string body;
  uint8_t buf[64 * 1024];
  for (;;) {
    kavel::IOResult r = (*in)->Read(buf);
    // The bytes are kept before the status is looked at, so data that arrives together with the
    // end of the stream is not lost.
    body.append(reinterpret_cast<const char*>(buf), r.n);
    // Counts the bytes received, so the limit holds even when the object is larger than the
    // listing said.
    if (static_cast<int64_t>(body.size()) > kReadAheadMaxSize) return std::nullopt;
    if (r.eof()) return body;
    if (!r.ok()) return std::nullopt;
  }
}

jsapi::DirListItem Item(const std::string& name, int64_t size, TimePoint time, bool is_dir) {
  return jsapi::FileInfoToDirListItem(name, size, time, is_dir);
}

// An empty mask or "*" passes the list through untouched. With base_only the mask is tried on the
// last element of Name alone, so that "*.csv" can match "in/b.csv" from a recursive listing.
std::vector<jsapi::DirListItem> FilterByMask(std::vector<jsapi::DirListItem> items, const std::string& mask,
                                             bool base_only) {
  if (mask.empty() || mask == "*") return items;
  std::erase_if(items, [&](const jsapi::DirListItem& i) {
    return !MatchesMask(mask, base_only ? BaseName(i.Name) : i.Name);
  });
  return items;
}

// Remembers whether the store's writer failed, to tell an upload failure from an encryption one.
class WatchedWriter final : public kavel::Writer {
 public:
  explicit WatchedWriter(kavel::Writer& w) : w_(w) {}
  kavel::IOResult Write(std::span<const uint8_t> buf) override {
    kavel::IOResult r = w_.Write(buf);
    // Stays set once a write has failed; the result itself is handed on unchanged, so the caller
    // sees the same error.
    if (!r.ok()) failed_ = true;
    return r;
  }
  bool failed() const { return failed_; }

 private:
  // Not owned. The writer must live as long as writes are made through this wrapper;
  // doActualUpload destroys it while the wrapper still exists but is no longer used.
  kavel::Writer& w_;
  bool failed_ = false;
};

}  // namespace

// Starts with the background context, so that context() can be used before SetContext is called.
// api_ stays null until a connection is made.
ObjectClient::ObjectClient(Dialect dialect, std::string type_name, std::shared_ptr<ClientOptions> options)
    : TransferClient(std::move(options)),
      dialect_(dialect),
      type_(std::move(type_name)),
      ctx_(base::Context::Background()) {}

ObjectClient::~ObjectClient() = default;

// Afterwards Need reports "not connected" for further calls. Closing twice, or without a
// connection, also gives true.
bool ObjectClient::Close() {
  api_.reset();
  return true;
}

void ObjectClient::SetContext(base::ContextPtr ctx) {
  // A null context falls back to the background one, because the loops call context()->Done()
  // without a null check.
  ctx_ = ctx ? std::move(ctx) : base::Context::Background();
}

// True means the pass phrase was refused and logged, so the caller must give up connecting; an
// empty one gives false.
bool ObjectClient::RefuseEncryptionPass(const std::string& pass) {
  if (pass.empty()) return false;
  log().Error(W("Connect"), "EncryptionPass cannot be used by " + type_ +
                                ": files would be stored unencrypted; encrypt with Options.OTFE and OTFEKey");
  return true;
}

// Logs the failure itself, so on null a caller only has to return its own failure value. The
// pointer stays owned by api_ and is invalid after Close.
ObjectApi* ObjectClient::Need(std::string_view method) {
  if (api_ == nullptr) log().Error(W(method), "not connected");
  return api_.get();
}

// Only the S3 text carries the service's error; the others name just the two keys.
std::string ObjectClient::CopyFailed(const std::string& from, const std::string& to,
                                     const base::Error& err) const {
  if (dialect_ == Dialect::kS3) return "CopyObject " + from + " -> " + to + ": " + err.message();
  return "copy " + from + " -> " + to + " failed";
}

std::string ObjectClient::DeleteFailed(const std::string& key, const base::Error& err) const {
  return (dialect_ == Dialect::kS3 ? "DeleteObject " : "Delete ") + key + ": " + err.message();
}

// A type other than LIST_FILES and LIST_DIRS lists both kinds. When the listing fails midway the
// error is logged, and the items of the pages already received are still returned.
std::vector<jsapi::DirListItem> ObjectClient::ListDir(const std::string& path, int64_t type) {
  std::vector<jsapi::DirListItem> out;
  ObjectApi* api = Need("ListDir");
  if (api == nullptr) return out;
  const std::string prefix = DirKey(path);
  auto st = api->List(prefix, true, [&](const ListPage& page) {
    if (type != LIST_FILES) {
      for (const std::string& p : page.prefixes) {
        const std::string name = RelKey(prefix, p);
        // Hides the folder in which versionedBackup keeps old versions.
        if (name.empty() || name == kVersionFolder) continue;
        out.push_back(Item(name, 0, TimePoint{}, true));
      }
    }
    if (type != LIST_DIRS) {
      for (const ObjectInfo& o : page.objects) {
        // An object named exactly like the prefix is the folder's own marker, as MakeDir writes
        // it, and not an entry of the folder.
        if (o.name == prefix || !o.name.starts_with(prefix)) continue;
        const std::string rest = o.name.substr(prefix.size());
        if (rest.find('/') != std::string::npos) continue;
        out.push_back(Item(rest, o.size, o.mod_time, false));
      }
    }
    return true;
  });
  if (!st) log().Error(W("ListDir"), "list " + prefix + ": " + st.error().message());
  return out;
}

// Lists without a delimiter, so folders show up only through marker objects, whose names end in
// "/". A folder implied just by "in/b.csv" gets no item here, while ListDir would show "in" from
// the page's prefixes.
std::vector<jsapi::DirListItem> ObjectClient::ListDirR(const std::string& path, int64_t type) {
  std::vector<jsapi::DirListItem> out;
  ObjectApi* api = Need("ListDirR");
  if (api == nullptr) return out;
  const std::string prefix = DirKey(path);
  auto st = api->List(prefix, false, [&](const ListPage& page) {
    for (const ObjectInfo& o : page.objects) {
      if (o.name.size() <= prefix.size() || !o.name.starts_with(prefix)) continue;
      const bool marker = o.name.ends_with('/');
      if ((marker && type == LIST_FILES) || (!marker && type == LIST_DIRS)) continue;
      out.push_back(Item(RelKey(prefix, o.name), o.size, o.mod_time, marker));
    }
    return true;
  });
  if (!st) log().Error(W("ListDirR"), "list " + prefix + ": " + st.error().message());
  return out;
}

std::vector<jsapi::DirListItem> ObjectClient::ListFiles(const std::string& path, const std::string& mask) {
  return FilterByMask(ListDir(path, LIST_FILES), mask, false);
}

std::vector<jsapi::DirListItem> ObjectClient::ListFilesR(const std::string& path, const std::string& mask) {
  return FilterByMask(ListDirR(path, LIST_FILES), mask, true);
}

// Creates a folder marker: an object whose name ends in "/" and whose writer is closed without a
// byte written. The root needs no marker, so it succeeds without a request.
bool ObjectClient::MakeDir(const std::string& path) {
  ObjectApi* api = Need("MakeDir");
  if (api == nullptr) return false;
  const std::string key = DirKey(path);
  if (key.empty()) return true;
  auto w = api->OpenWrite(key);
  // Folds a failed open and a failed close into one status, so both are logged in one place.
  base::Status st = w ? (*w)->Close() : base::Status(base::Fail(w.error()));
  if (!st) {
    log().Error(W("MakeDir"), (dialect_ == Dialect::kS3 ? "PutObject " : "create dir marker ") + key + ": " +
                                  st.error().message());
    return false;
  }
  return true;
}

bool ObjectClient::RenDir(const std::string& from, const std::string& to) {
  ObjectApi* api = Need("RenDir");
  if (api == nullptr) return false;
  const std::string source = DirKey(from), target = DirKey(to);
  // Every name is gathered before the first copy, so a target inside the source never meets
  // the copies made here.
  std::vector<std::string> names;
  auto st = api->List(source, false, [&](const ListPage& page) {
    for (const ObjectInfo& o : page.objects) names.push_back(o.name);
    return true;
  });
  if (!st) {
    log().Error(W("RenDir"), "list " + source + ": " + st.error().message());
    return false;
  }
  bool result = true;
  for (const std::string& name : names) {
    if (context()->Done()) return false;
    // Swaps the prefix and keeps the rest: with source "a/" and target "b/c/", "a/x/y" becomes
    // "b/c/x/y".
    const std::string renamed = target + name.substr(source.size());
    if (auto copied = api->Copy(name, renamed); !copied) {
      log().Error(W("RenDir"), CopyFailed(name, renamed, copied.error()));
      result = false;
      // Skips the delete below, so an object that could not be copied stays under its old name
      // while the others still move.
      continue;
    }
    (void)api->Delete(name);
  }
  return result;
}

// Deletes only the marker object; objects below the folder stay, and removing those is the work of
// DelTree.
bool ObjectClient::DelDir(const std::string& path) {
  ObjectApi* api = Need("DelDir");
  if (api == nullptr) return false;
  const std::string key = DirKey(path);
  if (key.empty()) return true;
  if (auto st = api->Delete(key); !st) {
    log().Error(W("DelDir"), DeleteFailed(key, st.error()));
    return false;
  }
  return true;
}

bool ObjectClient::DelTree(const std::string& path) {
  ObjectApi* api = Need("DelTree");
  if (api == nullptr) return false;
  const std::string prefix = DirKey(path);
  bool result = true;
  auto st = api->List(prefix, false, [&](const ListPage& page) {
    for (const ObjectInfo& o : page.objects) {
      // Deletes while the listing is still running, one page at a time. A failed delete is logged
      // and makes the result false, but the remaining objects are still tried.
      if (auto del = api->Delete(o.name); !del) {
        log().Error(W("DelTree"), DeleteFailed(o.name, del.error()));
        result = false;
      }
    }
    return !context()->Done();
  });
  if (!st) {
    log().Error(W("DelTree"), "list " + prefix + ": " + st.error().message());
    return false;
  }
  // The callback ends the listing early on a halt, which need not show up as an error in st, so
  // the context is asked again.
  return result && !context()->Done();
}

// Finds objects, not folders implied by longer names. Any failure gives nullopt, not just a
// missing object, so callers cannot tell the two apart.
std::optional<jsapi::DirListItem> ObjectClient::Stat(const std::string& path) {
  ObjectApi* api = Need("Stat");
  if (api == nullptr) return std::nullopt;
  const std::string key = Key({path});
  const char* op = dialect_ == Dialect::kS3      ? "HeadObject "
                   : dialect_ == Dialect::kAzure ? "GetProperties "
                                                 : "Attrs ";
  // The root is no object; asked for, some stores would answer for the bucket itself.
  auto info = key.empty() ? base::Result<ObjectInfo>(base::Fail(ErrNotFound)) : api->Head(key);
  if (!info) {
    // Traced rather than logged as an error, since a missing object is an ordinary answer, for
    // example before a first upload.
    log().Trace(W("Stat"), op + key + ": " + info.error().message());
    return std::nullopt;
  }
  return Item(BaseName(path), info->size, info->mod_time, false);
}

// The store interface has no rename, so this is a copy followed by a delete. When the delete
// fails, the object exists under both names and the result is false.
bool ObjectClient::Rename(const std::string& from, const std::string& to) {
  ObjectApi* api = Need("Rename");
  if (api == nullptr) return false;
  const std::string source = Key({from}), target = Key({to});
  if (auto st = api->Copy(source, target); !st) {
    log().Error(W("Rename"), CopyFailed(source, target, st.error()));
    return false;
  }
  if (auto st = api->Delete(source); !st) {
    // Does not use DeleteFailed, whose text for the other stores starts with a capital letter.
    log().Error(W("Rename"), (dialect_ == Dialect::kS3 ? "DeleteObject " : "delete ") + source + ": " +
                                 st.error().message());
    return false;
  }
  return true;
}

bool ObjectClient::Delete(const std::string& path) {
  ObjectApi* api = Need("Delete");
  if (api == nullptr) return false;
  const std::string key = Key({path});
  if (auto st = api->Delete(key); !st) {
    log().Error(W("Delete"), DeleteFailed(key, st.error()));
    return false;
  }
  return true;
}

bool ObjectClient::internalDownload(const std::string& pattern, const std::string& folder, bool recursive,
                                    int64_t cut, bool with_path) {
  ObjectApi* api = Need("Download");
  if (api == nullptr) return false;
  const auto [dir, mask] = SplitPattern(pattern);
  const std::string prefix = DirKey(dir);
  const bool stop = Options->StopOnTransferError;
  bool result = true;
  bool stopped = false;
  const int64_t policy = Options->DownloadPolicy;
  auto st = api->List(prefix, !recursive, [&](const ListPage& page) {
    struct Match {
      // Points into the page, which is valid only during this callback.
      const ObjectInfo* object;
      std::string local;
      bool inside;
    };
    std::vector<Match> items;
    for (const ObjectInfo& o : page.objects) {
      if (o.name.ends_with('/') || !o.name.starts_with(prefix) || !MatchesMask(mask, BaseName(o.name)))
        continue;
      std::string local = BuildTargetPath(o.name.substr(prefix.size()), folder, cut, with_path);
      // Object names may hold elements such as "..", so the resulting local path is checked
      // against the folder. A match outside it stays in the list, to be reported and counted as a
      // failure in its turn.
      const bool inside = InsideFolder(folder, local);
      items.push_back({&o, std::move(local), inside});
    }
    // Read ahead only what the overwrite policy will surely fetch: a missing local file, or a
    // policy that overwrites without asking.
    auto worth_reading_ahead = [&](const Match& item) {
      if (!item.inside || item.object->size > kReadAheadMaxSize) return false;
      const bool asks =
          policy == NeverOverwrite || policy == OverwriteIfDiffSize || policy == OverwriteIfNewer;
      return !asks || !StatLocal(item.local);
    };
    // A future from std::async waits for its task when destroyed. Returning early from this
    // callback therefore blocks until the running fetches end, and none of them outlives the api
    // they use.
    std::vector<std::future<std::optional<std::string>>> ahead(items.size());
    size_t launched = 0;
    for (size_t i = 0; i < items.size(); i++) {
      // Slides a window of kReadAhead items: i = 0 covers items 0 to 7, i = 1 adds item 8.
      // launched also moves past items not worth reading ahead, whose futures stay invalid.
      for (; launched < items.size() && launched < i + kReadAhead && !context()->Done(); launched++) {
        if (worth_reading_ahead(items[launched]))
          ahead[launched] =
              std::async(std::launch::async, FetchSmall, std::ref(*api), items[launched].object->name);
      }
      const Match& item = items[i];
      std::optional<std::string> body;
      if (ahead[i].valid()) body = ahead[i].get();
      bool ok;
      if (!item.inside) {
        log().Error(W("Download"),
                    "refusing " + item.object->name + ": local path " + item.local + " is outside " + folder);
        ok = false;
      } else {
        // A null body covers both an object that was not read ahead and one whose fetch failed;
        // either way the object is opened there.
        ok = doActualDownload(*api, *item.object, item.local, body ? &*body : nullptr);
      }
      if (!ok) {
        result = false;
        if (stop) {
          stopped = true;
          return false;
        }
      }
      if (context()->Done()) return false;
    }
    return true;
  });
  if (!st) {
    log().Error(W("Download"), "list " + prefix + ": " + st.error().message());
    return false;
  }
  // A halt stops the listing from inside the callback, possibly without an error in st, so it is
  // checked and logged here.
  if (context()->Done()) {
    log().Error(W("Download"), "list " + prefix + ": " + context()->Err().message());
    return false;
  }
  return result && !stopped;
}

// Asks the store only when a local file exists and the policy compares size or time. If the
// object's details cannot be had, the answer is yes. Times must be strictly newer, so equal ones
// keep the local file.
bool ObjectClient::shouldOverwriteLocal(const std::string& local, const std::string& key) {
  auto mine = StatLocal(local);
  if (!mine) return true;
  const int64_t policy = Options->DownloadPolicy;
  if (policy == NeverOverwrite) return false;
  if (policy != OverwriteIfDiffSize && policy != OverwriteIfNewer) return true;
  auto theirs = Stat(key);
  if (!theirs) return true;
  return policy == OverwriteIfDiffSize ? theirs->Size != mine->size : theirs->TimeStamp > mine->mod_time;
}

// A skip by policy returns true, so it does not count as a failed transfer, and it leaves the
// source object alone even with DeleteSourceAfterDownload.
bool ObjectClient::doActualDownload(ObjectApi& api, const ObjectInfo& object, const std::string& local,
                                    const std::string* fetched) {
  const std::string where = W("doActualDownload");
  const std::string& name = object.name;
  if (auto st = MkdirAllLocal(DirOf(local)); !st) {
    log().Error(where, "MkdirAll: " + st.error().message());
    return false;
  }
  if (!shouldOverwriteLocal(local, name)) {
    log().Debug(where, "skip (overwrite policy): " + local);
    return true;
  }
  // Comes after the policy check, so a skipped file makes no version.
  if (!BackUpLocalVersion(local, *Options, log(), where)) return false;
  // Without a named temporary file the bytes still go to a hidden one renamed into place, so a
  // failed transfer never leaves a truncated file under the target's name.
  const bool named_temp = Options->DownloadWithTempName;
  std::string written = local + ".tempfile";
  std::unique_ptr<LocalFile> out;
  if (named_temp) {
    // O_TRUNC clears what an earlier run may have left under the same temporary name.
    auto f = LocalFile::Open(written, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!f) {
      log().Error(where, "create local " + written + ": " + f.error().message());
      return false;
    }
    out = std::move(*f);
  } else {
    auto f = CreateHiddenTemp(local);
    if (!f) {
      log().Error(where, "create local " + local + ": " + f.error().message());
      return false;
    }
    out = std::move(f->first);
    written = f->second;
  }
  // Messages name the target when the temporary file is hidden, since that name would mean nothing
  // to the script's user.
  const std::string shown = named_temp ? written : local;
  // Collects the first failure of opening, copying or closing, so that the cleanup and the message
  // are needed only once.
  base::Status copied = base::Ok();
  std::unique_ptr<kavel::Reader> in;
  if (fetched != nullptr) {
    in = std::make_unique<kavel::BytesReader>(*fetched);
  } else if (auto opened = api.OpenRead(name); !opened) {
    copied = base::Fail(opened.error());
  } else {
    in = std::move(*opened);
  }
  if (in) {
    // A body read ahead holds the bytes as stored, so it goes through the same decryption as a
    // streamed one.
    copied = Options->EncryptionOn() ? otfe::Decrypt(Options->OTFEAlgorithm, Options->OTFEKey, *in, *out)
                                     : CopyStream(*in, *out);
  }
  // Closed before the rename, because a write error may surface only here; an earlier copy error
  // takes precedence.
  base::Status closed = out->Close();
  if (copied && !closed) copied = closed;
  if (!copied) {
    log().Error(where, "download " + name + " -> " + shown + ": " + copied.error().message());
    (void)RemoveLocal(written);
    return false;
  }
  if (auto st = RenameLocal(written, local); !st) {
    log().Error(where, "rename temp " + shown + ": " + st.error().message());
    (void)RemoveLocal(written);
    return false;
  }
  if (Options->AdjustTimeOnDownload && object.mod_time != TimePoint{})
    (void)SetLocalTimes(local, object.mod_time, object.mod_time);
  // Only now is the file complete under its final name, so losing the object loses no data. A
  // failed delete does not change the result.
  if (Options->DeleteSourceAfterDownload) (void)api.Delete(name);
  log().Debug(where, "downloaded " + Shown(name) + " -> " + local);
  return true;
}

bool ObjectClient::internalUpload(const std::string& pattern, const std::string& folder, bool recursive,
                                  int64_t cut, bool with_path) {
  ObjectApi* api = Need("Upload");
  if (api == nullptr) return false;
  // target builds keys from relative paths: with folder "/out" and cut 1, "in/2024/b.csv" becomes
  // "out/2024/b.csv" when the path is kept. named puts a given name directly below the folder,
  // without any cut.
  const UploadNaming naming{
      .target = [&](std::string_view rel, bool keep_path) { return UploadKey(rel, folder, cut, keep_path); },
      .named =
          [&](std::string_view name) {
            return Key({folder, name});
          },
      .cancelled = [this] { return context()->Done(); },
  };
  return UploadMatches(pattern, recursive, with_path, Options->StopOnTransferError, naming, log(),
                       W("Upload"),
                       [&](const std::string& local, const std::string& key, const LocalInfo& info) {
                         return doActualUpload(*api, local, key, info);
                       });
}

bool ObjectClient::shouldOverwriteRemote(const std::string& key, const LocalInfo& info) {
  const int64_t policy = Options->UploadPolicy;
  // Every other policy answers yes whether or not the object exists: no need to ask.
  if (policy != NeverOverwrite && policy != OverwriteIfDiffSize && policy != OverwriteIfNewer) return true;
  auto theirs = Stat(key);
  if (!theirs) return true;
  if (policy == NeverOverwrite) return false;
  if (policy == OverwriteIfDiffSize) return theirs->Size != info.size;
  // Equal times leave the remote object as it is.
  return info.mod_time > theirs->TimeStamp;
}

bool ObjectClient::doActualUpload(ObjectApi& api, const std::string& local, const std::string& key,
                                  const LocalInfo& info) {
  const std::string where = W("doActualUpload");
  if (!shouldOverwriteRemote(key, info)) {
    log().Debug(where, "skip (overwrite policy): " + key);
    return true;
  }
  if (Options->VersionedUpload) {
    // Replacing an object whose backup failed would lose that version.
    if (auto st = versionedBackup(api, key); !st) {
      log().Error(where, "version backup " + key + ": " + st.error().message());
      return false;
    }
  }
  auto in = LocalFile::Open(local, O_RDONLY, 0);
  if (!in) {
    log().Error(where, "open local " + local + ": " + in.error().message());
    return false;
  }
  // With a temporary name, "out/b.csv" is first written as "out/b.csv.tempfile", and the final key
  // is touched only after the whole upload has succeeded.
  const std::string stored = Options->UploadWithTempName ? key + ".tempfile" : key;
  auto out = api.OpenWrite(stored);
  if (!out) {
    log().Error(where, "upload " + local + " -> " + stored + ": " + out.error().message());
    return false;
  }
  // Encrypted on the way: neither the file nor its ciphertext is ever held whole in memory.
  WatchedWriter watched(**out);
  base::Status copied = Options->EncryptionOn()
                            ? otfe::Encrypt(Options->OTFEAlgorithm, Options->OTFEKey, **in, watched)
                            : CopyStream(**in, watched);
  // Gives encryption failures their own text, but only when the store's writer did not fail. For
  // S3 they fall through to the general upload message below.
  if (!copied && Options->EncryptionOn() && !watched.failed() && dialect_ != Dialect::kS3) {
    log().Error(where, "OTFE encrypt " + local + ": " + copied.error().message());
    return false;  // the writer is dropped unclosed: nothing is stored
  }
  // Close is what makes the object appear, so it is called only after a complete copy.
  if (copied) copied = (*out)->Close();
  // Drops the writer; after a failed copy it is still unclosed, so nothing gets stored.
  out->reset();
  if (!copied) {
    log().Error(where, "upload " + local + " -> " + stored + ": " + copied.error().message());
    return false;
  }
  if (Options->UploadWithTempName) {
    // The temporary object is deleted whether or not the copy worked, so a failed rename does not
    // leave it behind.
    auto st = api.Copy(stored, key);
    (void)api.Delete(stored);
    if (!st) {
      log().Error(where, dialect_ == Dialect::kS3 ? "rename temp " + stored + ": " + st.error().message()
                                                  : "rename temp " + stored);
      return false;
    }
  }
  // The upload is already complete, so a local file that cannot be removed is logged without
  // making the result false.
  if (Options->DeleteSourceAfterUpload) {
    if (auto st = RemoveLocal(local); !st)
      log().Error(where, "delete local source " + local + ": " + st.error().message());
  }
  log().Debug(where, "uploaded " + local + " -> " + Shown(key));
  return true;
}

base::Status ObjectClient::versionedBackup(ObjectApi& api, const std::string& key) {
  // "a/b.txt" splits into dir "a" and name "b.txt". For a key in the root dir is "", which Key
  // skips, so the version folder then lies directly in the root.
  const std::string k = Key({key});
  const size_t slash = k.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : k.substr(0, slash);
  const std::string name = slash == std::string::npos ? k : k.substr(slash + 1);
  const std::string folder = Key({dir, kVersionFolder});
  // Two backups within one second get distinct names instead of the second replacing the first.
  const std::string version =
      FreeVersionName(name, std::chrono::system_clock::now(),
                      [&](const std::string& n) { return api.Head(folder + "/" + n).has_value(); });
  if (auto st = api.Copy(k, folder + "/" + version); !st) {
    // Nothing to back up before the first upload.
    if (st.error().Is(ErrNotFound)) return base::Ok();
    // A copy error need not say that the source is missing, so Head settles it. Any other failure
    // is returned and stops the upload.
    if (auto head = api.Head(k); !head && head.error().Is(ErrNotFound)) return base::Ok();
    return st;
  }
  (void)api.Delete(k);
  pruneRemoteVersions(api, folder, name);
  return base::Ok();
}

void ObjectClient::pruneRemoteVersions(ObjectApi& api, const std::string& folder, const std::string& name) {
  const int64_t keep = Options->VersionsToKeepRemote;
  // Below 1 means no limit: old versions are all kept.
  if (keep < 1) return;
  // The final dot ends the name, so backups of "a.txt2" are not listed for "a.txt".
  const std::string prefix = folder + "/" + name + ".";
  std::vector<VersionEntry> entries;
  auto st = api.List(prefix, false, [&](const ListPage& page) {
    for (const ObjectInfo& o : page.objects)
      entries.push_back({o.name.substr(folder.size() + 1), o.mod_time});
    return true;
  });
  // Without a full listing nothing is pruned. The backup itself already succeeded, so the upload
  // goes on, and the next backup prunes again.
  if (!st) return;
  // Only this file's own backups: "a.txt.gz.<stamp>" is not a backup of "a.txt".
  for (const std::string& old : VersionsToPrune(std::move(entries), name, keep))
    (void)api.Delete(folder + "/" + old);
}

}  // namespace skrivo::clients::objstore
