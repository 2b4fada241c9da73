// Construction, path resolution and path mapping of the local file system.
#include "kavel/localfs/local_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "kavel/kavel/vpath.h"
#include "kavel/localfs/endpoint_breaker.h"
#include "kavel/localfs/os_util.h"
#include "nakku/json.h"
#include "nakku/path.h"

namespace kavel::localfs {

namespace {

// Builds a file system over one directory and turns virtual paths into operating-system paths
// below it. Init has to succeed first: it fills in the root, its link-free form, the checker and
// the breaker, which ResolvePath, Probe and CheckContainerPerms then use without testing them.
// ResolvePath is the one gate from a virtual path to the disk, and it reports through the err
// field of its result instead of a failed Result. AbsPathInVFS stays purely lexical, while
// AbsPathInTargetFS goes through ResolvePath.
constexpr auto kTrace = scribbet::SeverityTrace;
constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kInfo = scribbet::SeverityInfo;
constexpr auto kError = scribbet::SeverityError;

// "/srv/a.txt" gives "a.txt". "/" is returned whole, because the text after its only slash is
// empty.
std::string BaseName(const std::string& path) {
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/srv/data" gives "/srv". "/data" has its slash at index 0, where substr would give an empty
// string, so "/" is returned instead.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

LocalFsPayload ValidLocalFsPayloadFromString(std::string_view text) {
  LocalFsPayload p;
  auto decoded = nakku::DecodeJSON(text);
  if (!decoded || !decoded->is_object()) return p;
  auto it = decoded->find("encryption_pass");
  if (it != decoded->end() && it->is_string()) p.EncryptionPass = it->get<std::string>();
  return p;
}

void LocalFS::L(scribbet::Severity sev, std::string_view op, std::string_view step, const base::Error& err,
                std::initializer_list<LogKV> kvs, Time start, int64_t bytes_read, int64_t bytes_written) {
  Log(sev, name_, op, step, err, start, bytes_read, bytes_written, kvs);
}

base::Status LocalFS::Init(std::span<const Option> options, EndpointBreaker* breaker) {
  constexpr std::string_view op = "NewLocalFS";
  Options opts;
  // Set before the options are applied, so that a name among them replaces it.
  opts.name = "vfs-localfs";
  ApplyOptions(opts, options);
  name_ = opts.name;
  // Installed ahead of the checks below, so that their failures reach the caller's callback.
  if (opts.log_cb) SetLogCB(opts.log_cb);
  breaker_ = breaker != nullptr ? breaker : &DefaultBreaker();

  std::string root = opts.root;
  // With the working directory "/srv", the root "data" becomes "/srv/data" and an empty root
  // becomes "/srv". Later changes of the working directory then have no effect on this object.
  if (root.empty() || root[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      auto err = base::Error::FromErrno(errno, "getwd");
      L(kError, op, "os.Getwd", err);
      return base::Fail(err);
    }
    root = root.empty() ? std::string(cwd) : std::string(cwd) + "/" + root;
  }
  root_ = nakku::CleanLocalPath(root);

  breaker_key_ = breaker_->KeyFor(root_);
  if (auto verdict = breaker_->Allows(breaker_key_); !verdict.allowed) {
    base::Error err = verdict.err;
    // Callers can test for ErrEndpointUnavailable whatever the breaker answered: another error is
    // wrapped with it as the cause, and its own text is kept in the message.
    if (!err.Is(ErrEndpointUnavailable)) {
      err = base::Error::WithCause(fmt::format("{}: {}", ErrEndpointUnavailable.message(), err.message()),
                                   ErrEndpointUnavailable);
    }
    L(kError, op, "endpointBreaker", err, {LKV("root", root_)});
    return base::Fail(err);
  }
  if (auto probed = breaker_->ProbeEndpoint(root_); !probed) {
    breaker_->Report(breaker_key_, probed.error());
    L(kError, op, "probeEndpoint", probed.error(), {LKV("root", root_)});
    return base::Fail(probed.error());
  }
  struct stat st {};
  base::Error stat_err;
  if (::stat(root_.c_str(), &st) != 0) stat_err = base::Error::FromErrno(errno, "stat", root_);
  // Reported on success too, with an error that is ok, so the breaker learns of both outcomes.
  breaker_->Report(breaker_key_, stat_err);
  if (!stat_err.ok()) {
    L(kError, op, "os.Stat", stat_err);
    return base::Fail(stat_err);
  }
  if (!S_ISDIR(st.st_mode)) {
    L(kError, op, "info.IsDir", ErrNotExist);
    return base::Fail(ErrNotExist);
  }
  // Containment compares resolved paths, so the root must be resolved as well. If "/data" links to
  // "/mnt/d", a file in it resolves to "/mnt/d/a", which lies inside "/mnt/d" but not inside
  // "/data".
  auto real = RealPathAllowMissing(root_);
  real_root_ = real ? *real : root_;

  perms_ = opts.perms ? opts.perms : NewPermChecker({{"/", {PermListDir}}});
  L(kInfo, op, "created", {}, {LKV("root", root_), LKV("virtualMountpoint", "")});
  return base::Ok();
}

base::Result<std::shared_ptr<LocalFS>> NewLocalFS(std::span<const Option> options) {
  auto fs = std::make_shared<LocalFS>();
  RETURN_IF_ERROR(fs->Init(options));
  return fs;
}

base::Result<VirtualFSPtr> New(std::span<const Option> options) {
  ASSIGN_OR_RETURN(auto fs, NewLocalFS(options));
  return VirtualFSPtr(std::move(fs));
}

Resolved LocalFS::ResolvePath(std::string_view vpath, bool no_follow, const PermList& codes, bool acts_on_entry) {
  constexpr std::string_view op = "resolvePath";
  Resolved out;
  // Stays "/" when the cleaned path is empty or ".", so both mean the root.
  std::string clean = "/";
  if (auto cleaned = nakku::BetterPathCleaner(vpath); !cleaned) {
    L(kError, op, "BetterFilepathCleaner.1", cleaned.error(), {LKV("path", "")});
    out.err = cleaned.error();
    return out;
  } else if (!cleaned->empty() && *cleaned != ".") {
    clean.assign(cleaned->data(), cleaned->size());
  }
  out.root = clean == "/";
  L(kTrace, op, "cleaned", {}, {LKV("name", vpath), LKV("result", clean)});

  // Tested before the disk is touched, so a refusal is the same whether or not the entry exists.
  if (!codes.empty()) {
    if (auto ok = perms_->CheckPerms(clean, codes); !ok) {
      L(kError, op, "CheckPerms", ok.error(), {LKV("path", clean), LKV("requiredPerms", codes)});
      out.err = ok.error();
      return out;
    }
  }
  // Drops the leading slash: with the root "/srv/data", "/a/b" becomes "a/b" and then
  // "/srv/data/a/b".
  const std::string_view rel = std::string_view(clean).substr(1);
  const std::string os_path = nakku::CleanLocalPath(rel.empty() ? root_ : root_ + "/" + std::string(rel));

  bool inside = nakku::IsLocalPathInsideRoot(root_, os_path);
  // The root itself is left out. If "/data" links to "/mnt/d", the parent-only form below would
  // yield "/data", which is not inside "/mnt/d", and the root would be refused.
  if (inside && os_path != root_) {
    // Through links inside the root the path must not lead outside it either. When the last
    // element is not followed, only its directory counts.
    const bool parent_only = no_follow || acts_on_entry;
    const std::string probe = parent_only ? ParentOf(os_path) : os_path;
    if (auto real = RealPathAllowMissing(probe)) {
      // Suppose "/srv/data/d" links to "/etc". A removal resolves only "/srv/data" and appends
      // "d", which is inside; an open that follows the link resolves to "/etc" and is refused.
      const std::string full = parent_only ? nakku::CleanLocalPath(*real + "/" + BaseName(os_path)) : *real;
      inside = nakku::IsLocalPathInsideRoot(real_root_, full);
    }
  }
  if (!inside) {
    L(kError, op, "IsPathInsideRoot", ErrOutsideRoot, {LKV("path", os_path), LKV("root", root_)});
    out.err = ErrOutsideRoot;
    return out;
  }
  // Set only once the permission and containment tests have passed. Creating callers go on after a
  // does-not-exist error only if this is filled, so do not assign it earlier.
  out.os_path = os_path;

  struct stat st {};
  const int rc = no_follow ? ::lstat(os_path.c_str(), &st) : ::stat(os_path.c_str(), &st);
  if (rc != 0) {
    out.err = base::Error::FromErrno(errno, no_follow ? "lstat" : "stat", os_path);
    // A missing entry is not logged as an error here, since it is normal for a caller about to
    // create it; the others log it themselves.
    if (!IsNotExist(out.err)) L(kError, op, no_follow ? "os.Lstat" : "os.Stat", out.err, {LKV("path", os_path)});
    return out;
  }
  // Named "/" so that the name of the real directory, such as "data", does not show up as the name
  // of the virtual root.
  if (out.root && S_ISDIR(st.st_mode)) {
    out.info = NewFileInfo("/", true, st.st_size, MTimeOf(st));
    L(kDebug, op, "root.isDir", {}, {LKV("path", os_path)});
    return out;
  }
  out.info = FileInfoFromStat(BaseName(os_path), st);
  L(kDebug, op, "resolved", {}, {LKV("path", os_path)});
  return out;
}

base::Status LocalFS::CheckContainerPerms(std::string_view vpath, const PermList& codes) {
  return perms_->CheckPermsForContainer(vpath, codes);
}

base::Result<std::string> LocalFS::AbsPathInVFS(std::string_view path) {
  std::string p(path);
  if (p.empty() || p[0] != '/') p = "/" + p;
  std::string result = CleanSlashPath(p);
  L(kDebug, "AbsPathInVFS", "cleaned", {}, {LKV("path", path), LKV("result", result)});
  return result;
}

// Asks for no permission codes, but the final stat still applies: a path that does not exist, or a
// link to a missing target, fails.
base::Result<std::string> LocalFS::AbsPathInTargetFS(std::string_view path) {
  Resolved r = ResolvePath(path, false, {});
  if (!r.ok()) {
    L(kError, "AbsPathInTargetFS", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  L(kDebug, "AbsPathInTargetFS", "resolved", {}, {LKV("name", path), LKV("result", r.os_path)});
  return r.os_path;
}

base::Result<std::string> LocalFS::AbsPath(std::string_view path) { return AbsPathInTargetFS(path); }

base::Status LocalFS::Probe(ContextRef) {
  struct stat st {};
  base::Error err;
  if (::stat(root_.c_str(), &st) != 0) err = base::Error::FromErrno(errno, "stat", root_);
  breaker_->Report(breaker_key_, err);
  // Tested after the report: the breaker is told only how the stat went, not that the root is the
  // wrong kind of entry.
  if (err.ok() && !S_ISDIR(st.st_mode)) err = ErrNotADirectory;
  L(!err.ok() ? kError : kDebug, "Probe", "os.Stat", err, {LKV("root", root_)});
  if (!err.ok()) return base::Fail(err);
  return base::Ok();
}

}  // namespace kavel::localfs
