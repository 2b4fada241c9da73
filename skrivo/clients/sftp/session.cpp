#include "skrivo/clients/sftp/session.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <deque>
#include <vector>

#include "base/base64.h"
#include "skrivo/clients/paths.h"

namespace skrivo::clients::sftp {
namespace {

// Key exchanges in order of preference.
constexpr const char* kKex =
    "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
    "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1";
// The library's default ciphers, with the AES-GCM pair first: libssh runs them through OpenSSL's
// hardware AES, several times faster than its own ChaCha20-Poly1305.
constexpr const char* kCiphers =
    "aes256-gcm@openssh.com,aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,"
    "aes128-ctr";
// Once connected, a request the server does not answer at all fails after this long.
constexpr long kRequestTimeoutSeconds = 3600;
// Reads ask for 32 KiB and keep at most 512 KiB requested: beyond libssh's receive window
// (about 1.2 MB, adjusted only as the application reads) the server stalls and throughput
// falls several times over.
constexpr uint32_t kReadChunk = 32 * 1024;
constexpr size_t kReadsInFlight = 16;
// OpenSSH's servers (which announce limits@openssh.com) take writes this large; others get
// the 32 KiB every server must accept.
constexpr size_t kOpenSSHMaxWrite = 255 * 1024;

std::string StatusText(int code) {
  switch (code) {
    case SSH_FX_EOF:
      return "EOF";
    case SSH_FX_NO_SUCH_FILE:
      return "file does not exist";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_FAILURE:
      return "failure";
    case SSH_FX_BAD_MESSAGE:
      return "bad message";
    case SSH_FX_NO_CONNECTION:
      return "no connection";
    case SSH_FX_CONNECTION_LOST:
      return "connection lost";
    case SSH_FX_OP_UNSUPPORTED:
      return "operation unsupported";
    case SSH_FX_INVALID_HANDLE:
      return "invalid handle";
    case SSH_FX_NO_SUCH_PATH:
      return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS:
      return "file already exists";
    case SSH_FX_WRITE_PROTECT:
      return "write protected";
    case SSH_FX_NO_MEDIA:
      return "no media";
    default:
      return "status " + std::to_string(code);
  }
}

TimePoint ToTime(uint64_t sec, uint32_t nsec) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(sec) +
                                                                   std::chrono::nanoseconds(nsec)));
}

RemoteEntry FromAttributes(sftp_attributes a, const std::string& fallback_name) {
  RemoteEntry e;
  e.name = a->name ? a->name : fallback_name;
  e.size = static_cast<int64_t>(a->size);
  e.mod_time = ToTime(a->mtime64 ? a->mtime64 : a->mtime, a->mtime_nseconds);
  e.is_dir = (a->flags & SSH_FILEXFER_ATTR_PERMISSIONS) ? S_ISDIR(a->permissions)
                                                        : a->type == SSH_FILEXFER_TYPE_DIRECTORY;
  sftp_attributes_free(a);
  return e;
}

std::string Hex(const unsigned char* d, size_t n, bool colons) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    if (colons && i > 0) out += ':';
    out += digits[d[i] >> 4];
    out += digits[d[i] & 15];
  }
  return out;
}

base::Result<HostKeyPrints> ServerPrints(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return base::Fail(base::Error("no server host key"));
  HostKeyPrints p;
  const std::pair<ssh_publickey_hash_type, std::string*> forms[] = {{SSH_PUBLICKEY_HASH_MD5, &p.md5},
                                                                    {SSH_PUBLICKEY_HASH_SHA1, &p.sha1},
                                                                    {SSH_PUBLICKEY_HASH_SHA256, &p.sha256}};
  for (auto [type, out] : forms) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, type, &hash, &len) != 0) {
      ssh_key_free(key);
      return base::Fail(base::Error("cannot hash the server host key"));
    }
    if (type == SSH_PUBLICKEY_HASH_MD5)
      *out = Hex(hash, len, true);
    else
      *out = std::string(type == SSH_PUBLICKEY_HASH_SHA1 ? "SHA1:" : "SHA256:") +
             base::Base64StdEncode(std::span<const uint8_t>(hash, len));
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return p;
}

// Pipelined reads: up to kReadsInFlight requests ahead of the caller. A short answer that is
// not the end drops the requests behind it and asks again from where it stopped.
class SftpReader final : public RemoteReader {
 public:
  SftpReader(Session& session, sftp_file file) : session_(session), file_(file) {}
  ~SftpReader() override { (void)Close(); }

  kavel::IOResult Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return {};
    while (pending_.empty() || pending_pos_ >= pending_.size()) {
      if (eof_) return {0, kavel::ErrEOF};
      if (!err_.ok()) return {0, err_};
      Fill();
    }
    size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
    std::copy_n(pending_.data() + pending_pos_, n, buf.data());
    pending_pos_ += n;
    return {n, {}};
  }

  base::Status Close() override {
    if (file_ == nullptr) return base::Ok();
    Drain();
    int rc = sftp_close(file_);
    file_ = nullptr;
    if (rc != SSH_NO_ERROR && err_.ok()) return base::Fail(session_.LastError());
    return base::Ok();
  }

 private:
  struct Request {
    uint32_t id;
    uint32_t len;
  };

  void Issue() {
    // Slow start: small files cost a request or two, large ones soon have the whole window.
    while (inflight_.size() < window_) {
      sftp_seek64(file_, next_offset_);
      int id = sftp_async_read_begin(file_, kReadChunk);
      if (id < 0) {
        err_ = session_.LastError();
        return;
      }
      inflight_.push_back({static_cast<uint32_t>(id), kReadChunk});
      next_offset_ += kReadChunk;
    }
  }

  void Fill() {
    pending_.resize(kReadChunk);
    pending_pos_ = 0;
    Issue();
    if (inflight_.empty()) {
      pending_.clear();
      return;
    }
    Request r = inflight_.front();
    inflight_.pop_front();
    window_ = std::min(window_ * 2, kReadsInFlight);
    int n = Answer(pending_.data(), r);
    if (n < 0) {
      err_ = session_.LastError();
      pending_.clear();
      return;
    }
    pending_.resize(static_cast<size_t>(n));
    const uint64_t start = read_offset_;
    read_offset_ += static_cast<uint64_t>(n);
    if (n == 0) {
      eof_ = true;
      return;
    }
    if (static_cast<uint32_t>(n) < r.len) {
      Drain();
      // OpenSSH's server answers a read of a file in full up to its end, so a short answer is
      // the end; from another server it may be a cap on the length, so ask again from here.
      if (session_.short_read_ends_file())
        eof_ = true;
      else
        next_offset_ = start + static_cast<uint64_t>(n);
    }
  }

  // The library stops collecting answers once one said end of file (they would pile up in the
  // session's queue, which every later request searches), so that mark is cleared first.
  int Answer(uint8_t* buf, const Request& r) {
    file_->eof = 0;
    return sftp_async_read(file_, buf, r.len, r.id);
  }

  // Collects the answers still owed, so the session holds none of them.
  void Drain() {
    std::vector<uint8_t> scratch(kReadChunk);
    while (!inflight_.empty()) {
      Request r = inflight_.front();
      inflight_.pop_front();
      if (Answer(scratch.data(), r) < 0) break;
    }
    inflight_.clear();
  }

  Session& session_;
  sftp_file file_;
  std::deque<Request> inflight_;
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
  size_t window_ = 2;
  uint64_t next_offset_ = 0;
  uint64_t read_offset_ = 0;
  bool eof_ = false;
  base::Error err_;
};

// Pipelined writes: libssh 0.10 sends one write and waits for its answer, which leaves the link
// idle for a round trip per chunk. Up to kWritesInFlight write requests are sent on the SFTP
// channel directly and their status answers collected in order. Nothing else uses the session
// meanwhile (one call at a time), and every answer owed is collected before the file is closed
// or another request is made, so the library's own reads stay aligned on packet boundaries.
constexpr size_t kWritesInFlight = 16;

class SftpWriter final : public RemoteWriter {
 public:
  SftpWriter(Session& session, sftp_session sftp, sftp_file file)
      : session_(session), sftp_(sftp), file_(file) {}
  ~SftpWriter() override { (void)Close(); }

  kavel::IOResult Write(std::span<const uint8_t> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (!err_.ok()) return {done, err_};
      while (inflight_ >= kWritesInFlight && err_.ok()) CollectOne();
      if (!err_.ok()) return {done, err_};
      const size_t n = std::min(buf.size() - done, session_.max_write());
      if (!Send(buf.subspan(done, n))) return {done, err_};
      done += n;
    }
    return {done, {}};
  }

  base::Status Close() override {
    if (file_ == nullptr) return base::Ok();
    while (inflight_ > 0 && !broken_) CollectOne();
    // Closing also frees the handle; after a broken stream the request just fails.
    int rc = sftp_close(file_);
    file_ = nullptr;
    if (!err_.ok()) return base::Fail(err_);
    if (rc != SSH_NO_ERROR) return base::Fail(session_.LastError());
    return base::Ok();
  }

 private:
  static void PutU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
  }
  static void PutU64(std::vector<uint8_t>& out, uint64_t v) {
    PutU32(out, static_cast<uint32_t>(v >> 32));
    PutU32(out, static_cast<uint32_t>(v));
  }
  static uint32_t GetU32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
  }

  bool Send(std::span<const uint8_t> data) {
    const auto* handle = static_cast<const uint8_t*>(ssh_string_data(file_->handle));
    const size_t handle_len = ssh_string_len(file_->handle);
    std::vector<uint8_t>& pkt = packet_;
    pkt.clear();
    const uint32_t id = ++sftp_->id_counter;
    PutU32(pkt, static_cast<uint32_t>(1 + 4 + 4 + handle_len + 8 + 4 + data.size()));
    pkt.push_back(SSH_FXP_WRITE);
    PutU32(pkt, id);
    PutU32(pkt, static_cast<uint32_t>(handle_len));
    pkt.insert(pkt.end(), handle, handle + handle_len);
    PutU64(pkt, offset_);
    PutU32(pkt, static_cast<uint32_t>(data.size()));
    pkt.insert(pkt.end(), data.begin(), data.end());
    if (ssh_channel_write(sftp_->channel, pkt.data(), static_cast<uint32_t>(pkt.size())) !=
        static_cast<int>(pkt.size())) {
      Break();
      return false;
    }
    ids_.push_back(id);
    inflight_++;
    offset_ += data.size();
    return true;
  }

  bool ReadExact(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      int r = ssh_channel_read(sftp_->channel, out + got, static_cast<uint32_t>(n - got), 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // Reads the answer to the oldest write still owed one.
  void CollectOne() {
    uint8_t head[4];
    if (!ReadExact(head, 4)) return Break();
    const uint32_t len = GetU32(head);
    if (len < 9 || len > 256 * 1024) return Break();
    std::vector<uint8_t> body(len);
    if (!ReadExact(body.data(), len)) return Break();
    inflight_--;
    const uint32_t id = GetU32(&body[1]);
    const uint32_t want = ids_.front();
    ids_.pop_front();
    if (body[0] != SSH_FXP_STATUS || id != want) return Break();
    const uint32_t code = GetU32(&body[5]);
    if (code != SSH_FX_OK && err_.ok()) err_ = base::Error(StatusText(static_cast<int>(code)));
  }

  void Break() {
    broken_ = true;
    inflight_ = 0;
    ids_.clear();
    if (err_.ok()) err_ = session_.LastError();
  }

  Session& session_;
  sftp_session sftp_;
  sftp_file file_;
  uint64_t offset_ = 0;
  size_t inflight_ = 0;
  std::deque<uint32_t> ids_;
  std::vector<uint8_t> packet_;
  bool broken_ = false;
  base::Error err_;
};

}  // namespace

base::Result<std::unique_ptr<Session>> Session::Dial(const DialSettings& st) {
  std::unique_ptr<Session> s(new Session());
  s->ssh_ = ssh_new();
  if (s->ssh_ == nullptr) return base::Fail(base::Error("cannot create an SSH session"));
  int port = st.port;
  long timeout =
      st.connect_timeout_seconds > 0 ? static_cast<long>(st.connect_timeout_seconds) : kRequestTimeoutSeconds;
  int no = 0, yes = 1;
  if (ssh_options_set(s->ssh_, SSH_OPTIONS_HOST, st.host.c_str()) != SSH_OK ||
      ssh_options_set(s->ssh_, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s->ssh_, SSH_OPTIONS_USER, st.user.c_str()) != SSH_OK ||
      ssh_options_set(s->ssh_, SSH_OPTIONS_KEY_EXCHANGE, kKex) != SSH_OK ||
      ssh_options_set(s->ssh_, SSH_OPTIONS_CIPHERS_C_S, kCiphers) != SSH_OK ||
      ssh_options_set(s->ssh_, SSH_OPTIONS_CIPHERS_S_C, kCiphers) != SSH_OK ||
      ssh_options_set(s->ssh_, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      // Requests are small and answered at once: Nagle's delay would hold the next one back.
      ssh_options_set(s->ssh_, SSH_OPTIONS_NODELAY, &yes) != SSH_OK ||
      ssh_options_set(s->ssh_, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK)
    return base::Fail(base::Errorf("ssh: {}", ssh_get_error(s->ssh_)));
  if (ssh_connect(s->ssh_) != SSH_OK) return base::Fail(base::Errorf("ssh: {}", ssh_get_error(s->ssh_)));
  long request_timeout = kRequestTimeoutSeconds;
  (void)ssh_options_set(s->ssh_, SSH_OPTIONS_TIMEOUT, &request_timeout);

  ASSIGN_OR_RETURN(HostKeyPrints prints, ServerPrints(s->ssh_));
  if (st.check_host_key) {
    if (auto ok = st.check_host_key(prints); !ok)
      return base::Fail(base::Wrapf(ok.error(), "ssh: handshake failed: "));
  }
  int rc = ssh_userauth_none(s->ssh_, nullptr);
  if (char* banner = ssh_get_issue_banner(s->ssh_)) {
    if (st.on_banner) st.on_banner(banner);
    ssh_string_free_char(banner);
  }
  if (rc != SSH_AUTH_SUCCESS) {
    rc = st.key != nullptr ? ssh_userauth_publickey(s->ssh_, nullptr, st.key)
                           : ssh_userauth_password(s->ssh_, nullptr, st.password.c_str());
  }
  if (rc != SSH_AUTH_SUCCESS)
    return base::Fail(base::Errorf("ssh: unable to authenticate with {}: {}",
                                   st.key ? "publickey" : "password", ssh_get_error(s->ssh_)));
  return s;
}

base::Status Session::StartSftp() {
  sftp_ = sftp_new(ssh_);
  if (sftp_ == nullptr) return base::Fail(base::Errorf("ssh: {}", ssh_get_error(ssh_)));
  if (sftp_init(sftp_) != SSH_OK) {
    base::Error err = LastError();
    sftp_free(sftp_);
    sftp_ = nullptr;
    return base::Fail(err);
  }
  if (sftp_extension_supported(sftp_, "limits@openssh.com", "1")) {
    max_write_ = kOpenSSHMaxWrite;
    short_read_ends_file_ = true;  // its reads go up to 255 KiB, far above ours
  }
  return base::Ok();
}

Session::~Session() {
  (void)CloseSftp();
  (void)CloseSsh();
}

base::Status Session::CloseSftp() {
  if (sftp_ != nullptr) {
    sftp_free(sftp_);
    sftp_ = nullptr;
  }
  return base::Ok();
}

base::Status Session::CloseSsh() {
  if (ssh_ != nullptr) {
    ssh_disconnect(ssh_);
    ssh_free(ssh_);
    ssh_ = nullptr;
  }
  return base::Ok();
}

base::Error Session::LastError() const {
  int code = sftp_ != nullptr ? sftp_get_error(sftp_) : SSH_FX_OK;
  if (code != SSH_FX_OK && ssh_is_connected(ssh_)) return base::Error(StatusText(code));
  const char* text = ssh_ ? ssh_get_error(ssh_) : "";
  if (text == nullptr || *text == '\0')
    return base::Error(code != SSH_FX_OK ? StatusText(code) : "connection lost");
  return base::Errorf("ssh: {}", text);
}

base::Result<std::vector<RemoteEntry>> Session::ReadDir(const std::string& path) {
  sftp_dir dir = sftp_opendir(sftp_, path.c_str());
  if (dir == nullptr) return base::Fail(LastError());
  std::vector<RemoteEntry> out;
  while (sftp_attributes a = sftp_readdir(sftp_, dir)) {
    std::string name = a->name ? a->name : "";
    if (name == "." || name == ".." || name.empty()) {
      sftp_attributes_free(a);
      continue;
    }
    out.push_back(FromAttributes(a, name));
  }
  const bool complete = sftp_dir_eof(dir) == 1;
  base::Error err = complete ? base::Error() : LastError();
  sftp_closedir(dir);
  if (!complete) return base::Fail(err);
  return out;
}

base::Result<RemoteEntry> Session::Stat(const std::string& path) {
  sftp_attributes a = sftp_stat(sftp_, path.c_str());
  if (a == nullptr) return base::Fail(LastError());
  return FromAttributes(a, LastElement(path));
}

base::Result<RemoteEntry> Session::Lstat(const std::string& path) {
  sftp_attributes a = sftp_lstat(sftp_, path.c_str());
  if (a == nullptr) return base::Fail(LastError());
  return FromAttributes(a, LastElement(path));
}

base::Result<std::unique_ptr<RemoteReader>> Session::OpenRead(const std::string& path) {
  sftp_file f = sftp_open(sftp_, path.c_str(), O_RDONLY, 0);
  if (f == nullptr) return base::Fail(LastError());
  return std::unique_ptr<RemoteReader>(new SftpReader(*this, f));
}

base::Result<std::unique_ptr<RemoteWriter>> Session::Create(const std::string& path) {
  sftp_file f = sftp_open(sftp_, path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (f == nullptr) return base::Fail(LastError());
  return std::unique_ptr<RemoteWriter>(new SftpWriter(*this, sftp_, f));
}

base::Status Session::Remove(const std::string& path) {
  if (sftp_unlink(sftp_, path.c_str()) == 0) return base::Ok();
  base::Error err = LastError();
  if (sftp_rmdir(sftp_, path.c_str()) == 0) return base::Ok();
  return base::Fail(err);
}

base::Status Session::RemoveDir(const std::string& path) {
  if (sftp_rmdir(sftp_, path.c_str()) != 0) return base::Fail(LastError());
  return base::Ok();
}

base::Status Session::Rename(const std::string& from, const std::string& to) {
  if (sftp_rename(sftp_, from.c_str(), to.c_str()) != 0) return base::Fail(LastError());
  return base::Ok();
}

base::Status Session::MkdirAll(const std::string& path) {
  if (auto st = Stat(path); st) {
    if (st->is_dir) return base::Ok();
    return base::Fail(base::Errorf("{} is not a directory", path));
  }
  const std::string parent = DirOf(path);
  if (parent != path && parent != "." && parent != "/") RETURN_IF_ERROR(MkdirAll(parent));
  if (sftp_mkdir(sftp_, path.c_str(), 0755) == 0) return base::Ok();
  base::Error err = LastError();
  if (auto st = Stat(path); st && st->is_dir) return base::Ok();
  return base::Fail(err);
}

base::Status Session::SetTimes(const std::string& path, TimePoint atime, TimePoint mtime) {
  auto tv = [](TimePoint t) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
    timeval v{};
    v.tv_sec = static_cast<time_t>(us / 1000000);
    v.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return v;
  };
  timeval times[2] = {tv(atime), tv(mtime)};
  if (sftp_utimes(sftp_, path.c_str(), times) != 0) return base::Fail(LastError());
  return base::Ok();
}

}  // namespace skrivo::clients::sftp
