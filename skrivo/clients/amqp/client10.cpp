// Client10 over Qpid Proton C++. Each connection runs its own container on its own thread; the
// script's calls reach it through the connection's work queue and wait for the outcome. Proton
// objects are touched only on that thread.
#include <fmt/format.h>

#include <atomic>
#include <future>
#include <map>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/session.hpp>
#include <proton/ssl.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>
#include <thread>

#include "nakku/utf8.h"
#include "skrivo/clients/amqp/amqp_client.h"
#include "skrivo/clients/url.h"

namespace skrivo::clients::amqp {
namespace {

constexpr std::string_view kType = "AmqpClient10";
constexpr auto kWait = std::chrono::seconds(30);

std::string W(std::string_view method) {
  return std::string(kType) + "." + std::string(method);
}

// An empty condition must still yield some text, because an Outcome takes "" for success.
std::string ConditionText(const proton::error_condition& e) {
  if (!e) return "closed";
  return e.what();
}

// The text of a message: its data section, or a string or binary value section.
std::string BodyText(const proton::message& m) {
  // Proton hands back a data section as a BINARY value, so one test covers both binary forms.
  // Other types, such as a map, give empty text.
  const proton::value& body = m.body();
  if (body.type() == proton::BINARY) {
    auto b = proton::get<proton::binary>(body);
    return std::string(b.begin(), b.end());
  }
  if (body.type() == proton::STRING) return proton::get<std::string>(body);
  return "";
}

// One outcome a script's call waits for.
class Outcome {
 public:
  // The first outcome wins. A link can report twice, for example opening and later failing, and a
  // second set_value on the promise would throw.
  void Set(std::string err) {
    if (!done_.exchange(true)) promise_.set_value(std::move(err));
  }
  // "" on success; the error text otherwise, or a time-out.
  std::string Wait() {
    // Call once per Outcome, as a second get_future throws. Set may come before this call or after
    // the time-out.
    auto f = promise_.get_future();
    if (f.wait_for(kWait) != std::future_status::ready) return "timed out";
    return f.get();
  }

 private:
  std::atomic<bool> done_{false};
  std::promise<std::string> promise_;
};

}  // namespace

// What the script's threads and the container thread share. Proton's callbacks arrive here as the
// connection's handler; the script's calls go the other way, through Post. Work that Client10
// posts holds it by shared_ptr.
struct Client10::State : proton::messaging_handler {
  std::mutex mu;  // guards wq, list and next_id
  proton::work_queue* wq = nullptr;
  std::unique_ptr<proton::container> container;
  std::thread runner;
  std::shared_ptr<Logger> log = std::make_shared<DiscardLogger>();

  struct Pending {
    Msg msg;
    uint64_t id = 0;
  };
  std::vector<Pending> list;
  // Not reset by a new connection, so an id left from an earlier one can't match a newer delivery.
  uint64_t next_id = 1;
  // The link handlers of this connection, alive as long as its container.
  std::vector<std::shared_ptr<proton::messaging_handler>> ops;

  // Container thread only.
  proton::connection conn;
  proton::session session;
  std::map<uint64_t, proton::delivery> unsettled;
  // Points at a local of Connect. Connect sets it before the container thread starts, since that
  // thread reads it without a lock, and it is cleared once answered.
  Outcome* opening = nullptr;

  ~State() override { Stop(); }

  // Runs fn on the container thread; false when the connection is gone.
  bool Post(std::function<void()> fn) {
    // mu is held across add, so Lost or Stop can't clear wq between the test and its use. Callers
    // must not hold mu already: it isn't recursive.
    std::lock_guard lk(mu);
    if (wq == nullptr) return false;
    return wq->add(proton::work(std::move(fn)));
  }

  // Ends the connection and its thread; with no container it returns at once. Must run off the
  // container thread, which it joins. list is left alone, so messages already received can still
  // be fetched.
  void Stop() {
    if (!container) return;
    Post([this] {
      if (conn) conn.close();
    });
    container->stop();
    // Joined without holding mu: Lost takes it on the container thread, and the join would then
    // never end.
    if (runner.joinable()) runner.join();
    // Comes after the join, since the thread uses a raw pointer to the container, and before the
    // link handlers are freed.
    container.reset();
    std::lock_guard lk(mu);
    wq = nullptr;
    ops.clear();
  }

  void Keep(std::shared_ptr<proton::messaging_handler> op) {
    std::lock_guard lk(mu);
    ops.push_back(std::move(op));
  }

  void on_connection_open(proton::connection& c) override {
    conn = c;
    {
      std::lock_guard lk(mu);
      wq = &c.work_queue();
    }
    c.open_session();
  }
  void on_session_open(proton::session& s) override {
    session = s;
    // session is stored first, so work posted once Connect has returned finds it set.
    if (opening) opening->Set("");
    opening = nullptr;
  }
  void on_transport_error(proton::transport& t) override { Lost(ConditionText(t.error())); }
  void on_connection_error(proton::connection& c) override { Lost(ConditionText(c.error())); }
  void on_session_error(proton::session& s) override { Lost(ConditionText(s.error())); }
  void on_transport_close(proton::transport&) override { Lost("connection closed"); }

  // Can run twice for one failure, as a transport error is followed by a transport close. Connect
  // gets only the first reason, because opening is null afterwards. With wq null, Post returns
  // false until a new connection opens.
  void Lost(const std::string& why) {
    if (opening) opening->Set(why);
    opening = nullptr;
    std::lock_guard lk(mu);
    wq = nullptr;
    // These can't be settled on a lost connection. Their texts stay in list, so the script may get
    // a message again after the broker redelivers it.
    unsettled.clear();
  }

  // A delivery kept unsettled until the script has the message.
  void Received(const std::string& queue, proton::delivery& d, proton::message& m) {
    std::lock_guard lk(mu);
    Pending p;
    p.msg = {std::chrono::system_clock::now(), queue, BodyText(m)};
    p.id = next_id++;
    unsettled[p.id] = d;
    list.push_back(std::move(p));
  }
};

namespace {

// Holds State by reference because State owns it through ops; a shared_ptr back would form a cycle
// that is never freed.
class ReceiverOp : public proton::messaging_handler {
 public:
  ReceiverOp(Client10::State& s, std::string queue) : s_(s), queue_(std::move(queue)) {}
  Outcome opened;

  void on_receiver_open(proton::receiver&) override { opened.Set(""); }
  void on_receiver_error(proton::receiver& r) override { opened.Set(ConditionText(r.error())); }
  void on_message(proton::delivery& d, proton::message& m) override { s_.Received(queue_, d, m); }

 private:
  Client10::State& s_;
  std::string queue_;
};

// Sends one text over a link of its own. Credit triggers the send, and the broker's verdict on the
// tracker ends the wait: handing the message to Proton is not yet success.
class SenderOp : public proton::messaging_handler {
 public:
  explicit SenderOp(std::string text) : text_(std::move(text)) {}
  Outcome sent;

  void on_sendable(proton::sender& s) override {
    // Credit can be announced again after the send, which would otherwise repeat the message.
    if (done_) return;
    done_ = true;
    proton::message m;
    m.body(text_);  // an AMQP value section holding the text
    s.send(m);
  }
  void on_tracker_accept(proton::tracker& t) override { Finish(t, ""); }
  void on_tracker_reject(proton::tracker& t) override { Finish(t, "rejected by the broker"); }
  void on_tracker_release(proton::tracker& t) override { Finish(t, "released by the broker"); }
  void on_sender_error(proton::sender& s) override { sent.Set(ConditionText(s.error())); }

 private:
  void Finish(proton::tracker& t, std::string err) {
    t.sender().close();
    sent.Set(std::move(err));
  }
  std::string text_;
  bool done_ = false;
};

struct Target {
  std::string scheme, host, port, user, password, shown;
  bool has_user = false;
};

}  // namespace

Client10::Client10() : state_(std::make_shared<State>()), logger_(std::make_shared<DiscardLogger>()) {}

Client10::~Client10() = default;

void Client10::SetMeta(std::shared_ptr<Logger> logger) {
  logger_ = logger ? std::move(logger) : std::make_shared<DiscardLogger>();
}

// Checks the URL and the login rule first, so a refusal there leaves a running connection as it
// was. Only then is the old one stopped and a new container thread started; the call blocks until
// on_session_open or Lost answers, or the wait runs out.
bool Client10::Connect() {
  const std::string where = W("Connect");
  const std::string shown = RedactURL(URL);
  std::string url = URL;
  if (url.find("://") == std::string::npos) url = "amqp://" + url;
  auto parsed = ParseUrl(url);
  const std::string scheme = parsed ? nakku::AsciiLower(parsed->scheme) : "";
  const bool tls = scheme == "amqps" || scheme == "amqp+ssl";
  if (!parsed || (!tls && scheme != "amqp") || parsed->host.empty()) {
    logger_->Error(where, fmt::format("connect failed ({}): unsupported or malformed URL", shown));
    return false;
  }
  // The URL's own user information wins over User and Pass.
  std::string user = User, pass = Pass;
  // Taken as a pair: with a user in the URL, Pass is not used even if the URL has no password.
  if (!parsed->user.empty()) {
    user = parsed->user;
    pass = parsed->password;
  }
  if (!tls && !user.empty() && !InsecurePlainAuth) {
    logger_->Error(where, fmt::format("connect failed ({}): refusing to send the password without TLS "
                                      "(use amqps, or set InsecurePlainAuth)",
                                      shown));
    return false;
  }
  // An IPv6 address needs brackets before the port is added: "::1" with amqps gives "[::1]:5671".
  const std::string host =
      parsed->host.find(':') != std::string::npos ? "[" + parsed->host + "]" : parsed->host;
  const std::string port = !parsed->port.empty() ? parsed->port : tls ? "5671" : "5672";

  // A new connection never leaves the old one's receivers running.
  state_->Stop();
  auto st = state_;
  st->log = logger_;
  proton::connection_options opts;
  // virtual_host takes the host without the added brackets or port. Under TLS, Proton also checks
  // the broker's certificate against this name.
  opts.handler(*st).sasl_enabled(true).virtual_host(parsed->host);
  if (!user.empty()) {
    // PLAIN is the sole mechanism allowed, so a connection with a user can't end up as ANONYMOUS.
    opts.sasl_allowed_mechs("PLAIN").user(user).password(pass);
    if (!tls) opts.sasl_allow_insecure_mechs(true);  // the script opted in above
  } else {
    opts.sasl_allowed_mechs("ANONYMOUS");
  }
  if (tls) {
    // With nothing to verify the broker against, the call fails rather than connecting unverified.
    const std::string trusted = TrustedCertificates();
    if (trusted.empty()) {
      logger_->Error(
          where, fmt::format("connect failed ({}): no trusted certificates to check the broker with", shown));
      return false;
    }
    try {
      opts.ssl_client_options(proton::ssl_client_options(trusted, proton::ssl::VERIFY_PEER_NAME));
    } catch (const std::exception& e) {
      logger_->Error(where, fmt::format("connect failed ({}): {}", shown, e.what()));
      return false;
    }
  }
  Outcome opened;
  st->opening = &opened;
  st->container = std::make_unique<proton::container>();
  st->container->auto_stop(true);
  try {
    st->container->connect(host + ":" + port, opts);
  } catch (const std::exception& e) {
    st->container.reset();
    logger_->Error(where, fmt::format("connect failed ({}): {}", shown, e.what()));
    return false;
  }
  // The raw pointer holds because Stop joins this thread before destroying the container. An
  // exception leaving the thread function would end the process.
  st->runner = std::thread([c = st->container.get()] {
    try {
      c->run();
    } catch (const std::exception&) {
    }
  });
  std::string err = opened.Wait();
  if (!err.empty()) {
    // Joins the container thread first. After a time-out, opening still points at the local
    // Outcome, so it is cleared next.
    st->Stop();
    st->opening = nullptr;
    logger_->Error(where, fmt::format("connect failed ({}): {}", shown, err));
    return false;
  }
  logger_->Info(where, "connected to " + shown);
  return true;
}

bool Client10::Close() {
  state_->Stop();
  logger_->Info(W("Close"), "connection closed");
  return true;
}

void Client10::MonitorQueue(const std::string& queue) {
  const std::string where = W("MonitorQueue");
  auto op = std::make_shared<ReceiverOp>(*state_, queue);
  auto st = state_;
  // Needed beyond the posted work: after a time-out this method returns, yet the link may still
  // open and call op.
  st->Keep(op);
  const bool posted = st->Post([st, op, queue] {
    // Accepted by GetMessages once the script has the message, never on arrival.
    st->session.open_receiver(queue, proton::receiver_options().handler(*op).auto_accept(false));
  });
  const std::string err = posted ? op->opened.Wait() : "not connected";
  if (!err.empty()) {
    logger_->Error(where, fmt::format("receiver for [{}] failed: {}", queue, err));
    return;
  }
  logger_->Info(where, fmt::format("monitoring queue [{}]", queue));
}

// Returns at once, possibly with nothing. Acceptance is posted and not awaited, so if the
// connection drops first, the broker can deliver these messages again.
std::vector<Msg> Client10::GetMessages() {
  std::vector<State::Pending> taken;
  {
    std::lock_guard lk(state_->mu);
    taken.swap(state_->list);
  }
  std::vector<uint64_t> ids;
  std::vector<Msg> out;
  for (auto& p : taken) {
    ids.push_back(p.id);
    out.push_back(std::move(p.msg));
  }
  auto st = state_;
  // Deliveries of a connection that has ended are no longer settled: the broker requeued them.
  (void)st->Post([st, ids] {
    for (uint64_t id : ids) {
      auto it = st->unsettled.find(id);
      // The id is from an earlier connection, whose deliveries Lost has dropped.
      if (it == st->unsettled.end()) continue;
      it->second.accept();
      st->unsettled.erase(it);
    }
  });
  return out;
}

// True means the broker accepted the message. After a time-out the send isn't withdrawn, so the
// message may still get through and a retry may duplicate it.
bool Client10::PostMessage(const std::string& queue, const std::string& text) {
  const std::string where = W("PostMessage");
  auto op = std::make_shared<SenderOp>(text);
  auto st = state_;
  st->Keep(op);
  const bool posted =
      st->Post([st, op, queue] { st->session.open_sender(queue, proton::sender_options().handler(*op)); });
  if (!posted) {
    logger_->Error(where, fmt::format("sender for [{}] failed: not connected", queue));
    return false;
  }
  const std::string err = op->sent.Wait();
  if (!err.empty()) {
    logger_->Error(where, fmt::format("send to [{}] failed: {}", queue, err));
    return false;
  }
  logger_->Info(where, fmt::format("message posted to [{}]", queue));
  return true;
}

}  // namespace skrivo::clients::amqp
