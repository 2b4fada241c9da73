#include "base/testing/vsftpd_server.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <tuple>
#include <utility>

#include "base/testing/certs.h"
#include "base/testing/processes.h"

namespace base::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kVsftpd = "/usr/sbin/vsftpd";

Result<std::pair<uid_t, gid_t>> FtpUserIds() {
  passwd* pw = ::getpwnam("ftp");
  if (pw == nullptr) return Fail(Error("no user ftp for anonymous FTP (made by the vsftpd package)"));
  return std::pair<uid_t, gid_t>(pw->pw_uid, pw->pw_gid);
}

// Ports a passive range may take: a block of kPassivePorts outside the ephemeral range, at
// random so that servers started at the same time mostly take different blocks (they may
// overlap: each binds a port only for one transfer, and vsftpd tries another when it is taken).
constexpr int kPassivePorts = 1000;
constexpr int kLowestPassivePort = 10000;

std::pair<int, int> PassiveRange() {
  int lo = 32768, hi = 60999;  // Linux's default, when the file cannot be read
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  std::random_device rd;
  auto block = [&](int first, int last) {
    std::uniform_int_distribution<int> start(first, last - kPassivePorts + 1);
    const int min = start(rd);
    return std::pair<int, int>(min, min + kPassivePorts - 1);
  };
  if (lo - 1 - kLowestPassivePort + 1 >= kPassivePorts) return block(kLowestPassivePort, lo - 1);
  if (65535 - hi >= kPassivePorts) return block(hi + 1, 65535);
  // No room outside it: anywhere above the privileged ports.
  return block(1024, 65535);
}

}  // namespace

Result<std::unique_ptr<VsftpdServer>> VsftpdServer::Start(Tls tls, int64_t max_rate) {
  if (::access(kVsftpd, X_OK) != 0) return Fail(Error("vsftpd is not installed (Debian package vsftpd)"));
  // Only root lets vsftpd shut anonymous sessions into their folder (chroot); without it they
  // would reach the whole machine.
  if (::geteuid() != 0) return Fail(Error("the vsftpd test server needs root (for its chroot)"));
  std::unique_ptr<VsftpdServer> s(new VsftpdServer());
  std::string tmpl = (fs::temp_directory_path() / "vsftpd-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno(errno, "mkdtemp"));
  s->dir_ = tmpl;
  // The anonymous user must be able to reach its folder.
  if (::chmod(s->dir_.c_str(), 0755) != 0) return Fail(Error::FromErrno(errno, "chmod", s->dir_));
  s->root_ = s->dir_ + "/root";
  s->cert_ = s->dir_ + "/cert.pem";
  fs::create_directories(s->root_ + "/pub");
  // The chroot itself must stay unwritable for the anonymous user; pub/ is theirs.
  ASSIGN_OR_RETURN(auto owner, FtpUserIds());
  s->uid_ = owner.first;
  s->gid_ = owner.second;
  if (::chown((s->root_ + "/pub").c_str(), s->uid_, s->gid_) != 0)
    return Fail(Error::FromErrno(errno, "chown"));
  fs::create_directories(s->dir_ + "/empty");
  RETURN_IF_ERROR(MakeSelfSignedCert(s->cert_, s->dir_ + "/key.pem"));
  const std::string conf = s->dir_ + "/vsftpd.conf";
  const std::string log = s->dir_ + "/vsftpd.log";
  // A parallel test may take the port between the check and the bind: try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ASSIGN_OR_RETURN(s->port_, FreeLoopbackPort());
    std::tie(s->pasv_min_, s->pasv_max_) = PassiveRange();
    {
      std::ofstream c(conf);
      c << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << s->port_
        << "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=YES\n"
           "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
           "anon_world_readable_only=NO\nanon_root="
        << s->root_
        << "\nanon_umask=022\nno_anon_password=YES\npasv_enable=YES\npasv_address=127.0.0.1\n"
           "pasv_min_port="
        << s->pasv_min_ << "\npasv_max_port=" << s->pasv_max_
        << "\nport_enable=NO\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
           "ftp_username=ftp\nxferlog_enable=NO\ndirmessage_enable=NO\n"
           "connect_from_port_20=NO\nmax_clients=200\nmax_per_ip=200\nsecure_chroot_dir="
        << s->dir_ << "/empty\n";
      if (max_rate > 0) c << "anon_max_rate=" << max_rate << "\n";
      if (tls != Tls::kNone) {
        c << "ssl_enable=YES\nrsa_cert_file=" << s->cert_ << "\nrsa_private_key_file=" << s->dir_
          << "/key.pem\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
             "require_ssl_reuse=YES\nssl_ciphers=HIGH\n";
        if (tls == Tls::kImplicit) c << "implicit_ssl=YES\n";
      }
      if (!c) return Fail(Error("cannot write vsftpd.conf"));
    }
    ASSIGN_OR_RETURN(s->pid_, Spawn({kVsftpd, conf}, log));
    auto ready = WaitListening(s->pid_, s->port_, 10000, "vsftpd", log);
    if (ready) return s;
    s->Stop();
    if (attempt == 4) return Fail(ready.error());
  }
  return Fail(Error("vsftpd did not start"));
}

Status VsftpdServer::Put(const std::string& rel, const std::string& data) const {
  const fs::path p = fs::path(files()) / rel;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  std::ofstream(p, std::ios::binary) << data;
  // Everything below pub/ belongs to the anonymous user, as if it had uploaded it.
  for (fs::path d = p; d != fs::path(files()); d = d.parent_path())
    if (::chown(d.c_str(), uid_, gid_) != 0) return Fail(Error::FromErrno(errno, "chown", d.string()));
  return Ok();
}

void VsftpdServer::Stop() {
  if (pid_ <= 0) return;
  KillTree(pid_, true);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

VsftpdServer::~VsftpdServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace base::testing
