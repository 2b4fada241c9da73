#include "kavel/sftpconn/connection.h"

#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/base64.h"
#include "base/hex.h"

namespace kavel::sftpconn {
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
constexpr size_t kWritesInFlight = 16;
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

base::Result<HostKeyPrints> ServerPrints(ssh_session s) {
  ssh_key key = nullptr;
  if (ssh_get_server_publickey(s, &key) != SSH_OK) return base::Fail(base::Error("no server host key"));
  HostKeyPrints p;
  struct Form {
    ssh_publickey_hash_type type;
    std::string* print;
    std::string* digest;
  };
  const Form forms[] = {{SSH_PUBLICKEY_HASH_MD5, &p.md5, &p.md5_digest},
                        {SSH_PUBLICKEY_HASH_SHA1, &p.sha1, &p.sha1_digest},
                        {SSH_PUBLICKEY_HASH_SHA256, &p.sha256, &p.sha256_digest}};
  for (const Form& form : forms) {
    unsigned char* hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key, form.type, &hash, &len) != 0) {
      ssh_key_free(key);
      return base::Fail(base::Error("cannot hash the server host key"));
    }
    const std::span<const uint8_t> digest(hash, len);
    form.digest->assign(reinterpret_cast<const char*>(hash), len);
    if (form.type == SSH_PUBLICKEY_HASH_MD5) {
      std::string hex = base::HexEncode(digest);
      for (size_t i = 0; i < hex.size(); i += 2) {
        if (i > 0) *form.print += ':';
        *form.print += hex.substr(i, 2);
      }
    } else {
      std::string b64 = base::Base64StdEncode(digest);
      while (b64.ends_with('=')) b64.pop_back();
      *form.print = std::string(form.type == SSH_PUBLICKEY_HASH_SHA1 ? "SHA1:" : "SHA256:") + b64;
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(key);
  return p;
}

}  // namespace

const base::Error ErrNoConnection("no connection");
const base::Error ErrConnectionLost("connection lost");

bool IsConnLost(const base::Error& err) { return err.Is(ErrNoConnection) || err.Is(ErrConnectionLost); }

base::Error StatusError(int code) {
  switch (code) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH:
      return base::Error::WithCause(StatusText(code), base::Error::FromErrno(ENOENT, "sftp"));
    case SSH_FX_NO_CONNECTION:
      return base::Error::WithCause(StatusText(code), ErrNoConnection);
    case SSH_FX_CONNECTION_LOST:
      return base::Error::WithCause(StatusText(code), ErrConnectionLost);
    default:
      return base::Error(StatusText(code));
  }
}

// ---- keys ----

base::Result<std::unique_ptr<PrivateKey>> PrivateKey::Parse(const std::string& text, const std::string& pass_phrase) {
  std::unique_ptr<PrivateKey> k(new PrivateKey());
  const char* pass = pass_phrase.empty() ? nullptr : pass_phrase.c_str();
  if (ssh_pki_import_privkey_base64(text.c_str(), pass, nullptr, nullptr, &k->key_) != SSH_OK || k->key_ == nullptr)
    return base::Fail(base::Error(pass ? "ssh: cannot decode the private key with its pass phrase"
                                       : "ssh: cannot decode the private key (no pass phrase given)"));
  return k;
}

PrivateKey::~PrivateKey() {
  if (key_ != nullptr) ssh_key_free(key_);
}

// ---- connection ----

base::Result<std::unique_ptr<Connection>> Connection::Dial(const DialSettings& st) {
  std::unique_ptr<Connection> s(new Connection());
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
  // The password first, then the key, as each is given.
  if (rc != SSH_AUTH_SUCCESS && !st.password.empty())
    rc = ssh_userauth_password(s->ssh_, nullptr, st.password.c_str());
  if (rc != SSH_AUTH_SUCCESS && st.key != nullptr) rc = ssh_userauth_publickey(s->ssh_, nullptr, st.key);
  if (rc != SSH_AUTH_SUCCESS)
    return base::Fail(base::Errorf("ssh: unable to authenticate with {}: {}", st.key ? "publickey" : "password",
                                   ssh_get_error(s->ssh_)));
  return s;
}

base::Status Connection::StartSftp() {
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

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (sftp_ != nullptr) {
    sftp_free(sftp_);
    sftp_ = nullptr;
  }
  if (ssh_ != nullptr) {
    ssh_disconnect(ssh_);
    ssh_free(ssh_);
    ssh_ = nullptr;
  }
}

void Connection::Shutdown() {
  // Not ssh_disconnect: that frees the session's channels under the SFTP session and its open
  // files. Shutting the socket down makes every later request fail as a lost connection.
  if (ssh_ == nullptr) return;
  const socket_t fd = ssh_get_fd(ssh_);
  if (fd != SSH_INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
}

base::Error Connection::LastError() const {
  const bool connected = ssh_ != nullptr && ssh_is_connected(ssh_);
  int code = sftp_ != nullptr ? sftp_get_error(sftp_) : SSH_FX_OK;
  if (code != SSH_FX_OK && connected) return StatusError(code);
  const char* text = ssh_ ? ssh_get_error(ssh_) : "";
  if (text == nullptr || *text == '\0') {
    if (code != SSH_FX_OK && code != SSH_FX_NO_CONNECTION && code != SSH_FX_CONNECTION_LOST) return StatusError(code);
    return code == SSH_FX_NO_CONNECTION ? StatusError(code) : StatusError(SSH_FX_CONNECTION_LOST);
  }
  base::Error err = base::Errorf("ssh: {}", text);
  return connected ? err : base::Error::WithCause(err.message(), ErrConnectionLost);
}

// ---- pipelined reads ----

IOResult ReadStream::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {};
  while (pending_.empty() || pending_pos_ >= pending_.size()) {
    if (eof_) return {0, ErrEOF};
    if (!err_.ok()) return {0, err_};
    Fill();
  }
  size_t n = std::min(buf.size(), pending_.size() - pending_pos_);
  std::copy_n(pending_.data() + pending_pos_, n, buf.data());
  pending_pos_ += n;
  return {n, {}};
}

void ReadStream::Issue() {
  // Slow start: small files cost a request or two, large ones soon have the whole window.
  while (inflight_.size() < window_) {
    sftp_seek64(file_, next_offset_);
    int id = sftp_async_read_begin(file_, kReadChunk);
    if (id < 0) {
      err_ = conn_.LastError();
      return;
    }
    inflight_.push_back({static_cast<uint32_t>(id), kReadChunk});
    next_offset_ += kReadChunk;
  }
}

void ReadStream::Fill() {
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
    err_ = conn_.LastError();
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
    if (conn_.short_read_ends_file())
      eof_ = true;
    else
      next_offset_ = start + static_cast<uint64_t>(n);
  }
}

// The library stops collecting answers once one said end of file (they would pile up in the
// session's queue, which every later request searches), so that mark is cleared first.
int ReadStream::Answer(uint8_t* buf, const Request& r) {
  file_->eof = 0;
  return sftp_async_read(file_, buf, r.len, r.id);
}

void ReadStream::Drain() {
  std::vector<uint8_t> scratch(kReadChunk);
  while (!inflight_.empty()) {
    Request r = inflight_.front();
    inflight_.pop_front();
    if (Answer(scratch.data(), r) < 0) break;
  }
  inflight_.clear();
}

// ---- pipelined writes ----

namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

IOResult WriteStream::Write(std::span<const uint8_t> buf) {
  if (file_ == nullptr) return {0, ErrClosed};
  size_t done = 0;
  while (done < buf.size()) {
    if (!err_.ok()) return {done, err_};
    while (inflight_ >= kWritesInFlight && err_.ok()) CollectOne();
    if (!err_.ok()) return {done, err_};
    const size_t n = std::min(buf.size() - done, conn_.max_write());
    if (!Send(buf.subspan(done, n))) return {done, err_};
    done += n;
  }
  return {done, {}};
}

base::Status WriteStream::Flush() {
  while (inflight_ > 0 && !broken_) CollectOne();
  if (!err_.ok()) return base::Fail(err_);
  return base::Ok();
}

base::Status WriteStream::CloseFile() {
  if (file_ == nullptr) return base::Fail(ErrClosed);
  if (!broken_) (void)SendRequest(SSH_FXP_CLOSE, {});
  while (inflight_ > 0 && !broken_) CollectOne();
  // The server has closed the handle (or the connection is gone with it): the library frees
  // its record without sending a second close when the record holds no handle.
  ssh_string_free(file_->handle);
  file_->handle = nullptr;
  (void)sftp_close(file_);
  file_ = nullptr;
  if (!err_.ok()) return base::Fail(err_);
  return base::Ok();
}

bool WriteStream::Send(std::span<const uint8_t> data) {
  if (!SendRequest(SSH_FXP_WRITE, data)) return false;
  offset_ += data.size();
  return true;
}

// A request on the file's handle: a write carries the offset and the data, a close nothing more.
bool WriteStream::SendRequest(uint8_t type, std::span<const uint8_t> data) {
  const auto* handle = static_cast<const uint8_t*>(ssh_string_data(file_->handle));
  const size_t handle_len = ssh_string_len(file_->handle);
  const bool write = type == SSH_FXP_WRITE;
  sftp_session sftp = file_->sftp;
  std::vector<uint8_t>& pkt = packet_;
  pkt.clear();
  const uint32_t id = ++sftp->id_counter;
  PutU32(pkt, static_cast<uint32_t>(1 + 4 + 4 + handle_len + (write ? 8 + 4 + data.size() : 0)));
  pkt.push_back(type);
  PutU32(pkt, id);
  PutU32(pkt, static_cast<uint32_t>(handle_len));
  pkt.insert(pkt.end(), handle, handle + handle_len);
  if (write) {
    PutU64(pkt, offset_);
    PutU32(pkt, static_cast<uint32_t>(data.size()));
    pkt.insert(pkt.end(), data.begin(), data.end());
  }
  if (ssh_channel_write(sftp->channel, pkt.data(), static_cast<uint32_t>(pkt.size())) !=
      static_cast<int>(pkt.size())) {
    Break();
    return false;
  }
  ids_.push_back(id);
  inflight_++;
  return true;
}

bool WriteStream::ReadExact(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    int r = ssh_channel_read(file_->sftp->channel, out + got, static_cast<uint32_t>(n - got), 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads the answer to the oldest write still owed one.
void WriteStream::CollectOne() {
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
  if (code != SSH_FX_OK && err_.ok()) err_ = StatusError(static_cast<int>(code));
}

void WriteStream::Break() {
  broken_ = true;
  inflight_ = 0;
  ids_.clear();
  if (err_.ok()) err_ = conn_.LastError();
}

}  // namespace kavel::sftpconn
