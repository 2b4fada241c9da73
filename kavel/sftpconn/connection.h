// One SSH connection with its SFTP session over libssh: dialling with a host-key decision before
// any credential is sent, the errors of SFTP requests, and pipelined reading and writing of an
// open remote file. Shared by the scripts' SFTP client and the SFTP file system.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "kavel/kavel/io.h"

struct ssh_session_struct;
struct sftp_session_struct;
struct sftp_file_struct;
struct ssh_key_struct;

namespace kavel::sftpconn {

// SFTP status 6 and 7: the session is absent or broken (also after it was closed). Errors of
// requests on such a session carry one of these in their chain.
extern const base::Error ErrNoConnection;    // "no connection"
extern const base::Error ErrConnectionLost;  // "connection lost"
bool IsConnLost(const base::Error& err);

// The host key of a server: its digests, and their fingerprints as OpenSSH prints them: MD5 as
// colon-separated lower-case hex, SHA1 and SHA256 as "SHA1:" / "SHA256:" with standard base64
// without padding.
struct HostKeyPrints {
  std::string md5;
  std::string sha1;
  std::string sha256;
  std::string md5_digest;
  std::string sha1_digest;
  std::string sha256_digest;
};

// What a connection needs; the key, when given, is offered alone.
struct DialSettings {
  std::string host;  // without port or brackets
  int port = 22;
  std::string address;  // host:port as dialled, for messages
  std::string user;
  std::string password;
  ssh_key_struct* key = nullptr;        // borrowed
  int64_t connect_timeout_seconds = 0;  // 0 or less: none
  // Decides on the server's key before any credential is sent; an error refuses the server.
  std::function<base::Status(const HostKeyPrints&)> check_host_key;
  std::function<void(const std::string&)> on_banner;
};

// A private key parsed from OpenSSH or PEM text (with its pass phrase when not empty).
class PrivateKey {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<PrivateKey>> Parse(const std::string& text,
                                                                      const std::string& pass_phrase);
  ~PrivateKey();
  ssh_key_struct* get() const { return key_; }

 private:
  PrivateKey() = default;
  ssh_key_struct* key_ = nullptr;
};

// A file whose pipelined stream is under way on a connection; the connection has it bring the
// stream to rest before another request goes out on the same session.
class StreamOwner {
 public:
  virtual ~StreamOwner() = default;
  virtual void Quiesce() = 0;
};

class Connection {
 public:
  // TCP, SSH handshake, host-key check and login; errors read as the SSH layer's.
  [[nodiscard]] static base::Result<std::unique_ptr<Connection>> Dial(const DialSettings& settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the SFTP subsystem on a dialled connection.
  [[nodiscard]] base::Status StartSftp();
  // Frees the SFTP session and ends the SSH connection (each once).
  void Close();
  // Ends the SSH connection but keeps every handle, so files still open on it fail their
  // requests with a connection loss instead of touching freed memory; the destructor frees.
  void Shutdown();

  // Makes owner the one stream on the session (none for a plain request), after bringing any
  // other to rest. Calls come from one thread at a time.
  void Claim(StreamOwner* owner) {
    if (owner_ != nullptr && owner_ != owner) {
      StreamOwner* previous = owner_;
      owner_ = nullptr;
      previous->Quiesce();
    }
    owner_ = owner;
  }
  // Forgets owner (a file that closes).
  void Release(StreamOwner* owner) {
    if (owner_ == owner) owner_ = nullptr;
  }

  // The error of the last failed request: its SFTP status, else the connection's.
  base::Error LastError() const;
  ssh_session_struct* ssh() const { return ssh_; }
  sftp_session_struct* sftp() const { return sftp_; }
  size_t max_write() const { return max_write_; }
  // Whether a read answered with fewer bytes than asked means the end of the file.
  bool short_read_ends_file() const { return short_read_ends_file_; }

 private:
  Connection() = default;
  ssh_session_struct* ssh_ = nullptr;
  sftp_session_struct* sftp_ = nullptr;
  size_t max_write_ = 32 * 1024;
  bool short_read_ends_file_ = false;
  StreamOwner* owner_ = nullptr;
};

// Pipelined reads of an open file from an offset: up to 16 requests ahead of the caller. A short
// answer that is not the end drops the requests behind it and asks again from where it stopped.
class ReadStream {
 public:
  ReadStream(const Connection& conn, sftp_file_struct* file, uint64_t offset)
      : conn_(conn), file_(file), next_offset_(offset), read_offset_(offset) {}
  ~ReadStream() { Drain(); }
  IOResult Read(std::span<uint8_t> buf);
  // Collects the answers still owed, so the session holds none of them; call before any other
  // request on the session.
  void Drain();
  // Where the next byte handed out lies.
  uint64_t offset() const { return read_offset_ - (pending_.size() - pending_pos_); }
  const base::Error& error() const { return err_; }

 private:
  struct Request {
    uint32_t id;
    uint32_t len;
  };
  void Issue();
  void Fill();
  int Answer(uint8_t* buf, const Request& r);

  const Connection& conn_;
  sftp_file_struct* file_;
  std::deque<Request> inflight_;
  std::vector<uint8_t> pending_;
  size_t pending_pos_ = 0;
  size_t window_ = 2;
  uint64_t next_offset_;
  uint64_t read_offset_;
  bool eof_ = false;
  base::Error err_;
};

// Pipelined writes from an offset: libssh 0.10 sends one write and waits for its answer, which
// leaves the link idle for a round trip per chunk. Up to 16 write requests are sent on the SFTP
// channel directly and their status answers collected in order. Nothing else may use the session
// meanwhile; Flush collects every answer owed before the file is closed or another request made.
class WriteStream {
 public:
  WriteStream(const Connection& conn, sftp_file_struct* file, uint64_t offset)
      : conn_(conn), file_(file), offset_(offset) {}
  ~WriteStream() { (void)Flush(); }
  IOResult Write(std::span<const uint8_t> buf);
  // Collects the outstanding answers; the first failure of the stream, if any.
  [[nodiscard]] base::Status Flush();
  // Closes the file: the close request goes out right behind the writes still owed an answer,
  // so they travel together, and then every answer is collected. Returns the first failure in
  // request order (a write's before the close's). The file's library record is freed either
  // way, and the stream takes no more writes.
  [[nodiscard]] base::Status CloseFile();
  uint64_t offset() const { return offset_; }
  bool broken() const { return broken_; }

 private:
  bool Send(std::span<const uint8_t> data);
  bool SendRequest(uint8_t type, std::span<const uint8_t> data);
  bool ReadExact(uint8_t* out, size_t n);
  void CollectOne();
  void Break();

  const Connection& conn_;
  sftp_file_struct* file_;
  uint64_t offset_;
  size_t inflight_ = 0;
  std::deque<uint32_t> ids_;
  std::vector<uint8_t> packet_;
  bool broken_ = false;
  base::Error err_;
};

// The error of an SFTP status code ("file does not exist" carries ENOENT, 6 and 7 the
// connection errors above).
base::Error StatusError(int code);

}  // namespace kavel::sftpconn
