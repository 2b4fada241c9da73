/*
 * Runs one sshd for a test. Setup makes the folder, keys and configuration once, Launch forks the
 * server, and WaitReady polls until it accepts connections. Restart repeats the last two after
 * Stop, so the port, folder and client key stay the same. A positive pid_ stands for a child not
 * yet reaped; Stop and WaitReady reset it to -1 once they have reaped it.
 */
#include "base/testing/sshd_server.h"

#include "base/testing/processes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace base::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSshd = "/usr/sbin/sshd";

// The fingerprint field of `ssh-keygen -l -E <hash>`, such as "SHA256:abc" or "MD5:aa:bb".
Result<std::string> Fingerprint(const std::string& pub, const std::string& hash) {
  ASSIGN_OR_RETURN(std::string out, RunCapture("ssh-keygen -l -E " + hash + " -f " + pub + " 2>&1"));
  std::istringstream in(out);
  // The line looks like "256 SHA256:abc host (ED25519)": the key length comes first, the
  // fingerprint second.
  std::string bits, fp;
  in >> bits >> fp;
  if (fp.empty()) return Fail(Errorf("unexpected ssh-keygen output: {}", out));
  return fp;
}

// ssh-keygen leaves out base64 padding; the clients compare the padded form.
std::string Padded(std::string fp) {
  // Only the part after the colon counts: a SHA-256 digest has 43 base64 characters unpadded, so
  // one "=" makes it 44.
  size_t colon = fp.find(':');
  while ((fp.size() - colon - 1) % 4 != 0) fp += '=';
  return fp;
}

}  // namespace

Result<std::unique_ptr<SshdServer>> SshdServer::Start() {
  if (::access(kSshd, X_OK) != 0) return Fail(Error("sshd is not installed (Debian package openssh-server)"));
  std::unique_ptr<SshdServer> s(new SshdServer());
  RETURN_IF_ERROR(s->Setup());
  RETURN_IF_ERROR(s->Launch());
  RETURN_IF_ERROR(s->WaitReady());
  return s;
}

Status SshdServer::Setup() {
  std::string tmpl = (fs::temp_directory_path() / "sshd-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno(errno, "mkdtemp"));
  dir_ = tmpl;
  home_ = dir_ + "/home";
  fs::create_directories(home_);
  passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr) return Fail(Error("no passwd entry for the current user"));
  user_ = pw->pw_name;
  // As root sshd insists on its privilege separation folder.
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
  RETURN_IF_ERROR(MakeHostKey());
  ASSIGN_OR_RETURN(
      auto _2, RunCapture("ssh-keygen -q -t ed25519 -N '' -C client -f " + dir_ + "/client_ed25519 2>&1"));
  client_key_ = dir_ + "/client_ed25519";
  fs::copy_file(dir_ + "/client_ed25519.pub", dir_ + "/authorized_keys");
  ASSIGN_OR_RETURN(port_, FreeLoopbackPort());
  // Closed, and so flushed, when Setup returns, which is before Launch starts sshd on it.
  // StrictModes is off because sshd would otherwise reject an authorized_keys file below a folder
  // that others may write to, as the temporary folder usually is.
  std::ofstream cfg(dir_ + "/sshd_config");
  cfg << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << dir_ << "/host_ed25519\n"
      << "PidFile " << dir_ << "/sshd.pid\nAuthorizedKeysFile " << dir_ << "/authorized_keys\n"
      << "StrictModes no\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
      << "PubkeyAuthentication yes\nPermitRootLogin yes\nAllowUsers " << user_ << "\n"
      << "Subsystem sftp internal-sftp -d " << home_ << "\nMaxStartups 100\nMaxSessions 100\n"
      << "LogLevel ERROR\nBanner " << dir_ << "/banner\n";
  std::ofstream(dir_ + "/banner") << "  test server banner  \n";
  if (!cfg) return Fail(Error("cannot write sshd_config"));
  return Ok();
}

Status SshdServer::MakeHostKey() {
  const std::string key = dir_ + "/host_ed25519";
  std::error_code ec;
  // ssh-keygen asks before it overwrites a key, so Restart needs the old pair gone. On the first
  // call there is nothing to remove, and the error is ignored.
  fs::remove(key, ec);
  fs::remove(key + ".pub", ec);
  ASSIGN_OR_RETURN(auto _, RunCapture("ssh-keygen -q -t ed25519 -N '' -C host -f " + key + " 2>&1"));
  const std::string pub = key + ".pub";
  ASSIGN_OR_RETURN(std::string sha256, Fingerprint(pub, "sha256"));
  ASSIGN_OR_RETURN(std::string md5, Fingerprint(pub, "md5"));
  sha256_ = Padded(sha256);
  md5_ = md5.substr(4);  // without "MD5:"
  // ssh-keygen has no SHA1 listing form; its digest comes from the key blob.
  ASSIGN_OR_RETURN(std::string sha1,
                   RunCapture("cut -d' ' -f2 " + pub + " | base64 -d | openssl dgst -sha1 -binary | base64"));
  while (!sha1.empty() && (sha1.back() == '\n' || sha1.back() == '\r')) sha1.pop_back();
  // This digest is already padded by base64 (20 bytes give 28 characters), so it does not go
  // through Padded.
  sha1_ = "SHA1:" + sha1;
  return Ok();
}

// The key is replaced while the server is down because sshd loads it at start. The stored
// fingerprints change with it, so tests must read them and KnownHostsLine again.
Status SshdServer::Restart(bool new_host_key) {
  Stop();
  if (new_host_key) RETURN_IF_ERROR(MakeHostKey());
  RETURN_IF_ERROR(Launch());
  return WaitReady();
}

Status SshdServer::Launch() {
  const std::string log = dir_ + "/sshd.log";
  const std::string cfg = dir_ + "/sshd_config";
  // Taken before the fork, since in the child getpid would give the child's own number.
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) return Fail(Error::FromErrno(errno, "fork"));
  if (pid_ == 0) {
    DieWithParent(parent);
    // With -e sshd logs to stderr, so this file is what WaitReady quotes on failure; "w" empties
    // it at each launch. -D keeps sshd in the foreground, so pid_ remains the listening process.
    std::FILE* f = std::freopen(log.c_str(), "w", stderr);
    (void)f;
    ::execl(kSshd, kSshd, "-D", "-e", "-f", cfg.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return Ok();
}

Status SshdServer::WaitReady() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // Asked before the port, so a server that died is reported at once with its log instead of
    // after 15 seconds.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail(Errorf("sshd exited at start: {}", ReadWholeFile(dir_ + "/sshd.log")));
    }
    if (LoopbackPortOpen(port_)) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fail(Error("sshd did not start listening"));
}

std::string SshdServer::ClientKeyText() const {
  std::ifstream f(client_key_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string SshdServer::KnownHostsLine() const {
  std::ifstream f(dir_ + "/host_ed25519.pub");
  std::string type, key;
  f >> type >> key;
  return "[" + host_ + "]:" + std::to_string(port_) + " " + type + " " + key;
}

// sshd serves each connection in child processes, so killing the descendants but not the root
// leaves the listener up.
void SshdServer::KillSessions() {
  if (pid_ > 0) KillTree(pid_, false);
}

void SshdServer::Stop() {
  if (pid_ <= 0) return;
  KillTree(pid_, true);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

SshdServer::~SshdServer() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

}  // namespace base::testing
