/*
 * Delivers one message over a fresh connection by speaking the client side of SMTP. SendSmtp
 * drives the exchange through an SmtpConn, which hides whether bytes go through OpenSSL or
 * straight to the socket. The order is fixed: connect, TLS if implicit, greeting, EHLO, an
 * optional STARTTLS followed by a second EHLO, authentication, envelope, data, QUIT. The EHLO
 * reply becomes an Extensions list, which decides whether STARTTLS is tried and which mechanism
 * Authenticate picks. The first step that fails before the message is accepted ends the call, and
 * the SmtpConn destructor releases the connection.
 */
#include "skrivo/api/messaging/smtp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/hex.h"
#include "nakku/crypto.h"

namespace skrivo::api::messaging {
namespace {

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after the code of each line
  std::string Text() const {
    std::string out = std::to_string(code);
    for (const auto& l : lines) out += " " + l;
    return out;
  }
};

std::string OpenSSLError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Owns the socket and the TLS objects. Dial comes first; once StartTLS has created ssl_, Read and
// Write go through it and no longer use the socket directly. The settings are held by reference
// and must outlive the connection.
class SmtpConn {
 public:
  explicit SmtpConn(const SmtpSettings& s) : s_(s) {}
  ~SmtpConn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Dial() {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    const std::string port = std::to_string(s_.port);
    if (int rc = ::getaddrinfo(s_.host.c_str(), port.c_str(), &hints, &res); rc != 0)
      return base::Fail(base::Errorf("dial tcp {}:{}: {}", s_.host, s_.port, ::gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(res, ::freeaddrinfo);
    base::Error last("no address");
    for (addrinfo* a = res; a; a = a->ai_next) {
      auto st = DialOne(a);
      if (st) return base::Ok();
      last = st.error();
    }
    return base::Fail(base::Errorf("dial tcp {}:{}: {}", s_.host, s_.port, last.message()));
  }

  base::Status StartTLS() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return base::Fail(base::Error("tls: " + OpenSSLError()));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // OpenSSL clients do not verify the server by default; with this a bad chain makes SSL_connect
    // fail.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx_);
    if (!s_.extra_ca_file.empty()) SSL_CTX_load_verify_locations(ctx_, s_.extra_ca_file.c_str(), nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // The certificate must name the configured host (an address is checked as one).
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    in6_addr probe{};
    if (::inet_pton(AF_INET, s_.host.c_str(), &probe) == 1 ||
        ::inet_pton(AF_INET6, s_.host.c_str(), &probe) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(param, s_.host.c_str());
    } else {
      // Server name indication may carry host names but no addresses, so it is sent only in this
      // branch.
      SSL_set_tlsext_host_name(ssl_, s_.host.c_str());
      X509_VERIFY_PARAM_set1_host(param, s_.host.c_str(), 0);
    }
    if (SSL_connect(ssl_) != 1) {
      // Asked first because it gives a readable reason, such as a name mismatch; X509_V_OK here
      // means the handshake failed for something else, which the error queue then names.
      const long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        return base::Fail(
            base::Errorf("tls: failed to verify certificate: {}", X509_verify_cert_error_string(verify)));
      return base::Fail(base::Error("tls: " + OpenSSLError()));
    }
    // Set only after a completed handshake, whereas ssl_ exists before it; Authenticate goes by
    // this flag before it lets the password itself be sent.
    tls_ = true;
    return base::Ok();
  }

  bool tls() const { return tls_; }

  // Collects one reply, which may span lines: "250-a" then "250 b" gives code 250 and the lines a
  // and b. A dash after the code means that more follows; a blank, or a line of just the three
  // digits, ends it. The code kept is that of the last line.
  base::Result<Reply> Read() {
    Reply r;
    for (;;) {
      ASSIGN_OR_RETURN(std::string line, ReadLine());
      if (line.size() < 3) return base::Fail(base::Errorf("smtp: short response: {}", line));
      const int code = std::atoi(line.substr(0, 3).c_str());
      if (code < 100 || code > 599) return base::Fail(base::Errorf("smtp: bad response: {}", line));
      r.code = code;
      r.lines.push_back(line.size() > 4 ? line.substr(4) : "");
      if (line.size() == 3 || line[3] == ' ') return r;
      if (line[3] != '-') return base::Fail(base::Errorf("smtp: bad response: {}", line));
    }
  }

  // Sends a command line and reads the reply; a reply outside [lo, hi] is an error naming it.
  base::Result<Reply> Cmd(const std::string& line, int lo, int hi, std::string_view shown = {}) {
    RETURN_IF_ERROR(Write(line + "\r\n"));
    ASSIGN_OR_RETURN(Reply r, Read());
    // Steps whose line is a secret must pass shown: base64 contains no blank, so FirstWord would
    // return the whole encoded password and put it in the error.
    if (r.code < lo || r.code > hi)
      return base::Fail(
          base::Errorf("{}: {}", shown.empty() ? FirstWord(line) : std::string(shown), r.Text()));
    return r;
  }

  base::Status Write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        const int w = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
        if (w <= 0) return base::Fail(base::Error("smtp: write: " + OpenSSLError()));
        n = w;
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would by default end the process.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(base::Error::FromErrno(errno, "write"));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::Ok();
  }

 private:
  static std::string FirstWord(const std::string& line) { return line.substr(0, line.find(' ')); }

  base::Status DialOne(addrinfo* a) {
    // A failed attempt leaves its socket in fd_, to be closed here by the next attempt or by the
    // destructor.
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd_ < 0) return base::Fail(base::Error::FromErrno(errno, "socket"));
    // Non-blocking for the connect alone, so that poll can bound the wait; the saved flags are put
    // back afterwards because the reads and writes rely on blocking.
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    if (::connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) return base::Fail(base::Error::FromErrno(errno, "connect"));
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(s_.timeout.count() * 1000));
      if (ready == 0) return base::Fail(base::Error("i/o timeout"));
      // Being writable only says that the connect has finished; SO_ERROR says whether it
      // succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (ready < 0 || err != 0)
        return base::Fail(base::Error::FromErrno(ready < 0 ? errno : err, "connect"));
    }
    ::fcntl(fd_, F_SETFL, flags);
    // Every later read and write waits at most the time-out.
    timeval tv{static_cast<time_t>(s_.timeout.count()), 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return base::Ok();
  }

  // Returns the next line without its LF or CRLF. A single read may bring several lines, so what
  // follows the newline stays in buf_ for the next call.
  base::Result<std::string> ReadLine() {
    for (;;) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // Checked only while no newline has arrived, so a peer that never ends its line cannot grow
      // the buffer without bound.
      if (buf_.size() > 64 * 1024) return base::Fail(base::Error("smtp: response line too long"));
      char chunk[4096];
      ssize_t n;
      if (ssl_) {
        n = SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) return base::Fail(base::Error("smtp: read: " + OpenSSLError()));
      } else {
        n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
          return base::Fail(base::Error("smtp: read: i/o timeout"));
        if (n < 0) return base::Fail(base::Error::FromErrno(errno, "read"));
        if (n == 0) return base::Fail(base::Error("smtp: read: connection closed"));
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  const SmtpSettings& s_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool tls_ = false;
  std::string buf_;
};

// The EHLO reply's extensions, keyword upper-cased.
struct Extensions {
  std::vector<std::string> lines;
  // Matches whole keywords: after it the line must end or go on with a blank or =, so STARTTLSX
  // does not count as STARTTLS.
  bool Has(std::string_view keyword) const {
    for (const auto& l : lines) {
      if (l.size() >= keyword.size() && strncasecmp(l.c_str(), keyword.data(), keyword.size()) == 0 &&
          (l.size() == keyword.size() || l[keyword.size()] == ' ' || l[keyword.size()] == '='))
        return true;
    }
    return false;
  }
  // Merges all AUTH lines, including those written AUTH=, into upper-case names that Authenticate
  // can compare exactly: "AUTH PLAIN cram-md5" gives PLAIN and CRAM-MD5. The empty words that
  // doubled blanks produce are dropped.
  std::vector<std::string> AuthMechanisms() const {
    std::vector<std::string> out;
    for (const auto& l : lines) {
      if (l.size() < 5 || strncasecmp(l.c_str(), "AUTH", 4) != 0 || (l[4] != ' ' && l[4] != '=')) continue;
      size_t i = 5;
      while (i < l.size()) {
        size_t j = l.find(' ', i);
        if (j == std::string::npos) j = l.size();
        std::string mech = l.substr(i, j - i);
        for (char& c : mech) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (!mech.empty()) out.push_back(mech);
        i = j + 1;
      }
    }
    return out;
  }
};

base::Result<Extensions> Hello(SmtpConn& c, const std::string& helo) {
  ASSIGN_OR_RETURN(Reply r, c.Cmd("EHLO " + helo, 250, 250));
  Extensions ext;
  // The first line of the reply is the server's own greeting, not an extension, and is skipped.
  ext.lines.assign(r.lines.begin() + (r.lines.empty() ? 0 : 1), r.lines.end());
  return ext;
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

base::Status AuthPlain(SmtpConn& c, const SmtpSettings& s) {
  // An empty authorization identity, the user and the password, separated by NUL bytes. The
  // explicit length 1 matters: std::string("\0") would be empty and the separator lost.
  const std::string token =
      base::Base64StdEncode(std::string("\0", 1) + s.user + std::string("\0", 1) + s.password);
  RETURN_IF_ERROR(c.Cmd("AUTH PLAIN " + token, 235, 235, "AUTH PLAIN"));
  return base::Ok();
}

base::Status AuthLogin(SmtpConn& c, const SmtpSettings& s) {
  RETURN_IF_ERROR(c.Cmd("AUTH LOGIN", 334, 334));
  RETURN_IF_ERROR(c.Cmd(base::Base64StdEncode(s.user), 334, 334, "AUTH LOGIN"));
  RETURN_IF_ERROR(c.Cmd(base::Base64StdEncode(s.password), 235, 235, "AUTH LOGIN"));
  return base::Ok();
}

base::Status AuthCramMD5(SmtpConn& c, const SmtpSettings& s) {
  ASSIGN_OR_RETURN(Reply r, c.Cmd("AUTH CRAM-MD5", 334, 334));
  ASSIGN_OR_RETURN(std::string challenge, base::Base64StdDecode(r.lines.empty() ? "" : r.lines[0]));
  // The password is only the HMAC key; what is sent is the user name, a blank and the 16-byte
  // digest as 32 hex digits.
  const std::string answer = s.user + " " + base::HexEncode(Hmac(EVP_md5(), s.password, challenge));
  RETURN_IF_ERROR(c.Cmd(base::Base64StdEncode(answer), 235, 235, "AUTH CRAM-MD5"));
  return base::Ok();
}

// The value of one attribute ("r", "s", "i", "v") of a SCRAM message.
std::optional<std::string> ScramAttr(std::string_view msg, char name) {
  // Splits at commas and looks only at the first = of a part, so base64 padding survives: for
  // "r=abc,s=QQ==,i=4096" the name s gives "QQ==". A missing attribute gives nullopt.
  while (!msg.empty()) {
    const size_t comma = msg.find(',');
    std::string_view part = msg.substr(0, comma);
    if (part.size() >= 2 && part[0] == name && part[1] == '=') return std::string(part.substr(2));
    if (comma == std::string_view::npos) break;
    msg.remove_prefix(comma + 1);
  }
  return std::nullopt;
}

// RFC 5802 without channel binding: the password never travels, and the server proves that
// it knows the stored key as well.
base::Status AuthScram(SmtpConn& c, const SmtpSettings& s, const std::string& mech, const EVP_MD* md) {
  std::string user;
  // The characters = and , have a meaning of their own in SCRAM messages, so a user "a,b=c" is
  // sent as "a=2Cb=3Dc".
  for (char ch : s.user) user += ch == '=' ? "=3D" : ch == ',' ? "=2C" : std::string(1, ch);
  uint8_t raw[18];
  nakku::MustRandom(raw);
  const std::string cnonce = base::Base64StdEncode(std::span<const uint8_t>(raw));
  const std::string bare = "n=" + user + ",r=" + cnonce;
  ASSIGN_OR_RETURN(Reply first, c.Cmd("AUTH " + mech + " " + base::Base64StdEncode("n,," + bare), 334, 334,
                                      "AUTH " + mech));
  ASSIGN_OR_RETURN(std::string server_first,
                   base::Base64StdDecode(first.lines.empty() ? "" : first.lines[0]));
  // The server's nonce has to start with ours, which ties its answer to this exchange and not to
  // an earlier one.
  const auto nonce = ScramAttr(server_first, 'r');
  const auto salt_b64 = ScramAttr(server_first, 's');
  const auto rounds_text = ScramAttr(server_first, 'i');
  const int rounds = rounds_text ? std::atoi(rounds_text->c_str()) : 0;
  auto salt =
      salt_b64 ? base::Base64StdDecode(*salt_b64) : base::Result<std::string>(base::Fail(base::Error("")));
  // A bounded count keeps a hostile server from making the client spin.
  if (!nonce || !nonce->starts_with(cnonce) || !salt || rounds < 1 || rounds > 10'000'000) {
    // A lone * cancels the exchange; any reply will do, as the error is returned in any case.
    [[maybe_unused]] auto abort = c.Cmd("*", 0, 999);
    return base::Fail(base::Errorf("AUTH {}: the server's challenge is malformed", mech));
  }
  std::string salted(static_cast<size_t>(EVP_MD_get_size(md)), '\0');
  PKCS5_PBKDF2_HMAC(s.password.data(), static_cast<int>(s.password.size()),
                    reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size()),
                    rounds, md, static_cast<int>(salted.size()),
                    reinterpret_cast<unsigned char*>(salted.data()));
  const std::string without_proof = "c=biws,r=" + *nonce;
  // Both sides sign these three messages joined by commas, so they must be byte for byte what was
  // exchanged; bare and server_first are reused for that reason.
  const std::string auth = bare + "," + server_first + "," + without_proof;
  const std::string client_key = Hmac(md, salted, "Client Key");
  // The proof is the client key XORed with a signature made from the key's hash. A server that
  // stores only the hash can undo the XOR, hash the result and compare, without having the
  // password.
  std::string proof = Hmac(md, Digest(md, client_key), auth);
  for (size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<char>(proof[i] ^ client_key[i]);
  ASSIGN_OR_RETURN(
      Reply last, c.Cmd(base::Base64StdEncode(without_proof + ",p=" + base::Base64StdEncode(proof)), 235, 334,
                        "AUTH " + mech));
  // The server's proof comes with a 334 to answer or with the 235 itself.
  ASSIGN_OR_RETURN(std::string server_final, base::Base64StdDecode(last.lines.empty() ? "" : last.lines[0]));
  const std::string want = base::Base64StdEncode(Hmac(md, Hmac(md, salted, "Server Key"), auth));
  // A missing v attribute compares unequal too, so a server that sends no proof is refused.
  if (ScramAttr(server_final, 'v') != want) {
    if (last.code == 334) [[maybe_unused]]
      auto abort = c.Cmd("*", 0, 999);
    return base::Fail(base::Errorf("AUTH {}: the server did not prove that it knows the password", mech));
  }
  // With 334 the server still waits for an answer; the empty line lets it finish with 235.
  if (last.code == 334) RETURN_IF_ERROR(c.Cmd("", 235, 235, "AUTH " + mech));
  return base::Ok();
}

// Mechanisms in order of preference; PLAIN and LOGIN send the password itself and are used
// only over TLS.
base::Status Authenticate(SmtpConn& c, const SmtpSettings& s, const Extensions& ext) {
  // The first mechanism below that the server offers is final: if it fails, no weaker one is
  // tried.
  const std::vector<std::string> offered = ext.AuthMechanisms();
  if (offered.empty()) return base::Fail(base::Error("smtp: server doesn't support AUTH"));
  auto has = [&](std::string_view m) {
    return std::find(offered.begin(), offered.end(), m) != offered.end();
  };
  if (has("SCRAM-SHA-256")) return AuthScram(c, s, "SCRAM-SHA-256", EVP_sha256());
  if (has("SCRAM-SHA-1")) return AuthScram(c, s, "SCRAM-SHA-1", EVP_sha1());
  if (has("CRAM-MD5")) return AuthCramMD5(c, s);
  if (c.tls() && has("PLAIN")) return AuthPlain(c, s);
  if (c.tls() && has("LOGIN")) return AuthLogin(c, s);
  return base::Fail(base::Error(c.tls()
                                    ? "smtp: no supported authentication mechanism offered"
                                    : "smtp: the server offers no authentication mechanism usable without "
                                      "TLS"));
}

// The message with lines that begin with a dot doubled and CRLF line ends, then the end mark.
std::string DotStuffed(const std::string& data) {
  std::string out;
  out.reserve(data.size() + data.size() / 50 + 8);
  // Starts true so that a dot at the very beginning is doubled as well. For example ".a\n" becomes
  // "..a\r\n", followed by ".\r\n" as the end mark.
  bool line_start = true;
  for (size_t i = 0; i < data.size(); ++i) {
    const char ch = data[i];
    if (line_start && ch == '.') out.push_back('.');
    if (ch == '\n' && (i == 0 || data[i - 1] != '\r')) out.push_back('\r');
    out.push_back(ch);
    line_start = ch == '\n';
  }
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

base::Status SendSmtp(const SmtpSettings& s, const std::string& from, const std::vector<std::string>& to,
                      const std::string& data) {
  if (s.port < 1 || s.port > 65535) return base::Fail(base::Errorf("invalid port {}", s.port));
  SmtpConn c(s);
  RETURN_IF_ERROR(c.Dial());
  // With implicit TLS the server says nothing until the handshake is done, so it has to come
  // before the greeting is read.
  if (s.tls == SmtpTLS::kImplicit) RETURN_IF_ERROR(c.StartTLS());
  ASSIGN_OR_RETURN(Reply greeting, c.Read());
  if (greeting.code != 220) return base::Fail(base::Errorf("smtp: greeting: {}", greeting.Text()));
  ASSIGN_OR_RETURN(Extensions ext, Hello(c, s.helo));
  const bool want_starttls = s.tls == SmtpTLS::kStartTLS || s.tls == SmtpTLS::kOpportunistic;
  if (want_starttls && !c.tls()) {
    // Opportunistic goes on in plain text only if STARTTLS is not offered. Once it is, a refused
    // command or a failed handshake ends the call in this mode too.
    if (ext.Has("STARTTLS")) {
      RETURN_IF_ERROR(c.Cmd("STARTTLS", 220, 220));
      RETURN_IF_ERROR(c.StartTLS());
      // What was announced before the handshake no longer counts; servers often offer AUTH only
      // under TLS.
      ASSIGN_OR_RETURN(ext, Hello(c, s.helo));
    } else if (s.tls == SmtpTLS::kStartTLS) {
      return base::Fail(base::Error("smtp: the server does not offer STARTTLS, and TLS is required"));
    }
  }
  if (!s.user.empty()) RETURN_IF_ERROR(Authenticate(c, s, ext));
  RETURN_IF_ERROR(c.Cmd("MAIL FROM:<" + from + ">", 250, 250, "MAIL FROM"));
  // One refused recipient ends the call before DATA, so nobody gets the message. 251 means that
  // the server will forward it.
  for (const std::string& rcpt : to) RETURN_IF_ERROR(c.Cmd("RCPT TO:<" + rcpt + ">", 250, 251, "RCPT TO"));
  RETURN_IF_ERROR(c.Cmd("DATA", 354, 354));
  // The body is not a command line, so it bypasses Cmd; the reply to its end mark is read next,
  // and only 250 means accepted.
  RETURN_IF_ERROR(c.Write(DotStuffed(data)));
  ASSIGN_OR_RETURN(Reply sent, c.Read());
  if (sent.code != 250) return base::Fail(base::Errorf("DATA: {}", sent.Text()));
  // The message is accepted; a failed goodbye changes nothing.
  [[maybe_unused]] auto bye = c.Cmd("QUIT", 221, 221);
  return base::Ok();
}

}  // namespace skrivo::api::messaging
