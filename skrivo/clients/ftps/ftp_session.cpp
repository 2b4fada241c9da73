/*
 * Speaks FTP as a client, in plain text or over TLS, with blocking calls built from Asio's
 * asynchronous ones. Dial opens the control Channel; commands then go through Exchange, which
 * sends a line and reads one reply. Transfers start in OpenData, which gives a second Channel that
 * a Retrieval reads or an Upstream writes, and they end with closing that Channel and reading the
 * server's final reply. That reply must be consumed before the next command, or it would be taken
 * as the next command's answer. Data connections share the control connection's TLS context and
 * offer its latest session again.
 */
#include "skrivo/clients/ftps/ftp_session.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <charconv>
#include <optional>

#include "kavel/kavel/copy.h"
#include "nakku/utf8.h"

namespace skrivo::clients::ftps {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;

// Prefixes the system's message with the step that failed, as in "connect: Connection refused".
base::Error Net(const error_code& ec, std::string_view what) {
  return base::Error(std::string(what) + ": " + ec.message());
}

// Runs one asynchronous operation to its end or until limit; on time-out the socket's work is
// cancelled and the result is a time-out error.
struct Outcome {
  error_code ec;
  size_t n = 0;
};

// start receives the completion handler and must launch exactly one operation on sock. The
// io_context is run only in here, so a session does one thing at a time and must not be used from
// two threads at once.
template <typename Start>
Outcome RunFor(asio::io_context& io, tcp::socket& sock, std::chrono::milliseconds limit, Start start) {
  std::optional<Outcome> done;
  start([&done](error_code ec, auto... rest) {
    Outcome o{ec, 0};
    // Reads and writes report a byte count next to the error; connects and handshakes report only
    // the error, and n stays 0.
    if constexpr (sizeof...(rest) == 1) ((o.n = static_cast<size_t>(rest)), ...);
    done = o;
  });
  // The previous run left the context stopped when its work ran out; without a restart, run_for
  // would return at once.
  io.restart();
  io.run_for(limit);
  // The cancelled handler still refers to done on this stack frame, so the context is run until
  // that handler has finished. Whatever it reports is dropped, and the caller sees the time-out.
  if (!done) {
    error_code ignored;
    sock.cancel(ignored);
    io.restart();
    io.run();
    return {asio::error::timed_out, 0};
  }
  return *done;
}

// A connection that is plain TCP or TLS over it, read and written the same way.
class Channel {
 public:
  Channel(asio::io_context& io, ssl::context& ctx) : io_(io), stream_(io, ctx) {}

  // Timeouts cancel work on this lowest layer, which also ends a TLS operation running on top of
  // it.
  tcp::socket& Socket() { return stream_.next_layer(); }
  SSL* Native() { return stream_.native_handle(); }
  bool Tls() const { return tls_; }

  [[nodiscard]] base::Status Connect(const tcp::resolver::results_type& eps,
                                     std::chrono::milliseconds limit) {
    // Tries the resolved addresses in turn, all within one limit. The extra lambda drops the
    // endpoint that was reached, so that RunFor's handler gets just the error.
    auto o = RunFor(io_, Socket(), limit, [&](auto h) {
      asio::async_connect(Socket(), eps, [h](error_code ec, const tcp::endpoint&) mutable { h(ec); });
    });
    if (o.ec) return base::Fail(Net(o.ec, "connect"));
    Socket().set_option(tcp::no_delay(true));
    return base::Ok();
  }

  [[nodiscard]] base::Status ConnectTo(const tcp::endpoint& ep, std::chrono::milliseconds limit) {
    auto o = RunFor(io_, Socket(), limit, [&](auto h) { Socket().async_connect(ep, h); });
    if (o.ec) return base::Fail(Net(o.ec, "data connection"));
    error_code ignored;
    Socket().set_option(tcp::no_delay(true), ignored);  // the last record and close_notify go at once
    return base::Ok();
  }

  // TLS from here on; session, when given, is offered for resumption.
  [[nodiscard]] base::Status Handshake(const DialSettings& s, SSL_SESSION* session,
                                       std::chrono::milliseconds limit) {
    // The server name, the verify mode and the session to resume all have to be set before the
    // handshake starts.
    if (!s.server_name.empty()) SSL_set_tlsext_host_name(Native(), s.server_name.c_str());
    if (s.verify) {
      stream_.set_verify_mode(ssl::verify_peer);
      stream_.set_verify_callback(ssl::host_name_verification(s.server_name));
    } else {
      stream_.set_verify_mode(ssl::verify_none);
    }
    // OpenSSL takes its own reference here, so the caller may free or replace its session
    // afterwards.
    if (session != nullptr) SSL_set_session(Native(), session);
    auto o =
        RunFor(io_, Socket(), limit, [&](auto h) { stream_.async_handshake(ssl::stream_base::client, h); });
    if (o.ec) return base::Fail(Net(o.ec, "TLS handshake"));
    // Set only after success: reads and writes switch to TLS from now on, and a Shutdown after a
    // failed handshake sends no close_notify.
    tls_ = true;
    return base::Ok();
  }

  // Returns as soon as some bytes are there; limit therefore bounds the wait for the next piece,
  // not the whole transfer.
  Outcome ReadSome(std::span<uint8_t> buf, std::chrono::milliseconds limit) {
    auto b = asio::buffer(buf.data(), buf.size());
    if (tls_) return RunFor(io_, Socket(), limit, [&](auto h) { stream_.async_read_some(b, h); });
    return RunFor(io_, Socket(), limit, [&](auto h) { Socket().async_read_some(b, h); });
  }

  Outcome WriteAll(std::span<const uint8_t> buf, std::chrono::milliseconds limit) {
    auto b = asio::buffer(buf.data(), buf.size());
    if (tls_) return RunFor(io_, Socket(), limit, [&](auto h) { asio::async_write(stream_, b, h); });
    return RunFor(io_, Socket(), limit, [&](auto h) { asio::async_write(Socket(), b, h); });
  }

  // Sends TLS close_notify (waiting briefly for the peer's) and closes the socket.
  void Shutdown(std::chrono::milliseconds limit) {
    if (tls_) (void)RunFor(io_, Socket(), limit, [&](auto h) { stream_.async_shutdown(h); });
    error_code ignored;
    Socket().shutdown(tcp::socket::shutdown_both, ignored);
    Socket().close(ignored);
  }

 private:
  asio::io_context& io_;
  ssl::stream<tcp::socket> stream_;
  bool tls_ = false;
};

// Some servers close the data socket without a TLS close_notify, which Asio reports as a truncated
// stream. It counts as the end here, and the reply read in FinalReply tells whether the transfer
// was complete.
bool EndOfStream(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

struct Reply {
  int code = 0;
  std::string text;  // every line, joined by "\n"
  std::string Message() const { return text; }
};

// The data connection of a store as a writer. Small writes are gathered up to one chunk, so a
// producer writing a few bytes at a time does not cost a TLS record and a packet each.
class Upstream final : public DataWriter {
 public:
  Upstream(Channel& data, std::chrono::milliseconds limit) : data_(data), limit_(limit) {}

  // Data that still fits is only copied, so success does not yet mean it was sent. With 200 KiB
  // pending, a write of 100 KiB exceeds the 256 KiB chunk: the 200 KiB go out first, then the new
  // bytes directly, which keeps the order.
  kavel::IOResult Write(std::span<const uint8_t> buf) override {
    if (Failed()) return {0, err_};
    if (pending_.size() + buf.size() <= kChunk) {
      if (pending_.capacity() < kChunk) pending_.reserve(kChunk);
      pending_.insert(pending_.end(), buf.begin(), buf.end());
      return {buf.size(), {}};
    }
    if (auto st = Flush(); !st) return {0, st.error()};
    if (!Send(buf)) return {0, err_};
    return {buf.size(), {}};
  }

  // The first error sticks: later writes and flushes return it without touching the connection.
  bool Failed() const override { return !err_.ok(); }
  const base::Error& error() const { return err_; }

  // Has to run once after the last Write, or the gathered tail is never sent.
  base::Status Flush() {
    if (Failed()) return base::Fail(err_);
    if (!pending_.empty() && !Send(pending_)) return base::Fail(err_);
    pending_.clear();
    return base::Ok();
  }

 private:
  bool Send(std::span<const uint8_t> buf) {
    Outcome o = data_.WriteAll(buf, limit_);
    if (o.ec) err_ = Net(o.ec, "data connection");
    return !o.ec;
  }

  Channel& data_;
  std::chrono::milliseconds limit_;
  std::vector<uint8_t> pending_;
  base::Error err_;
};

class FtpSession;

// The reading side of a transfer. It borrows the session, which must outlive it, and until it is
// closed the control connection still owes a final reply, so no other command may be sent.
class Retrieval final : public DataReader {
 public:
  Retrieval(FtpSession& s, std::unique_ptr<Channel> data) : s_(s), data_(std::move(data)) {}
  ~Retrieval() override;
  kavel::IOResult Read(std::span<uint8_t> buf) override;
  base::Status Close() override;

 private:
  FtpSession& s_;
  std::unique_ptr<Channel> data_;
  bool closed_ = false;
};

class FtpSession final : public Session {
 public:
  // The context keeps a pointer to this object for the callback, so a session must not move; Dial
  // creates it on the heap. The callback is in place before the first handshake, and as data
  // connections use the same context, their new sessions arrive there too.
  explicit FtpSession(DialSettings s) : s_(std::move(s)), ctx_(ssl::context::tls_client) {
    ctx_.set_default_verify_paths();
    // The control connection's session (a TLS 1.3 ticket arrives after the handshake) is
    // offered again by every data connection, as servers demand.
    SSL_CTX_set_session_cache_mode(ctx_.native_handle(),
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    // Asio keeps its own verify callback in the context's app data: ours goes in a slot of its own.
    SSL_CTX_set_ex_data(ctx_.native_handle(), SessionSlot(), this);
    SSL_CTX_sess_set_new_cb(ctx_.native_handle(), &FtpSession::OnNewSession);
  }

  // The index is requested from OpenSSL once per process and shared by all sessions.
  static int SessionSlot() {
    static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return slot;
  }

  // Keeps only the newest session. Returning 1 takes over the reference OpenSSL hands in, so the
  // old one is freed here and the last one in the destructor; returning 0 leaves the reference
  // with OpenSSL.
  static int OnNewSession(SSL* ssl, SSL_SESSION* session) {
    auto* self = static_cast<FtpSession*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), SessionSlot()));
    (void)ssl;
    if (self == nullptr) return 0;
    if (self->session_ != nullptr) SSL_SESSION_free(self->session_);
    self->session_ = session;
    return 1;  // the reference is ours now
  }
  ~FtpSession() override {
    if (session_ != nullptr) SSL_SESSION_free(session_);
  }

  // Must succeed before any other call. Implicit TLS encrypts before the greeting, while explicit
  // TLS reads the greeting in plain text and encrypts only after the server has accepted AUTH TLS
  // with 234.
  base::Status Open() {
    error_code ec;
    tcp::resolver resolver(io_);
    auto eps = resolver.resolve(s_.host, s_.port, ec);
    if (ec) return base::Fail(Net(ec, "resolve " + s_.host));
    ctl_ = std::make_unique<Channel>(io_, ctx_);
    RETURN_IF_ERROR(ctl_->Connect(eps, s_.connect_timeout));
    if (s_.tls == TlsMode::kImplicit) RETURN_IF_ERROR(ctl_->Handshake(s_, nullptr, s_.connect_timeout));
    ASSIGN_OR_RETURN(Reply greeting, ReadReply());
    if (greeting.code != 220) return base::Fail(base::Error("server greeting: " + greeting.Message()));
    if (s_.tls == TlsMode::kExplicit) {
      ASSIGN_OR_RETURN(Reply r, Exchange("AUTH TLS"));
      if (r.code != 234) return base::Fail(base::Error("AUTH TLS: " + r.Message()));
      RETURN_IF_ERROR(ctl_->Handshake(s_, nullptr, s_.connect_timeout));
    }
    return base::Ok();
  }

  base::Status Login(const std::string& user, const std::string& password) override {
    ASSIGN_OR_RETURN(Reply r, Exchange("USER " + user));
    // A server that needs no password answers USER with 230 at once, and PASS is skipped.
    if (r.code == 331) {
      ASSIGN_OR_RETURN(r, Exchange("PASS " + password));
      if (r.code == 332) return base::Fail(base::Error("the server asks for an account: " + r.Message()));
    }
    if (r.code != 230 && r.code != 202) return base::Fail(base::Error(r.Message()));
    // A refused FEAT is no error: the flags stay false, and listings use LIST and transfers PASV
    // on an IPv4 connection.
    if (auto feat = Exchange("FEAT"); feat && feat->code == 211) ReadFeatures(feat->text);
    // Binary type, so the server does not convert line ends in file contents.
    RETURN_IF_ERROR(Command("TYPE I", 200));
    if (utf8_) (void)Exchange("OPTS UTF8 ON");
    if (ctl_->Tls()) {
      // PBSZ has to come before PROT. After PROT P the server expects TLS on each data connection,
      // which is what OpenData does whenever the control connection is encrypted.
      RETURN_IF_ERROR(Command("PBSZ 0", 200));
      RETURN_IF_ERROR(Command("PROT P", 200));
    }
    return base::Ok();
  }

  base::Status Command(const std::string& text, int expected) override {
    ASSIGN_OR_RETURN(Reply r, Exchange(text));
    if (r.code != expected) return base::Fail(base::Error(r.Message()));
    return base::Ok();
  }

  // Uses MLSD when the server announced it and LIST otherwise. Lines the parser rejects are left
  // out silently, as are "." and "..". All lines share one now, so the years in a listing are
  // decided alike.
  base::Result<std::vector<ListEntry>> List(const std::string& path) override {
    const bool machine = mlsd_;
    ASSIGN_OR_RETURN(std::string body, ReadWhole((machine ? "MLSD" : "LIST") + Arg(path)));
    std::vector<ListEntry> out;
    const auto now = std::chrono::system_clock::now();
    size_t start = 0;
    while (start < body.size()) {
      size_t nl = body.find('\n', start);
      if (nl == std::string::npos) nl = body.size();
      std::string_view line(body.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      auto e = machine ? ParseMlsdLine(line) : ParseListLine(line, now);
      if (e && e->name != "." && e->name != "..") out.push_back(std::move(*e));
      start = nl + 1;
    }
    return out;
  }

  // The two commands form a pair: 350 means the server holds the old name and waits for RNTO.
  base::Status Rename(const std::string& from, const std::string& to) override {
    RETURN_IF_ERROR(Command("RNFR " + from, 350));
    return Command("RNTO " + to, 250);
  }

  // The caller must close the reader to learn whether the server considers the file complete;
  // reaching the end of the data is not enough.
  base::Result<std::unique_ptr<DataReader>> Retrieve(const std::string& path) override {
    ASSIGN_OR_RETURN(auto data, OpenData("RETR " + path));
    return std::unique_ptr<DataReader>(std::make_unique<Retrieval>(*this, std::move(data)));
  }

  base::Status StoreFrom(const std::string& path,
                         const std::function<base::Status(DataWriter&)>& produce) override {
    ASSIGN_OR_RETURN(auto data, OpenData("STOR " + path));
    Upstream out(*data, s_.io_timeout);
    base::Status produced = produce(out);
    // Closing the data connection is how the server learns that the file ends, so the gathered
    // bytes must go out before it and the final reply can only be read after it.
    if (produced) produced = out.Flush();
    // A producer that gave up still lets the server finish; the caller removes what it got.
    data->Shutdown(std::chrono::seconds(5));
    base::Status done = FinalReply();
    // A broken data connection is reported first, then the producer's own error, and the server's
    // verdict only when both went well.
    if (out.Failed()) return base::Fail(out.error());
    return produced ? done : produced;
  }

  // The socket is closed whether or not the server answers, so the session cannot be used
  // afterwards.
  base::Status Quit() override {
    auto r = Exchange("QUIT");
    ctl_->Shutdown(std::chrono::seconds(2));
    if (!r) return base::Fail(r.error());
    if (r->code != 221) return base::Fail(base::Error(r->Message()));
    return base::Ok();
  }

  // The server's verdict on a finished transfer.
  base::Status FinalReply() {
    ASSIGN_OR_RETURN(Reply r, ReadReply());
    if (r.code != 226 && r.code != 250) return base::Fail(base::Error(r.Message()));
    return base::Ok();
  }

  const DialSettings& settings() const { return s_; }

 private:
  // Without a path the command goes out bare, and the server lists its current folder.
  static std::string Arg(const std::string& path) { return path.empty() ? "" : " " + path; }

  void ReadFeatures(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      if (nl == std::string::npos) nl = text.size();
      const std::string line =
          nakku::AsciiUpper(nakku::TrimAscii(std::string_view(text).substr(start, nl - start), " "));
      // Feature lines are indented, hence the trimming. Servers announce MLST for both commands,
      // so either word turns on MLSD.
      if (line.starts_with("MLSD") || line.starts_with("MLST")) mlsd_ = true;
      if (line.starts_with("UTF8")) utf8_ = true;
      if (line.starts_with("EPSV")) epsv_ = true;
      start = nl + 1;
    }
  }

  // The text is checked first because a line break in a path would end the command early and start
  // another one.
  base::Result<Reply> Exchange(const std::string& text) {
    if (!SafeCommandText(text)) return base::Fail(base::Error("refusing a command holding CR or LF"));
    const std::string line = text + "\r\n";
    Outcome o = ctl_->WriteAll(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(line.data()), line.size()), s_.io_timeout);
    if (o.ec) return base::Fail(Net(o.ec, "control connection"));
    return ReadReply();
  }

  // Bytes that arrive after the line end stay in pending_ for the next call, as one read can bring
  // several lines.
  base::Result<std::string> ReadLine() {
    for (;;) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (pending_.size() > 64 * 1024) return base::Fail(base::Error("reply line too long"));
      std::array<uint8_t, 4096> buf;
      Outcome o = ctl_->ReadSome(buf, s_.io_timeout);
      if (o.ec) return base::Fail(Net(o.ec, "control connection"));
      pending_.append(reinterpret_cast<const char*>(buf.data()), o.n);
    }
  }

  // Gives 0 unless the first three characters form a number: "220-Hi" gives 220, "22 x" gives 0.
  static int CodeOf(std::string_view line) {
    int code = 0;
    if (line.size() < 3) return 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + 3, code);
    return ec == std::errc() && p == line.data() + 3 ? code : 0;
  }

  base::Result<Reply> ReadReply() {
    ASSIGN_OR_RETURN(std::string first, ReadLine());
    Reply r;
    r.code = CodeOf(first);
    if (r.code == 0) return base::Fail(base::Error("malformed reply: " + first));
    r.text = first;
    if (first.size() > 3 && first[3] == '-') {
      // A reply that opens with "211-" runs until a line starting with "211 " or consisting of
      // just "211". Lines in between are kept as text, even when they begin with another number.
      const std::string end = first.substr(0, 3) + " ";
      for (;;) {
        ASSIGN_OR_RETURN(std::string more, ReadLine());
        r.text += "\n" + more;
        if (more.starts_with(end) || more == first.substr(0, 3)) break;
      }
    }
    return r;
  }

  // The passive address: the port from EPSV or PASV, always on the control connection's peer
  // (a PASV reply's address is not followed, so a server cannot point us elsewhere).
  base::Result<tcp::endpoint> Passive() {
    error_code ec;
    const tcp::endpoint peer = ctl_->Socket().remote_endpoint(ec);
    if (ec) return base::Fail(Net(ec, "control connection"));
    // An IPv6 peer gets EPSV even when FEAT did not list it, because a PASV reply can only express
    // an IPv4 address.
    if (epsv_ || peer.address().is_v6()) {
      auto r = Exchange("EPSV");
      if (r && r->code == 229) {
        size_t open = r->text.find("(|||");
        int port = 0;
        if (open != std::string::npos) {
          // Skips the four characters "(|||"; in "(|||50123|)" the number then ends at the next
          // bar, giving port 50123.
          const char* b = r->text.data() + open + 4;
          auto [p, ec] = std::from_chars(b, r->text.data() + r->text.size(), port);
          if (ec == std::errc() && port > 0 && port < 65536)
            return tcp::endpoint(peer.address(), static_cast<unsigned short>(port));
        }
      }
      // An exchange that failed outright ends here; an answer without a usable port goes on to
      // PASV.
      if (!r) return base::Fail(r.error());
    }
    ASSIGN_OR_RETURN(Reply r, Exchange("PASV"));
    if (r.code != 227) return base::Fail(base::Error("PASV: " + r.Message()));
    size_t open = r.text.find('(');
    std::array<int, 6> v{};
    if (open == std::string::npos) return base::Fail(base::Error("PASV reply without address: " + r.text));
    const char* p = r.text.data() + open + 1;
    const char* end = r.text.data() + r.text.size();
    for (int i = 0; i < 6; ++i) {
      auto [q, ec] = std::from_chars(p, end, v[i]);
      if (ec != std::errc() || v[i] < 0 || v[i] > 255)
        return base::Fail(base::Error("bad PASV reply: " + r.text));
      p = q + 1;
    }
    // The last two numbers are the high and low byte of the port: "(10,0,0,5,195,80)" gives 195 *
    // 256 + 80 = 50000.
    return tcp::endpoint(peer.address(), static_cast<unsigned short>(v[4] * 256 + v[5]));
  }

  // Returns a data connection ready for use, after the server has accepted the command. From then
  // on the caller owes a Shutdown followed by FinalReply.
  base::Result<std::unique_ptr<Channel>> OpenData(const std::string& command) {
    // Exchange would refuse the text as well, but only after a passive port had been asked for and
    // connected.
    if (!SafeCommandText(command)) return base::Fail(base::Error("refusing a command holding CR or LF"));
    ASSIGN_OR_RETURN(tcp::endpoint ep, Passive());
    auto data = std::make_unique<Channel>(io_, ctx_);
    // In passive mode the client connects before it sends the command, so the server finds the
    // connection waiting.
    RETURN_IF_ERROR(data->ConnectTo(ep, s_.connect_timeout));
    ASSIGN_OR_RETURN(Reply r, Exchange(command));
    // 150 and 125 announce that data follows. Any other code ends the transfer at once, so no
    // final reply is awaited.
    if (r.code != 150 && r.code != 125) {
      data->Shutdown(std::chrono::milliseconds(0));
      return base::Fail(base::Error(r.Message()));
    }
    if (ctl_->Tls()) {
      if (auto st = data->Handshake(s_, session_, s_.io_timeout); !st) {
        // The command was already accepted, so the server still sends a closing reply; it is read
        // and dropped here to keep later commands in step.
        data->Shutdown(std::chrono::milliseconds(0));
        (void)ReadReply();
        return base::Fail(st.error());
      }
    }
    return data;
  }

  // A listing's whole text.
  base::Result<std::string> ReadWhole(const std::string& command) {
    ASSIGN_OR_RETURN(auto data, OpenData(command));
    Retrieval r(*this, std::move(data));
    std::string out;
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      kavel::IOResult got = r.Read(buf);
      // Bytes are added before the result is examined, so none are lost if they come together with
      // an end or an error.
      out.append(reinterpret_cast<const char*>(buf.data()), got.n);
      if (got.eof()) break;
      if (!got.ok()) {
        (void)r.Close();
        return base::Fail(got.err);
      }
    }
    // A listing counts only if the server confirms it, so a text cut short is not returned as a
    // whole folder.
    RETURN_IF_ERROR(r.Close());
    return out;
  }

  friend class Retrieval;
  // Members are destroyed in reverse order: the control Channel goes before the TLS context and
  // the io_context it was built on.
  DialSettings s_;
  asio::io_context io_;
  ssl::context ctx_;
  std::unique_ptr<Channel> ctl_;
  std::string pending_;
  SSL_SESSION* session_ = nullptr;
  bool mlsd_ = false, utf8_ = false, epsv_ = false;
};

// A reader dropped without Close still has to take the final reply off the control connection; its
// verdict is lost here.
Retrieval::~Retrieval() {
  if (!closed_) (void)Close();
}

kavel::IOResult Retrieval::Read(std::span<uint8_t> buf) {
  if (closed_) return {0, kavel::ErrClosed};
  // An empty buffer is not the end of the stream, though a read of zero bytes below would be
  // reported as one.
  if (buf.empty()) return {};
  Outcome o = data_->ReadSome(buf, s_.settings().io_timeout);
  // Bytes take precedence over an error that came with them.
  if (o.n > 0) return {o.n, {}};
  if (EndOfStream(o.ec)) return {0, kavel::ErrEOF};
  if (o.ec) return {0, Net(o.ec, "data connection")};
  return {0, kavel::ErrEOF};
}

base::Status Retrieval::Close() {
  if (closed_) return base::Ok();
  // Set before the work, so that a repeated Close or the destructor does not wait for a second
  // reply. Only the first call reports the server's verdict.
  closed_ = true;
  data_->Shutdown(std::chrono::seconds(2));
  return s_.FinalReply();
}

}  // namespace

// Copies the reader into the data connection; a copy error becomes the producer's error in
// StoreFrom, which still completes the exchange with the server.
base::Status Session::Store(const std::string& path, kavel::Reader& from) {
  return StoreFrom(path, [&from](DataWriter& out) -> base::Status {
    kavel::CopyResult r = kavel::CopyContents(out, from);
    if (!r.err.ok()) return base::Fail(r.err);
    return base::Ok();
  });
}

bool SafeCommandText(std::string_view text) {
  // The length is given explicitly because the set contains a NUL, at which a plain string literal
  // would end.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Hands out a session that is connected and greeted but not logged in; Login comes next. If Open
// fails, the half-open session is destroyed on return.
base::Result<std::unique_ptr<Session>> Session::Dial(const DialSettings& settings) {
  auto s = std::make_unique<FtpSession>(settings);
  RETURN_IF_ERROR(s->Open());
  return std::unique_ptr<Session>(std::move(s));
}

}  // namespace skrivo::clients::ftps
