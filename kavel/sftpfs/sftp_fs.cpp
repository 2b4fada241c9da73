// The SFTP file system's resolution, reconnection and operations.
#include "kavel/sftpfs/sftp_fs.h"

#include <libssh/sftp.h>

#include <thread>

#include "base/duration_text.h"
#include "kavel/kavel/vpath.h"
#include "kavel/sftpfs/sftp_file.h"

namespace kavel::sftpfs {
namespace {

constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kWarn = scribbet::SeverityWarn;
constexpr auto kError = scribbet::SeverityError;
constexpr std::string_view kSvc = "vfs-sftp";

}  // namespace

SftpFS::SftpFS(Settings s, sftpconn::DialSettings dial, std::unique_ptr<sftpconn::PrivateKey> key,
               std::shared_ptr<sftpconn::Connection> conn)
    : s_(std::move(s)), dial_(std::move(dial)), key_(std::move(key)), cli_(std::move(conn)) {
  // dial_ only borrows the key, and Reconnect dials with it again, so key_ has to live as long as
  // dial_ is used. With password login it stays null.
  dial_.key = key_ ? key_->get() : nullptr;
  SetLogCB(s_.log_cb);
}

SftpFS::~SftpFS() = default;

void SftpFS::L(scribbet::Severity sev, std::string_view op, std::string_view step, const base::Error& err,
               std::initializer_list<LogKV> kvs, Time start, int64_t br, int64_t bw) {
  Log(sev, kSvc, op, step, err, start, br, bw, kvs);
}

// The lock covers only the copy of the pointer. Claim runs outside it because it may wait for a
// stream's answers, and the copy keeps this connection alive if Reconnect replaces cli_ meanwhile.
std::shared_ptr<sftpconn::Connection> SftpFS::Cli() {
  std::shared_ptr<sftpconn::Connection> c;
  {
    std::lock_guard lock(cli_mu_);
    c = cli_;
  }
  c->Claim(nullptr);
  return c;
}

// ---- paths ----

base::Result<std::string> SftpFS::AbsPathInVFS(std::string_view path) { return NormaliseVirtualPath(path); }
base::Result<std::string> SftpFS::RelPath(std::string_view path) { return NormaliseVirtualPath(path); }

std::string SftpFS::RemotePath(std::string_view path) const {
  // Normalised before the base path goes in front, so that ".." steps are not resolved against the
  // base path.
  std::string v = NormaliseVirtualPath(path);
  if (!s_.path.empty()) v = SlashJoin(s_.path, v);
  if (v.empty() || v[0] != '/') v = "/" + v;
  return v;
}

base::Result<std::string> SftpFS::AbsPathInTargetFS(std::string_view path) {
  return "sftp://" + s_.user + "@" + s_.host + RemotePath(path);
}
base::Result<std::string> SftpFS::AbsPath(std::string_view path) { return AbsPathInTargetFS(path); }

// ---- connection ----

base::Result<FileInfo> SftpFS::RemoteStat(const std::string& remote, bool follow) {
  auto c = Cli();
  sftp_attributes a = follow ? sftp_stat(c->sftp(), remote.c_str()) : sftp_lstat(c->sftp(), remote.c_str());
  // The error is asked of the same connection that sent the request; cli_ may already be another
  // one.
  if (a == nullptr) return base::Fail(c->LastError());
  FileInfo info = InfoFromAttributes(a, SlashBase(remote));
  sftp_attributes_free(a);
  return info;
}

// Replaces cli_ with a freshly dialled connection. reconn_mu_ lets one redial run at a time and is
// taken before cli_mu_, the order Detach uses too; the reverse order in either could deadlock.
base::Status SftpFS::Reconnect() {
  std::lock_guard lock(reconn_mu_);
  if (detached_) return base::Fail(ErrDetached);
  {
    std::lock_guard cl(cli_mu_);
    // Files still open share ownership of the old connection, so it is shut down rather than
    // freed, and their requests fail with a connection loss.
    cli_->Shutdown();
  }
  // Dialled without cli_mu_, so Cli does not block for the whole handshake; until the swap it
  // hands out the connection that was shut down.
  auto conn = sftpconn::Connection::Dial(dial_);
  base::Error err = conn ? base::Error() : conn.error();
  if (conn) {
    if (auto started = (*conn)->StartSftp(); !started) err = started.error();
  }
  // On failure cli_ stays the connection that was shut down, so a later request reports a loss
  // again and can start another redial.
  if (!err.ok()) {
    L(kError, "reconnect", "sftpDial", err, {});
    return base::Fail(err);
  }
  {
    std::lock_guard cl(cli_mu_);
    cli_ = std::shared_ptr<sftpconn::Connection>(std::move(*conn));
  }
  L(kDebug, "reconnect", "success", {}, {});
  return base::Ok();
}

SftpFS::Resolved SftpFS::ResolvePath(std::string_view path, const PermList& codes) {
  Resolved r;
  const std::string v = NormaliseVirtualPath(path);
  if (!codes.empty()) {
    // Checked before anything is sent, so a refused path causes no traffic and leaves r.remote
    // empty.
    if (auto ok = s_.perms->CheckPerms(v, codes); !ok) {
      L(kError, "resolvePath", "CheckPerms", ok.error(), {LKV("name", path)});
      r.err = ok.error();
      return r;
    }
  }
  r.remote = RemotePath(v);
  for (int i = 0;;) {
    auto info = RemoteStat(r.remote, true);
    if (info) {
      L(kDebug, "resolvePath", "resolved", {}, {LKV("name", path), LKV("result", r.remote)});
      r.info = *info;
      return r;
    }
    if (i > s_.max_retries) {
      L(kError, "resolvePath", "Stat", ErrMaxRetries, {LKV("name", path)});
      r.err = ErrMaxRetries;
      return r;
    }
    // Only a connection loss is worth another round. A missing file is an ordinary answer, so it
    // is not logged as an error, and r.remote is already filled in beside the error.
    if (!sftpconn::IsConnLost(info.error())) {
      if (!IsNotExist(info.error())) L(kError, "resolvePath", "os.IsNotExist", info.error(), {LKV("name", path)});
      r.err = info.error();
      return r;
    }
    // The wait grows with the rounds: with an interval of 1 s the first redial goes out at once,
    // the second after 1 s and the third after 2 s.
    const auto wait = i * s_.retry_interval;
    if (wait.count() > 0) {
      L(kWarn, "resolvePath", "retryCycle", info.error(), {LKV("name", path), LKV("backoffDelay", base::DurationText(wait))});
      std::this_thread::sleep_for(wait);
    }
    ++i;
    L(kWarn, "resolvePath", "retryCycle", info.error(), {LKV("name", path), LKV("attempts", i)});
    // A redial that fails ends the resolution; the loop goes on only when dialling worked, and
    // then repeats the Stat on the new connection.
    if (auto re = Reconnect(); !re) {
      if (!re.error().Is(ErrDetached)) L(kError, "resolvePath", "reconnect", re.error(), {LKV("name", path)});
      r.err = re.error();
      return r;
    }
  }
}

base::Status SftpFS::Detach() {
  // Set before waiting for the lock, so a Reconnect that starts later gives up. One already
  // dialling finishes first and stores its connection, which is then the one shut down here.
  detached_ = true;
  std::lock_guard lock(reconn_mu_);
  std::lock_guard cl(cli_mu_);
  cli_->Shutdown();
  return base::Ok();
}

base::Status SftpFS::Probe(ContextRef ctx) {
  // The Stat runs on the caller's thread: libssh's request timeout bounds it, and a context
  // that ended meanwhile decides the answer.
  const std::string remote = RemotePath("/");
  auto fail_ctx = [&] {
    L(kError, "Probe", "Stat", ctx->Err(), {LKV("remotePath", remote)});
    return base::Fail(ctx->Err());
  };
  if (ctx->Done()) return fail_ctx();
  auto info = RemoteStat(remote, true);
  base::Error err = info ? base::Error() : info.error();
  // Once detached, the loss itself is the answer and no redial is tried.
  if (!err.ok() && sftpconn::IsConnLost(err) && !detached_) {
    L(kWarn, "Probe", "reconnect", err, {LKV("remotePath", remote)});
    if (auto re = Reconnect(); !re) {
      err = re.error();
    } else {
      info = RemoteStat(remote, true);
      err = info ? base::Error() : info.error();
    }
  }
  // Asked again after the requests, because a context that ended while they ran overrides even a
  // good answer.
  if (ctx->Done()) return fail_ctx();
  // info holds a value whenever err is ok, so the order of the two tests matters.
  if (err.ok() && !info->IsDir()) err = ErrNotADirectory;
  L(err.ok() ? kDebug : kError, "Probe", "Stat", err, {LKV("remotePath", remote)});
  if (!err.ok()) return base::Fail(err);
  return base::Ok();
}

}  // namespace kavel::sftpfs
