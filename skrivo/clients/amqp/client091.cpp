// Client091 over librabbitmq. One connection and one channel; librabbitmq connections are not
// thread-safe, so every use of the connection holds conn_mu. One reader thread takes the
// deliveries of every consumer of the connection and files them under the queue the script named.
#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include "nakku/url.h"
#include "nakku/utf8.h"
#include "skrivo/clients/amqp/amqp_client.h"
#include "skrivo/clients/url.h"

namespace skrivo::clients::amqp {
namespace {

constexpr std::string_view kType = "AmqpClient091";
constexpr amqp_channel_t kChannel = 1;

std::string W(std::string_view method) {
  return std::string(kType) + "." + std::string(method);
}

std::string Text(amqp_bytes_t b) {
  return b.bytes == nullptr ? std::string() : std::string(static_cast<const char*>(b.bytes), b.len);
}

// The text of an RPC reply that is not a success, in the form the broker's refusals take.
std::string ReplyError(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "";
    case AMQP_RESPONSE_NONE:
      return "missing RPC reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        auto* m = static_cast<amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        auto* m = static_cast<amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("Exception ({}) Reason: \"{}\"", m->reply_code, Text(m->reply_text));
      }
      return fmt::format("unexpected server method {:#x}", r.reply.id);
  }
  return "unknown reply";
}

struct Dial {
  std::string scheme, host, vhost;
  int port = 5672;
  std::string url;  // as dialled, with User and Pass
};

}  // namespace

struct Client091::State {
  std::mutex conn_mu;
  amqp_connection_state_t conn = nullptr;
  uint64_t generation = 0;
  std::map<std::string, std::string> consumers;  // consumer tag -> queue as the script named it
  std::atomic<bool> stop{false};
  std::thread reader;

  struct Pending {
    Msg msg;
    uint64_t tag = 0;
    uint64_t generation = 0;
  };
  std::mutex list_mu;
  std::vector<Pending> list;
  std::shared_ptr<Logger> log;

  ~State() { Shutdown(false); }

  // Stops the reader and closes the connection; the error of the close, if any.
  std::string Shutdown(bool graceful) {
    stop = true;
    if (reader.joinable()) reader.join();
    stop = false;
    std::lock_guard lk(conn_mu);
    if (conn == nullptr) return "";
    std::string err;
    if (graceful) {
      (void)amqp_channel_close(conn, kChannel, AMQP_REPLY_SUCCESS);
      amqp_rpc_reply_t r = amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      err = ReplyError(r);
      // A connection the broker or the network already ended counts as closed.
      if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION &&
          (r.library_error == AMQP_STATUS_CONNECTION_CLOSED || r.library_error == AMQP_STATUS_SOCKET_ERROR ||
           r.library_error == AMQP_STATUS_SOCKET_CLOSED))
        err.clear();
      if (err.find("Exception (504)") != std::string::npos) err.clear();
    }
    amqp_destroy_connection(conn);
    conn = nullptr;
    consumers.clear();
    ++generation;
    return err;
  }

  void StartReader() {
    if (reader.joinable()) return;
    reader = std::thread([this] { Read(); });
  }

  // Takes deliveries until Close or until the connection ends.
  void Read() {
    while (!stop) {
      int fd = -1;
      bool buffered = false;
      {
        std::lock_guard lk(conn_mu);
        if (conn == nullptr) return;
        fd = amqp_get_sockfd(conn);
        buffered = amqp_data_in_buffer(conn) || amqp_frames_enqueued(conn);
      }
      if (!buffered) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
      }
      std::lock_guard lk(conn_mu);
      if (!TakeOne()) return;
    }
  }

  // One delivery or other frame, under conn_mu; false when the connection is over.
  bool TakeOne() {
    amqp_maybe_release_buffers(conn);
    amqp_envelope_t env;
    timeval tv{0, 0};
    amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &tv, 0);
    if (r.reply_type == AMQP_RESPONSE_NORMAL) {
      Pending p;
      p.msg.ReceivedAt = std::chrono::system_clock::now();
      auto it = consumers.find(Text(env.consumer_tag));
      p.msg.Queue = it != consumers.end() ? it->second : Text(env.routing_key);
      p.msg.Message = Text(env.message.body);
      p.tag = env.delivery_tag;
      p.generation = generation;
      amqp_destroy_envelope(&env);
      std::lock_guard lk(list_mu);
      list.push_back(std::move(p));
      return true;
    }
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_TIMEOUT)
      return true;
    if (r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION && r.library_error == AMQP_STATUS_UNEXPECTED_STATE) {
      // A frame that is no delivery: a closing channel or connection ends the consumers.
      amqp_frame_t frame;
      if (amqp_simple_wait_frame_noblock(conn, &frame, &tv) != AMQP_STATUS_OK) return true;
      if (frame.frame_type == AMQP_FRAME_METHOD && (frame.payload.method.id == AMQP_CHANNEL_CLOSE_METHOD ||
                                                    frame.payload.method.id == AMQP_CONNECTION_CLOSE_METHOD))
        return false;
      return true;
    }
    return false;
  }
};

Client091::Client091() : state_(std::make_shared<State>()), logger_(std::make_shared<DiscardLogger>()) {}

Client091::~Client091() = default;

void Client091::SetMeta(std::shared_ptr<Logger> logger) {
  logger_ = logger ? std::move(logger) : std::make_shared<DiscardLogger>();
}

bool Client091::Connect() {
  const std::string where = W("Connect");
  auto parsed = ParseUrl(URL);
  if (!parsed) {
    logger_->Error(where, "invalid URL: cannot parse " + RedactURL(URL));
    return false;
  }
  Dial d;
  d.scheme = nakku::AsciiLower(parsed->scheme);
  if (d.scheme != "amqp" && d.scheme != "amqps") {
    logger_->Error(where, "invalid URL: scheme must be \"amqp\" or \"amqps\"");
    return false;
  }
  d.host = parsed->host;
  d.port = d.scheme == "amqps" ? 5671 : 5672;
  if (!parsed->port.empty()) d.port = std::stoi(parsed->port);
  d.vhost = parsed->path.size() > 1 ? nakku::PercentDecode(parsed->path.substr(1), false) : "/";
  const std::string host = d.host.find(':') != std::string::npos ? "[" + d.host + "]" : d.host;
  d.url = d.scheme + "://" + User + ":" + Pass + "@" + host +
          (parsed->port.empty() ? "" : ":" + parsed->port) + (parsed->path == "/" ? "" : parsed->path);
  const std::string shown = RedactURL(d.url);
  if (d.scheme == "amqp" && (!User.empty() || !Pass.empty()) && !InsecurePlainAuth) {
    logger_->Error(where, fmt::format("connect failed ({}): refusing to send the password without TLS "
                                      "(use amqps, or set InsecurePlainAuth)",
                                      shown));
    return false;
  }
  // A new connection never leaves the old one's consumers running.
  (void)state_->Shutdown(true);

  amqp_connection_state_t conn = amqp_new_connection();
  auto fail = [&](const std::string& msg) {
    amqp_destroy_connection(conn);
    logger_->Error(where, msg);
    return false;
  };
  amqp_socket_t* sock = d.scheme == "amqps" ? amqp_ssl_socket_new(conn) : amqp_tcp_socket_new(conn);
  if (sock == nullptr) return fail(fmt::format("connect failed ({}): cannot make a socket", shown));
  if (d.scheme == "amqps") {
    amqp_ssl_socket_set_verify_peer(sock, 1);
    amqp_ssl_socket_set_verify_hostname(sock, 1);
    // librabbitmq trusts nothing by itself: give it the system's trusted certificates.
    if (const std::string ca = TrustedCertificates(); !ca.empty())
      (void)amqp_ssl_socket_set_cacert(sock, ca.c_str());
  }
  timeval tv{30, 0};
  if (int rc = amqp_socket_open_noblock(sock, d.host.c_str(), d.port, &tv); rc != AMQP_STATUS_OK)
    return fail(fmt::format("connect failed ({}): {}", shown, amqp_error_string2(rc)));
  amqp_rpc_reply_t r = amqp_login(conn, d.vhost.c_str(), 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                  AMQP_SASL_METHOD_PLAIN, User.c_str(), Pass.c_str());
  if (r.reply_type != AMQP_RESPONSE_NORMAL)
    return fail(fmt::format("connect failed ({}): {}", shown, ReplyError(r)));
  amqp_channel_open(conn, kChannel);
  if (r = amqp_get_rpc_reply(conn); r.reply_type != AMQP_RESPONSE_NORMAL) {
    (void)amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    return fail("channel open failed: " + ReplyError(r));
  }
  {
    std::lock_guard lk(state_->conn_mu);
    state_->conn = conn;
  }
  state_->log = logger_;
  logger_->Info(where, "connected to " + shown);
  return true;
}

bool Client091::Close() {
  const std::string err = state_->Shutdown(true);
  if (!err.empty()) {
    logger_->Error(W("Close"), "close error: " + err);
    return false;
  }
  logger_->Info(W("Close"), "connection closed");
  return true;
}

void Client091::MonitorQueue(const std::string& queue) {
  const std::string where = W("MonitorQueue");
  std::lock_guard lk(state_->conn_mu);
  amqp_connection_state_t conn = state_->conn;
  if (conn == nullptr) {
    logger_->Error(where, fmt::format("queue declare [{}] failed: not connected", queue));
    return;
  }
  amqp_queue_declare_ok_t* ok =
      amqp_queue_declare(conn, kChannel, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table);
  if (ok == nullptr) {
    logger_->Error(where,
                   fmt::format("queue declare [{}] failed: {}", queue, ReplyError(amqp_get_rpc_reply(conn))));
    return;
  }
  const std::string declared = Text(ok->queue);
  // Acknowledged by GetMessages once the script has them, never on delivery.
  amqp_basic_consume_ok_t* consumed =
      amqp_basic_consume(conn, kChannel, amqp_cstring_bytes(declared.c_str()), amqp_empty_bytes, 0,
                         /*no_ack=*/0, 0, amqp_empty_table);
  if (consumed == nullptr) {
    logger_->Error(where,
                   fmt::format("consume [{}] failed: {}", queue, ReplyError(amqp_get_rpc_reply(conn))));
    return;
  }
  state_->consumers[Text(consumed->consumer_tag)] = queue;
  logger_->Info(where, fmt::format("monitoring queue [{}]", queue));
  state_->StartReader();
}

std::vector<Msg> Client091::GetMessages() {
  std::vector<State::Pending> taken;
  {
    std::lock_guard lk(state_->list_mu);
    taken.swap(state_->list);
  }
  std::vector<Msg> out;
  out.reserve(taken.size());
  std::lock_guard lk(state_->conn_mu);
  for (auto& p : taken) {
    // Messages of an earlier connection went back to their queue when it closed.
    if (state_->conn != nullptr && p.generation == state_->generation) {
      if (int rc = amqp_basic_ack(state_->conn, kChannel, p.tag, 0); rc != AMQP_STATUS_OK)
        logger_->Error(W("GetMessages"), std::string("acknowledge failed: ") + amqp_error_string2(rc));
    }
    out.push_back(std::move(p.msg));
  }
  return out;
}

bool Client091::PostMessage(const std::string& queue, const std::string& text) {
  const std::string where = W("PostMessage");
  std::lock_guard lk(state_->conn_mu);
  amqp_connection_state_t conn = state_->conn;
  if (conn == nullptr) {
    logger_->Error(where, fmt::format("queue declare [{}] failed: not connected", queue));
    return false;
  }
  if (amqp_queue_declare(conn, kChannel, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 0, amqp_empty_table) ==
      nullptr) {
    logger_->Error(where,
                   fmt::format("queue declare [{}] failed: {}", queue, ReplyError(amqp_get_rpc_reply(conn))));
    return false;
  }
  amqp_basic_properties_t props{};
  props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
  props.content_type = amqp_cstring_bytes("text/plain");
  amqp_bytes_t body{text.size(), const_cast<char*>(text.data())};
  int rc = amqp_basic_publish(conn, kChannel, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0,
                              &props, body);
  if (rc != AMQP_STATUS_OK) {
    logger_->Error(where, fmt::format("publish to [{}] failed: {}", queue, amqp_error_string2(rc)));
    return false;
  }
  logger_->Info(where, fmt::format("message posted to [{}]", queue));
  return true;
}

std::string TrustedCertificates() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  std::string file = env != nullptr && *env != '\0' ? env : X509_get_default_cert_file();
  return ::access(file.c_str(), R_OK) == 0 ? file : "";
}

std::string RedactURL(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  const size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  const size_t colon = url.find(':', start);
  const std::string user = url.substr(start, (colon != std::string::npos && colon < at ? colon : at) - start);
  return url.substr(0, start) + user + ":xxxxx" + url.substr(at);
}

}  // namespace skrivo::clients::amqp
