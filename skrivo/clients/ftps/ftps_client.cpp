/*
 * Turns script calls on remote files into FTP commands over a single Session, which Connect
 * creates and Close destroys. Operations on the server first ask Need for that session, and the
 * private helpers then use session_ unchecked, so they rely on a caller having done so. Lookups,
 * recursive walks and overwrite checks are built on folder listings. A download passes a local
 * path check, the overwrite policy and a local backup before its bytes are fetched; an upload
 * passes the policy and an optional remote backup, is stored under a temporary name and is then
 * renamed into place.
 */
#include "skrivo/clients/ftps/ftps_client.h"

#include <fcntl.h>

#include <algorithm>

#include "nakku/utf8.h"
#include "skrivo/clients/ftps/ftp_session.h"
#include "skrivo/clients/internal/listing/listing.h"
#include "skrivo/clients/otfe/otfe.h"
#include "skrivo/clients/paths.h"
#include "skrivo/clients/transfer.h"
#include "skrivo/clients/url.h"
#include "skrivo/clients/versions.h"

namespace skrivo::clients::ftps {
namespace {

constexpr std::string_view kType = "FtpsClient";

// Builds the source tag for log lines: W("Stat") gives "FtpsClient.Stat".
std::string W(std::string_view method) {
  return std::string(kType) + "." + std::string(method);
}

using internal::listing::BaseName;
using internal::listing::RelName;

// Slash paths on the server: parts joined and cleaned; nothing when every part is empty.
std::string Join(std::string_view a, std::string_view b) {
  // With only a given, it still goes through JoinSlash, so a lone path is cleaned like a joined
  // one.
  if (a.empty() && b.empty()) return "";
  if (b.empty()) return JoinSlash("", a);
  return JoinSlash(a, b);
}

// Whatever is not kFolder counts as a non-folder: walks do not descend into it and DelTree removes
// it with DELE.
bool IsDir(const ListEntry& e) {
  return e.kind == EntryKind::kFolder;
}

// The name is separate from e.name so that recursive listings can report a path relative to their
// root.
jsapi::DirListItem Item(const std::string& name, const ListEntry& e) {
  return jsapi::FileInfoToDirListItem(name, e.size, e.time, IsDir(e));
}

// The name a folder listing reports for the last element of path.
std::string StatParent(const std::string& path) {
  // This is the folder part of path; StatEntry lists it and looks for the last element there.
  return DirOf(path);
}

}  // namespace

FtpsClient::FtpsClient(std::shared_ptr<ClientOptions> options) : TransferClient(std::move(options)) {}

// Defined here because the header only forward-declares Session, and unique_ptr needs the complete
// type to delete it.
FtpsClient::~FtpsClient() = default;

std::shared_ptr<FtpsClient> NewFtpsClient(std::shared_ptr<ClientOptions> options) {
  return std::make_shared<FtpsClient>(std::move(options));
}

// Works as an overlay: parts missing from the url keep the values the fields already had, and a
// url that does not parse changes none of them while the payload is still applied.
FtpsClient& FtpsClient::Configure(const std::string& url, const std::optional<std::string>& payload) {
  if (auto p = ParseUrl(url)) {
    // The mode is settled before the port because the default port depends on it. An unknown
    // scheme leaves TLSMode as it was.
    const std::string scheme = nakku::AsciiLower(p->scheme);
    if (scheme == "ftp")
      TLSMode = TLS_MODE_NONE;
    else if (scheme == "ftps")
      TLSMode = TLS_MODE_IMPLICIT;
    else if (scheme == "ftpes")
      TLSMode = TLS_MODE_EXPLICIT;
    if (!p->host.empty()) {
      // A host holding a colon is an IPv6 address and gets brackets, so that Connect can tell its
      // colons from the one before the port. For example, "::1" under ftps without a port becomes
      // "[::1]:990", and "example" under ftpes becomes "example:21".
      const std::string port = !p->port.empty() ? p->port : TLSMode == TLS_MODE_IMPLICIT ? "990" : "21";
      Host = p->host.find(':') != std::string::npos ? "[" + p->host + "]:" + port : p->host + ":" + port;
    }
    if (!p->user.empty()) User = p->user;
    if (!p->password.empty()) Pass = p->password;
    for (const auto& [key, value] : QueryPairs(p->query))
      if (key == "insecure" && value == "true") InsecureSkipVerify = true;
  }
  ApplyPayload(payload.value_or(""));
  return *this;
}

// Writes into the shared Options object, which the transfer methods read at the time of each
// transfer.
void FtpsClient::ApplyPayload(const std::string& text) {
  ApplyToOptions(ReadClientPayload(ParsePayload(text)), *Options);
}

// The new session stays local until the login succeeds, so a failed attempt leaves session_ as it
// was.
bool FtpsClient::Connect() {
  const std::string where = W("Connect");
  if (Host.empty()) {
    logger_->Error(where, "Host is empty");
    return false;
  }
  DialSettings st;
  // TLSMode is a plain integer that a script can set directly, so values outside the three
  // constants do reach the default branch.
  switch (TLSMode) {
    case TLS_MODE_NONE:
      st.tls = TlsMode::kNone;
      break;
    case TLS_MODE_EXPLICIT:
      st.tls = TlsMode::kExplicit;
      break;
    case TLS_MODE_IMPLICIT:
      st.tls = TlsMode::kImplicit;
      break;
    default:
      // Never a silent fall-back to clear text when the script asked for something else.
      logger_->Error(where, "dial " + Host + ": unknown TLS mode " + std::to_string(TLSMode));
      return false;
  }
  // Host is used as given: name:port, or [v6]:port.
  const size_t colon = Host.rfind(':');
  const size_t close = Host.rfind(']');
  // The last colon must stand after any closing bracket. "[::1]:21" splits into "[::1]" and "21",
  // while "[::1]" has its last colon inside the brackets and is refused, as is a bare "example".
  if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
    logger_->Error(where, "dial " + Host + ": missing port in address");
    return false;
  }
  st.host = Host.substr(0, colon);
  st.port = Host.substr(colon + 1);
  // DialSettings wants the host without brackets. The size test comes first because front and back
  // are undefined on an empty string, which is what ":21" leaves as the host.
  if (st.host.size() > 1 && st.host.front() == '[' && st.host.back() == ']')
    st.host = st.host.substr(1, st.host.size() - 2);
  // Taken after the brackets are stripped, so the SNI and certificate name is the same text as the
  // host dialled.
  st.server_name = st.host;
  st.verify = !InsecureSkipVerify;
  if (st.tls != TlsMode::kNone && InsecureSkipVerify)
    logger_->Warn(where, "certificate of " + Host + " accepted without verification (InsecureSkipVerify)");
  // Zero or a negative setting means 30 seconds. The timeout for replies and data is not set here
  // and keeps the DialSettings default of 120 seconds.
  const int64_t secs = Options->ConnectTimeoutSeconds > 0 ? Options->ConnectTimeoutSeconds : 30;
  st.connect_timeout = std::chrono::seconds(secs);
  auto session = Session::Dial(st);
  if (!session) {
    logger_->Error(where, "dial " + Host + ": " + session.error().message());
    return false;
  }
  // The result of Quit is dropped so that the login error is the one reported; the local session
  // is destroyed on return.
  if (auto s = (*session)->Login(User, Pass); !s) {
    (void)(*session)->Quit();
    logger_->Error(where, "login failed: " + s.error().message());
    return false;
  }
  session_ = std::move(*session);
  logger_->Info(where, "connected to " + Host);
  return true;
}

bool FtpsClient::Close() {
  // Closing a client that is not connected counts as success, so a second Close is harmless.
  if (!session_) return true;
  // Only QUIT: re-initialising first (REIN) would leave a logged-out session open for nothing.
  bool ok = true;
  if (auto s = session_->Quit(); !s) {
    logger_->Error(W("Close"), "quit: " + s.error().message());
    ok = false;
  }
  // Dropped even when QUIT failed, so Connected turns false and Connect can start afresh.
  session_.reset();
  return ok;
}

// The pointer is still owned by session_ and becomes invalid once Close or a successful Connect
// replaces it.
Session* FtpsClient::Need(std::string_view where) {
  if (!session_) logger_->Error(where, "not connected");
  return session_.get();
}

// The mode is sent as given, so "A" becomes "TYPE A". Login has already selected the binary type
// before this can run.
bool FtpsClient::SetMode(const std::string& mode) {
  Session* s = Need(W("SetMode"));
  if (!s) return false;
  return Done(W("SetMode"), "TYPE " + mode, s->Command("TYPE " + mode, 200));
}

// A failed listing and an empty folder both give an empty result; only the log tells them apart.
std::vector<jsapi::DirListItem> FtpsClient::ListDir(const std::string& path, int64_t listing_type) {
  std::vector<jsapi::DirListItem> out;
  Session* s = Need(W("ListDir"));
  if (!s) return out;
  auto entries = s->List(path);
  if (!entries) {
    logger_->Error(W("ListDir"), "List " + path + ": " + entries.error().message());
    return out;
  }
  for (const ListEntry& e : *entries)
    if (PassesTypeFilter(listing_type, IsDir(e))) out.push_back(Item(e.name, e));
  return out;
}

std::vector<jsapi::DirListItem> FtpsClient::ListFiles(const std::string& path, const std::string& mask) {
  std::vector<jsapi::DirListItem> out;
  Session* s = Need(W("ListFiles"));
  if (!s) return out;
  auto entries = s->List(path);
  if (!entries) {
    logger_->Error(W("ListFiles"), "List " + path + ": " + entries.error().message());
    return out;
  }
  // Only plain files are reported, and an empty mask matches nothing rather than everything.
  for (const ListEntry& e : *entries)
    if (e.kind == EntryKind::kFile && !mask.empty() && MatchesMask(mask, e.name))
      out.push_back(Item(e.name, e));
  return out;
}

bool FtpsClient::WalkFTP(const std::string& root, const Visitor& visit) {
  auto entries = session_->List(root);
  // A folder that cannot be listed is passed over as if empty, so one unreadable folder does not
  // end the walk. A result of false therefore means that the visitor asked to stop.
  if (!entries) return true;
  for (const ListEntry& e : *entries) {
    // The visitor gets the full path: walking "/a" with a folder "b" holding "c.txt" visits "/a/b"
    // and then "/a/b/c.txt".
    const std::string full = Join(root, e.name);
    if (!visit(full, e)) return false;
    if (IsDir(e) && !WalkFTP(full, visit)) return false;
  }
  return true;
}

std::vector<jsapi::DirListItem> FtpsClient::ListDirR(const std::string& path, int64_t listing_type) {
  std::vector<jsapi::DirListItem> out;
  if (!Need(W("ListDirR"))) return out;
  // The filter decides what is reported, not where the walk goes: a folder left out of the result
  // is still descended into.
  WalkFTP(path, [&](const std::string& full, const ListEntry& e) {
    if (PassesTypeFilter(listing_type, IsDir(e))) out.push_back(Item(RelName(path, full), e));
    return true;
  });
  return out;
}

std::vector<jsapi::DirListItem> FtpsClient::ListFilesR(const std::string& path, const std::string& mask) {
  std::vector<jsapi::DirListItem> out;
  if (!Need(W("ListFilesR"))) return out;
  WalkFTP(path, [&](const std::string& full, const ListEntry& e) {
    // The mask is tested against the bare name, not the relative path, so it applies alike at
    // every depth.
    if (e.kind == EntryKind::kFile && !mask.empty() && MatchesMask(mask, e.name))
      out.push_back(Item(RelName(path, full), e));
    return true;
  });
  return out;
}

// Finds an entry by listing its parent folder and comparing names exactly, so each call costs a
// whole listing. Nothing is returned both when the name is absent and when the listing fails, and
// callers treat the two alike.
std::optional<ListEntry> FtpsClient::StatEntry(const std::string& path) {
  const std::string parent = StatParent(path);
  const std::string name = BaseName(path);
  auto entries = session_->List(parent);
  if (!entries) {
    logger_->Trace(W("Stat"), "list " + parent + ": " + entries.error().message());
    return std::nullopt;
  }
  for (const ListEntry& e : *entries)
    if (e.name == name) return e;
  return std::nullopt;
}

std::optional<jsapi::DirListItem> FtpsClient::Stat(const std::string& path) {
  if (!Need(W("Stat"))) return std::nullopt;
  auto e = StatEntry(path);
  if (!e) return std::nullopt;
  return Item(e->name, *e);
}

bool FtpsClient::MakeDir(const std::string& path) {
  Session* s = Need(W("MakeDir"));
  if (!s) return false;
  // MKD answers 257 on success, so a server that refuses because the folder exists makes this
  // return false.
  return Done(W("MakeDir"), "MakeDir " + path, s->Command("MKD " + path, 257));
}

bool FtpsClient::DelDir(const std::string& path) {
  Session* s = Need(W("DelDir"));
  if (!s) return false;
  return Done(W("DelDir"), "RemoveDir " + path, s->Command("RMD " + path, 250));
}

bool FtpsClient::Rename(const std::string& from, const std::string& to) {
  Session* s = Need(W("Rename"));
  if (!s) return false;
  return Done(W("Rename"), "rename " + from + " -> " + to, s->Rename(from, to));
}

// FTP renames files and folders with the same command pair, so no separate path is needed.
bool FtpsClient::RenDir(const std::string& from, const std::string& to) {
  return Rename(from, to);
}

bool FtpsClient::Delete(const std::string& path) {
  Session* s = Need(W("Delete"));
  if (!s) return false;
  return Done(W("Delete"), "delete " + path, s->Command("DELE " + path, 250));
}

// The tree is collected in full before the first deletion, so the walk does not list folders that
// are changing under it. Files go first, then folders from the deepest up, since servers commonly
// refuse RMD on a folder that still has content.
bool FtpsClient::DelTree(const std::string& path) {
  Session* s = Need(W("DelTree"));
  if (!s) return false;
  std::vector<std::string> folders, others;
  WalkFTP(path, [&](const std::string& full, const ListEntry& e) {
    (IsDir(e) ? folders : others).push_back(full);
    return true;
  });
  // The walk reports what lies below path but not path itself, so it is added here.
  folders.push_back(path);
  bool ok = true;
  // A failure is remembered but does not stop the loop, so as much as possible is removed.
  for (const std::string& f : others) {
    if (!Done(W("DelTree"), "Delete " + f, s->Command("DELE " + f, 250))) ok = false;
  }
  // A path sorts after its own prefix, so descending order puts children before parents: "/t",
  // "/t/a", "/t/a/b" are removed as "/t/a/b", "/t/a", "/t".
  std::sort(folders.begin(), folders.end(), std::greater<>());
  for (const std::string& f : folders) {
    if (!Done(W("DelTree"), "RemoveDir " + f, s->Command("RMD " + f, 250))) ok = false;
  }
  return ok;
}

bool FtpsClient::internalDownload(const std::string& pattern, const std::string& local_dir, bool recursive,
                                  int64_t cut, bool with_path) {
  const std::string where = W("Download");
  Session* s = Need(where);
  if (!s) return false;
  const std::string parent = DirOf(pattern);
  const std::string name_pattern = BaseName(pattern);
  auto entries = s->List(parent);
  if (!entries) {
    logger_->Error(where, "List " + parent + ": " + entries.error().message());
    return false;
  }
  const bool stop = Options->StopOnTransferError;
  // The root already ends in a slash, and "//" would match no path. With parent "/data", the
  // prefix "/data/" turns "/data/a/x.csv" into "a/x.csv".
  const std::string prefix = parent == "/" ? "/" : parent + "/";
  auto rel_of = [&](const std::string& full) {
    return full.starts_with(prefix) ? full.substr(prefix.size()) : full;
  };
  bool result = true;
  for (const ListEntry& e : *entries) {
    const std::string full = Join(parent, e.name);
    // The mask is not applied to the folder's own name, so "*.csv" also finds matching files in
    // folders called otherwise. Without recursive, a folder falls through to the next test and is
    // skipped there because it is no file.
    if (IsDir(e) && recursive) {
      // The visitor returns false only after a failed file with stop set, so an unfinished walk
      // ends the whole download. Without stop, failures show up in result alone.
      const bool finished = WalkFTP(full, [&](const std::string& path, const ListEntry& v) {
        if (v.kind != EntryKind::kFile || !MatchesMask(name_pattern, BaseName(path))) return true;
        const std::string local = BuildTargetPath(rel_of(path), local_dir, cut, with_path);
        if (DownloadInside(path, local, local_dir, v.time)) return true;
        result = false;
        return !stop;
      });
      if (!finished) return false;
    } else if (e.kind == EntryKind::kFile && MatchesMask(name_pattern, e.name)) {
      // Without with_path, a file found directly in the parent lands in local_dir under its own
      // name and cut plays no part.
      const std::string local =
          with_path ? BuildTargetPath(rel_of(full), local_dir, cut, true) : JoinSlash(local_dir, e.name);
      if (!DownloadInside(full, local, local_dir, e.time)) {
        result = false;
        if (stop) return false;
      }
    }
  }
  return result;
}

bool FtpsClient::DownloadInside(const std::string& remote, const std::string& local,
                                const std::string& local_dir, TimePoint time) {
  // Entry names come from the server, so one holding ".." could lead the target out of local_dir.
  // The check must come before doActualDownload, which creates the local folders.
  if (!InsideFolder(local_dir, local)) {
    logger_->Error(W("Download"),
                   "refusing " + remote + ": local path " + local + " is outside " + local_dir);
    return false;
  }
  return doActualDownload(remote, local, time);
}

bool FtpsClient::shouldOverwriteLocal(const std::string& local, const std::string& remote) {
  auto mine = StatLocal(local);
  // With no local file there is nothing to protect, and the remote listing is spared.
  if (!mine) return true;
  const int64_t policy = Options->DownloadPolicy;
  if (policy == NeverOverwrite) return false;
  if (policy == OverwriteIfDiffSize || policy == OverwriteIfNewer) {
    auto theirs = StatEntry(remote);
    if (!theirs) return true;
    // OverwriteIfNewer needs a strictly later remote time, so equal times skip the download.
    return policy == OverwriteIfDiffSize ? theirs->size != mine->size : theirs->time > mine->mod_time;
  }
  return true;
}

bool FtpsClient::doActualDownload(const std::string& remote, const std::string& local, TimePoint time) {
  const std::string where = W("doActualDownload");
  if (auto st = MkdirAllLocal(DirOf(local)); !st) {
    logger_->Error(where, "MkdirAll: " + st.error().message());
    return false;
  }
  if (!shouldOverwriteLocal(local, remote)) {
    logger_->Debug(where, "skip (overwrite policy): " + local);
    return true;
  }
  // Runs after the policy check, so a skipped file gets no new version, and before the retrieval,
  // so a failed backup stops the download early.
  if (!BackUpLocalVersion(local, *Options, *logger_, where)) return false;
  auto in = session_->Retrieve(remote);
  if (!in) {
    logger_->Error(where, "Retr " + remote + ": " + in.error().message());
    return false;
  }
  // Close reads the server's final reply, which tells a complete transfer from one that broke off,
  // so SaveDownload gets it as a callback. The stream must be closed by the time DELE below uses
  // the control connection.
  if (!SaveDownload(
          **in, [&] { return (*in)->Close(); }, remote, local, *Options, *logger_, where))
    return false;
  // Giving the local file the server's time lets a later OverwriteIfNewer run see equal times and
  // skip it. A failure here is ignored.
  if (Options->AdjustTimeOnDownload) (void)SetLocalTimes(local, time, time);
  // Reached only once the file is saved. A failed delete is logged, but the download still counts
  // as successful.
  if (Options->DeleteSourceAfterDownload) {
    if (auto st = session_->Command("DELE " + remote, 250); !st)
      logger_->Error(where, "delete remote source " + remote + ": " + st.error().message());
  }
  logger_->Debug(where, "downloaded " + remote + " -> " + local);
  return true;
}

bool FtpsClient::internalUpload(const std::string& pattern, const std::string& remote_dir, bool recursive,
                                int64_t cut, bool with_path) {
  const std::string where = W("Upload");
  if (!Need(where)) return false;
  // UploadMatches deals with the local side and calls back into doActualUpload, which does the
  // work on the session for one file.
  return UploadMatches(pattern, recursive, with_path, Options->StopOnTransferError,
                       PathNaming(remote_dir, cut), *logger_, where,
                       [this](const std::string& local, const std::string& remote, const LocalInfo& info) {
                         return doActualUpload(local, remote, info);
                       });
}

bool FtpsClient::shouldOverwrite(const std::string& remote, const LocalInfo& local) {
  const int64_t policy = Options->UploadPolicy;
  // Every other policy answers yes whether or not the file exists: no listing needed.
  if (policy != NeverOverwrite && policy != OverwriteIfDiffSize && policy != OverwriteIfNewer) return true;
  auto theirs = StatEntry(remote);
  // The target was not found, so nothing would be overwritten; this holds for NeverOverwrite too,
  // which is why its test comes after.
  if (!theirs) return true;
  if (policy == NeverOverwrite) return false;
  if (policy == OverwriteIfDiffSize) return theirs->size != local.size;
  return local.mod_time > theirs->time;
}

bool FtpsClient::doActualUpload(const std::string& local, const std::string& remote, const LocalInfo& info) {
  const std::string where = W("doActualUpload");
  if (!shouldOverwrite(remote, info)) {
    logger_->Debug(where, "skip (overwrite policy): " + remote);
    return true;
  }
  // The backup renames the current remote file away, so the target name stays vacant from here
  // until the final rename.
  if (Options->VersionedUpload) {
    // Replacing a file whose backup failed would lose that version.
    if (auto st = versionedBackup(remote); !st) {
      logger_->Error(where, "version backup " + remote + ": " + st.error().message());
      return false;
    }
  }
  auto in = LocalFile::Open(local, O_RDONLY, 0);
  if (!in) {
    logger_->Error(where, "open local " + local + ": " + in.error().message());
    return false;
  }
  // Without UploadWithTempName the file is still stored under a hidden name beside the target
  // and renamed into place, so a store cut off midway never leaves a partial target.
  const bool named_temp = Options->UploadWithTempName;
  // For "a.txt", UploadWithTempName stores "a.txt.tempfile".
  const std::string stored = named_temp ? remote + ".tempfile" : HiddenTempName(remote);
  // Log lines show the target's name when the temporary one is hidden, since the script never
  // asked for that name.
  const std::string shown = named_temp ? stored : remote;
  base::Status sent = base::Ok();
  bool encrypt_failed = false;
  if (Options->EncryptionOn()) {
    // Encrypted straight onto the data connection, so a file of any size passes through the
    // cipher's bounded buffers and never sits whole in memory.
    sent = session_->StoreFrom(stored, [&](DataWriter& out) {
      base::Status st = otfe::Encrypt(Options->OTFEAlgorithm, Options->OTFEKey, **in, out);
      // Encrypt also fails when its writes to the connection fail. Asking Failed separates that
      // case from a local read or cipher error, so the log below names the side that broke.
      encrypt_failed = !st && !out.Failed();
      return st;
    });
  } else {
    sent = session_->Store(stored, **in);
  }
  (void)(*in)->Close();
  if (!sent) {
    if (encrypt_failed)
      logger_->Error(where, "OTFE encrypt " + local + ": " + sent.error().message());
    else
      logger_->Error(where, "Stor " + shown + ": " + sent.error().message());
    // Over a dropped connection this fails too and the partial file stays under its hidden name.
    (void)session_->Command("DELE " + stored, 250);
    return false;
  }
  // Some servers refuse a plain rename onto an existing file.
  base::Status renamed = RenameOver(
      stored, remote, [this](const std::string& a, const std::string& b) { return session_->Rename(a, b); },
      [this](const std::string& p) {
        // A folder of that name answers no, so it is not taken for a file that may be replaced.
        auto e = StatEntry(p);
        return e && !IsDir(*e);
      },
      [this](const std::string& p) { return session_->Command("DELE " + p, 250); });
  if (!renamed) {
    logger_->Error(where, "rename temp " + shown + ": " + renamed.error().message());
    (void)session_->Command("DELE " + stored, 250);
    return false;
  }
  // The local source is removed only after the rename has put the upload in place; failing to
  // remove it does not turn the upload into a failure.
  if (Options->DeleteSourceAfterUpload) {
    if (auto st = RemoveLocal(local); !st)
      logger_->Error(where, "delete local source " + local + ": " + st.error().message());
  }
  logger_->Debug(where, "uploaded " + local + " -> " + remote);
  return true;
}

base::Status FtpsClient::versionedBackup(const std::string& remote) {
  const std::string folder = Join(DirOf(remote), std::string(kVersionFolder));
  const std::string name = BaseName(remote);
  (void)session_->Command("MKD " + folder, 257);  // refused when it exists; other failures show below
  auto existing = session_->List(folder);
  // If the listing failed, every candidate counts as free and the rename below is left to succeed
  // or fail.
  auto exists = [&](const std::string& candidate) {
    return existing && std::any_of(existing->begin(), existing->end(),
                                   [&](const ListEntry& e) { return e.name == candidate; });
  };
  const std::string target = FreeVersionName(name, std::chrono::system_clock::now(), exists);
  // A rename moves the old version on the server without sending its bytes through the client.
  if (auto moved = session_->Rename(remote, Join(folder, target)); !moved) {
    // The rename also fails for a new file, which has nothing to back up.
    auto still = StatEntry(remote);
    // If the file is still there, the backup really failed and the upload must not go on. If it is
    // absent, or the path is a folder, there was nothing to back up and the result is Ok.
    if (still && !IsDir(*still)) return moved;
  }
  // Pruning follows the move so that the version just added is counted.
  pruneRemoteVersions(folder, name);
  return base::Ok();
}

void FtpsClient::pruneRemoteVersions(const std::string& folder, const std::string& name) {
  // Listed afresh because the listing taken in versionedBackup predates the move.
  auto entries = session_->List(folder);
  if (!entries) return;
  std::vector<VersionEntry> files;
  for (const ListEntry& e : *entries)
    if (e.kind == EntryKind::kFile) files.push_back({e.name, e.time});
  // The folder is shared by versions of other files beside the target, so name goes along with the
  // list. Deleting is best effort: a refused DELE leaves that version in place and the loop goes
  // on.
  for (const std::string& old : VersionsToPrune(std::move(files), name, Options->VersionsToKeepRemote))
    (void)session_->Command("DELE " + Join(folder, old), 250);
}

}  // namespace skrivo::clients::ftps
