/*
 * Moves files between the local disk and a remote store, in both directions, from a glob pattern.
 * The pattern is expanded into matches, matched folders are walked when recursion is asked for,
 * and each file goes through a per-file step that applies the overwrite policy, makes an optional
 * version backup, copies under a temporary name and renames into place. Encryption happens on
 * upload and decryption on download, inside the copy. Failures are logged where they occur and
 * reported upward as false, while a file skipped by policy counts as success. Attribute changes
 * and source deletion come last, once the target is in place.
 */
#include "skrivo/clients/transfer.h"

#include <fcntl.h>
#include <fmt/format.h>

#include "nakku/glob.h"
#include "skrivo/clients/otfe/otfe.h"
#include "skrivo/clients/paths.h"
#include "skrivo/clients/versions.h"

namespace skrivo::clients {

Transfer::Transfer(std::string type_name, const ClientOptions& options, Logger& logger, RemoteStore& store)
    : type_(std::move(type_name)), options_(options), log_(logger), store_(store) {}

namespace {

std::string ErrText(const base::Error& e) {
  return e.message();
}

}  // namespace

// Copies an open remote reader into a temporary local file and renames that to the target. Each
// path through here calls close_in exactly once, including the early returns when the temporary
// file can't be created, so the caller must not close the reader again.
bool SaveDownload(kavel::Reader& in, const std::function<base::Status()>& close_in, const std::string& remote,
                  const std::string& local, const ClientOptions& options, Logger& log,
                  const std::string& where) {
  // Always written under another name and renamed into place, so a failed transfer never
  // leaves a truncated file under the target's name.
  const bool named_temp = options.DownloadWithTempName;
  // With the option on, "a.txt" is written as "a.txt.tempfile". That name is the same on each run,
  // so O_TRUNC is needed to drop the contents of a leftover from an interrupted transfer.
  std::string written = named_temp ? local + ".tempfile" : "";
  std::unique_ptr<LocalFile> out;
  if (named_temp) {
    auto f = LocalFile::Open(written, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (f)
      out = std::move(*f);
    else {
      (void)close_in();
      log.Error(where, "create local " + written + ": " + ErrText(f.error()));
      return false;
    }
  } else {
    auto f = CreateHiddenTemp(local);
    if (!f) {
      (void)close_in();
      log.Error(where, "create local " + local + ": " + ErrText(f.error()));
      return false;
    }
    out = std::move(f->first);
    written = f->second;
  }
  // Log messages give the temporary name only when it is the predictable one; otherwise they name
  // the target, which the reader of the log will recognise.
  const std::string shown = named_temp ? written : local;

  base::Status copied = options.EncryptionOn()
                            ? otfe::Decrypt(options.OTFEAlgorithm, options.OTFEKey, in, *out)
                            : CopyStream(in, *out);
  // Both ends are closed even after a failed copy, and before the rename. A close error turns a
  // good copy into a failure, since buffered data may only fail to be written at that point. The
  // earliest error is the one kept: copy, then input, then output.
  base::Status in_closed = close_in();
  base::Status out_closed = out->Close();
  if (copied && !in_closed) copied = in_closed;
  if (copied && !out_closed) copied = out_closed;
  if (!copied) {
    log.Error(where, "transfer " + remote + " -> " + shown + ": " + ErrText(copied.error()));
    (void)RemoveLocal(written);
    return false;
  }
  if (auto st = RenameLocal(written, local); !st) {
    log.Error(where, "rename temp " + shown + ": " + ErrText(st.error()));
    (void)RemoveLocal(written);
    return false;
  }
  return true;
}

// Returns true when versioning is off, so callers need no check of their own. False means the
// backup failed, and the caller must then leave the existing file alone.
bool BackUpLocalVersion(const std::string& local, const ClientOptions& options, Logger& log,
                        const std::string& where) {
  if (!options.VersionedDownload) return true;
  if (auto st = VersionedLocalBackup(local, options.VersionsToKeepLocal); !st) {
    log.Error(where, "version backup " + local + ": " + ErrText(st.error()));
    return false;
  }
  return true;
}

// Renames from onto to, even where the store refuses to replace an existing file. The plain rename
// is tried first; if it fails and to is a file, that file is moved aside, the rename is repeated
// and the old file is removed. If the second rename fails, the old file is moved back. The name
// chosen for aside has to differ from both from and to.
base::Status RenameOver(const std::string& from, const std::string& to,
                        const std::function<base::Status(const std::string&, const std::string&)>& rename,
                        const std::function<bool(const std::string&)>& is_file,
                        const std::function<base::Status(const std::string&)>& remove) {
  base::Status first = rename(from, to);
  if (first || !is_file(to)) return first;
  const std::string aside = HiddenTempName(to);
  // If the old file can't be moved aside, nothing has changed yet, so the first error is returned
  // as the real cause.
  if (!rename(to, aside)) return first;
  if (auto again = rename(from, to); !again) {
    // When moving back fails too, the message must carry the aside name, because the previous
    // contents now exist only there.
    if (auto back = rename(aside, to); !back) {
      return base::Fail(base::Error::WithCause(
          fmt::format("{}; the previous {} could not be put back and is kept as {}: {}",
                      again.error().message(), to, aside, back.error().message()),
          again.error()));
    }
    return again;
  }
  // The new file is in place; a leftover under the hidden name holds nothing the caller needs.
  (void)remove(aside);
  return base::Ok();
}

// The callbacks capture folder and cut by value, so the result can outlive the arguments. Only
// target applies cut; named puts the bare name straight under the folder. A null cancelled means
// the upload can't be interrupted through this naming.
UploadNaming PathNaming(const std::string& folder, int64_t cut) {
  return UploadNaming{
      .target = [folder, cut](std::string_view rel,
                              bool with_path) { return BuildTargetPath(rel, folder, cut, with_path); },
      .named = [folder](std::string_view name) { return JoinSlash(folder, name); },
      .cancelled = nullptr,
  };
}

// Finds local files and hands each to upload_one with its remote name; it never touches the store
// itself. The result is true only if nothing failed and nothing was cancelled, and a pattern
// without matches is a success.
bool UploadMatches(const std::string& pattern, bool recursive, bool with_path, bool stop,
                   const UploadNaming& naming, Logger& log, const std::string& where,
                   const UploadOne& upload_one) {
  // The callback is optional, so it is tested before being called; an empty std::function would
  // throw.
  auto cancelled = [&naming] { return naming.cancelled && naming.cancelled(); };
  auto matches = nakku::Glob(pattern);
  if (!matches) {
    log.Error(where, "glob error: " + matches.error().message());
    return false;
  }
  if (matches->empty()) {
    log.Info(where, "no local files matched: " + pattern);
    return true;
  }
  bool result = true;
  for (const std::string& match : *matches) {
    if (cancelled()) return false;
    auto st = StatLocal(match);
    if (!st) {
      log.Error(where, "stat " + match + ": " + st.error().message());
      result = false;
      if (stop) return false;
      continue;
    }
    if (st->is_dir) {
      if (!recursive) continue;
      // Paths are taken relative to the parent of the matched folder, which keeps the folder's own
      // name: for the match /a/docs, the file /a/docs/x.txt becomes docs/x.txt.
      const std::string parent = DirOf(match);
      auto walked = WalkLocal(match, [&](const std::string& path, const LocalInfo& info) {
        if (cancelled()) {
          // Returning false only ends this walk. The result is set here as well, because after the
          // last match no further cancellation check runs.
          result = false;
          return false;
        }
        if (info.is_dir) return true;
        // If the target of the link can't be read, the walker's own info is used and upload_one
        // still gets its try.
        auto real = StatLocal(path);  // a link uploads what it points to
        if (upload_one(path, naming.target(RelPath(parent, path), with_path), real ? *real : info))
          return true;
        result = false;
        return !stop;
      });
      if (!walked) {
        log.Error(where, "walk " + match + ": " + walked.error().message());
        result = false;
        if (stop) return false;
      }
      continue;
    }
    const std::string remote =
        with_path ? naming.target(RelPath(DirOf(pattern), match), true) : naming.named(LastElement(match));
    if (!upload_one(match, remote, *st)) {
      result = false;
      if (stop) return false;
    }
  }
  return result;
}

// The download counterpart of UploadMatches, working on remote matches. Each file goes through
// DownloadInside, with the modification time already found by the stat or the walk.
bool Transfer::internalDownload(const std::string& pattern, const std::string& local_folder, bool recursive,
                                int64_t cut, bool with_path) {
  const std::string where = Where("Download");
  auto matches = GlobRemote(store_, pattern);
  if (!matches) {
    log_.Error(where, "remote glob error: " + ErrText(matches.error()));
    return false;
  }
  if (matches->empty()) {
    log_.Info(where, "no remote files matched: " + pattern);
    return true;
  }
  const bool stop = options_.StopOnTransferError;
  bool result = true;
  for (const std::string& match : *matches) {
    auto st = store_.Stat(match);
    if (!st) {
      log_.Error(where, "stat " + match + ": " + ErrText(st.error()));
      result = false;
      if (stop) return false;
      continue;
    }
    if (st->is_dir) {
      if (!recursive) continue;
      const std::string parent = DirOf(match);
      // Returning false from the callback ends only the walk, so this flag carries the decision to
      // stop out to the loop over matches.
      bool stopped = false;
      WalkRemote(store_, match, [&](const WalkStep& step) {
        if (!step.err.ok() || step.info.is_dir) return true;
        const std::string local = BuildTargetPath(RelPath(parent, step.path), local_folder, cut, with_path);
        if (DownloadInside(step.path, local, local_folder, step.info.mod_time)) return true;
        result = false;
        stopped = stop;
        return !stop;
      });
      if (stopped) return false;
      continue;
    }
    const std::string local = with_path
                                  ? BuildTargetPath(RelPath(DirOf(pattern), match), local_folder, cut, true)
                                  : JoinSlash(local_folder, LastElement(match));
    if (!DownloadInside(match, local, local_folder, st->mod_time)) {
      result = false;
      if (stop) return false;
    }
  }
  return result;
}

// Local paths are partly built from names in the remote listing, so a name that climbs out of the
// chosen folder is refused here, before doActualDownload creates any directory.
bool Transfer::DownloadInside(const std::string& remote, const std::string& local, const std::string& folder,
                              TimePoint time) {
  if (!InsideFolder(folder, local)) {
    log_.Error(Where("Download"), "refusing " + remote + ": local path " + local + " is outside " + folder);
    return false;
  }
  return doActualDownload(remote, local, time);
}

// A missing local file is always fetched, whatever the policy. The remote stat is made only for
// the two policies that compare, and if it fails the answer is yes, leaving the later open to
// decide. Both comparisons are strict: with equal sizes, or equal times, the file is skipped.
bool Transfer::shouldOverwriteLocal(const std::string& local, const std::string& remote) {
  auto mine = StatLocal(local);
  if (!mine) return true;
  const int64_t policy = options_.DownloadPolicy;
  if (policy == NeverOverwrite) return false;
  if (policy == OverwriteIfDiffSize || policy == OverwriteIfNewer) {
    auto theirs = store_.Stat(remote);
    if (!theirs) return true;
    return policy == OverwriteIfDiffSize ? theirs->size != mine->size : theirs->mod_time > mine->mod_time;
  }
  return true;
}

bool Transfer::doActualDownload(const std::string& remote, const std::string& local, TimePoint time) {
  const std::string where = Where("doActualDownload");
  const std::string folder = DirOf(local);
  if (auto st = MkdirAllLocal(folder); !st) {
    log_.Error(where, "MkdirAll " + folder + ": " + ErrText(st.error()));
    return false;
  }
  if (!shouldOverwriteLocal(local, remote)) {
    log_.Debug(where, "skip (overwrite policy): " + local);
    // A skip returns before the deletion step, so the remote source stays even with
    // DeleteSourceAfterDownload set.
    return true;
  }
  if (!BackUpLocalVersion(local, options_, log_, where)) return false;

  // The remote file is opened before anything local is made, so a missing source leaves no trace.
  auto in = store_.OpenRead(remote);
  if (!in) {
    log_.Error(where, "open remote " + remote + ": " + ErrText(in.error()));
    return false;
  }
  if (!SaveDownload(
          **in, [&] { return (*in)->Close(); }, remote, local, options_, log_, where))
    return false;
  if (options_.AdjustTimeOnDownload) (void)SetLocalTimes(local, time, time);
  // Reached only after the rename succeeded, so the source is never deleted for a failed transfer.
  // A failed delete is logged but doesn't change the result, as the file itself has arrived.
  if (options_.DeleteSourceAfterDownload) {
    if (auto st = store_.Remove(remote); !st)
      log_.Error(where, "delete remote source " + remote + ": " + ErrText(st.error()));
  }
  log_.Debug(where, "downloaded " + remote + " -> " + local);
  return true;
}

bool Transfer::internalUpload(const std::string& pattern, const std::string& remote_folder, bool recursive,
                              int64_t cut, bool with_path) {
  return UploadMatches(pattern, recursive, with_path, options_.StopOnTransferError,
                       PathNaming(remote_folder, cut), log_, Where("Upload"),
                       [this](const std::string& local, const std::string& remote, const LocalInfo& info) {
                         return doActualUpload(local, remote, info);
                       });
}

// Mirrors shouldOverwriteLocal with the roles swapped: the local info is already at hand and the
// remote side needs a request. A remote stat that fails is treated as no existing file.
bool Transfer::shouldOverwrite(const std::string& remote, const LocalInfo& local) {
  const int64_t policy = options_.UploadPolicy;
  // Every other policy answers yes whether or not the file exists: no need to ask the server.
  if (policy != NeverOverwrite && policy != OverwriteIfDiffSize && policy != OverwriteIfNewer) return true;
  auto theirs = store_.Stat(remote);
  if (!theirs) return true;
  if (policy == NeverOverwrite) return false;
  if (policy == OverwriteIfDiffSize) return theirs->size != local.size;
  if (policy == OverwriteIfNewer) return local.mod_time > theirs->mod_time;
  return true;
}

bool Transfer::doActualUpload(const std::string& local, const std::string& remote, const LocalInfo& info) {
  const std::string where = Where("doActualUpload");
  const std::string folder = DirOf(remote);
  // A real problem shows at create. A folder made once in this call is not asked for again.
  if (!folder.empty() && folder != "." && !made_folders_.contains(folder)) {
    // Only a success is remembered, so a folder that couldn't be made is tried again for the next
    // file that needs it.
    if (store_.MkdirAll(folder)) made_folders_.insert(folder);
  }
  if (!shouldOverwrite(remote, info)) {
    log_.Debug(where, "skip (overwrite policy): " + remote);
    return true;
  }
  // This follows the policy check so that a skipped file doesn't use up one of the kept versions.
  if (options_.VersionedUpload) {
    // Replacing a file whose backup failed would lose that version.
    if (auto st = VersionedRemoteBackup(store_, remote, options_.VersionsToKeepRemote); !st) {
      log_.Error(where, "version backup " + remote + ": " + ErrText(st.error()));
      return false;
    }
  }
  // Opened before the remote file is created, so an unreadable local file leaves no temporary file
  // on the server.
  auto in = LocalFile::Open(local, O_RDONLY, 0);
  if (!in) {
    log_.Error(where, "open local " + local + ": " + ErrText(in.error()));
    return false;
  }
  // Without UploadWithTempName the file is still written under a hidden name beside the target
  // and renamed into place, so a transfer cut off midway never leaves a partial target.
  const bool named_temp = options_.UploadWithTempName;
  const std::string stored = named_temp ? remote + ".tempfile" : HiddenTempName(remote);
  const std::string shown = named_temp ? stored : remote;
  auto out = store_.Create(stored);
  if (!out) {
    (void)(*in)->Close();
    log_.Error(where, "create remote " + shown + ": " + ErrText(out.error()));
    return false;
  }
  base::Status copied = options_.EncryptionOn()
                            ? otfe::Encrypt(options_.OTFEAlgorithm, options_.OTFEKey, **in, **out)
                            : CopyStream(**in, **out);
  base::Status in_closed = (*in)->Close();
  base::Status out_closed = (*out)->Close();
  // The first error wins, as in SaveDownload. If the copy and the input close succeed but the
  // output close fails, the upload fails and the temporary file is removed instead of renamed.
  if (copied && !in_closed) copied = in_closed;
  if (copied && !out_closed) copied = out_closed;
  if (!copied) {
    log_.Error(where, "transfer " + local + " -> " + shown + ": " + ErrText(copied.error()));
    // Over a dropped connection this fails too and the partial file stays under its hidden name.
    (void)store_.Remove(stored);
    return false;
  }
  // Servers such as OpenSSH refuse a plain rename onto an existing file.
  base::Status renamed = RenameOver(
      stored, remote, [this](const std::string& a, const std::string& b) { return store_.Rename(a, b); },
      [this](const std::string& p) {
        // Lstat looks at the entry itself, so a link at the target is judged as a link and not by
        // what it points to. Directories are excluded, so RenameOver never moves one aside.
        auto st = store_.Lstat(p);
        return st && !st->is_dir;
      },
      [this](const std::string& p) { return store_.Remove(p); });
  if (!renamed) {
    log_.Error(where, "rename temp " + shown + ": " + ErrText(renamed.error()));
    (void)store_.Remove(stored);
    return false;
  }
  // Times are set on the final name after the rename, using the modification time read before the
  // copy began. A failure here is ignored.
  if (options_.AdjustTimeOnUpload) (void)store_.SetTimes(remote, info.mod_time, info.mod_time);
  if (options_.DeleteSourceAfterUpload) {
    if (auto st = RemoveLocal(local); !st)
      log_.Error(where, "delete local source " + local + ": " + ErrText(st.error()));
  }
  log_.Debug(where, "uploaded " + local + " -> " + remote);
  return true;
}

}  // namespace skrivo::clients
