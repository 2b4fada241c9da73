// Both AMQP clients against one real RabbitMQ broker (with its AMQP 1.0 plugin) started for
// this binary on loopback.
#include "skrivo/clients/amqp/amqp_client.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "base/testing/rabbitmq_server.h"
#include "skrivo/clients/test_logger.h"

namespace skrivo::clients::amqp {
namespace {

using clients::testing::RecordingLogger;

base::testing::RabbitmqServer* broker = nullptr;

class BrokerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto s = base::testing::RabbitmqServer::Start();
    ASSERT_TRUE(s) << s.error().message();  // a missing broker fails the binary
    broker = s->release();
  }
  void TearDown() override {
    delete broker;
    broker = nullptr;
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new BrokerEnvironment);

std::string Url(const std::string& scheme = "amqp") {
  return scheme + "://" + broker->address();
}

// A bare librabbitmq connection as the guest account: another program on the same broker.
class Raw {
 public:
  Raw() {
    conn_ = amqp_new_connection();
    amqp_socket_t* s = amqp_tcp_socket_new(conn_);
    ok_ = amqp_socket_open(s, "127.0.0.1", broker->port()) == AMQP_STATUS_OK &&
          amqp_login(conn_, "/", 0, AMQP_DEFAULT_FRAME_SIZE, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest")
                  .reply_type == AMQP_RESPONSE_NORMAL &&
          amqp_channel_open(conn_, 1) != nullptr;
  }
  ~Raw() {
    (void)amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    (void)amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }

  void Declare(const std::string& q) {
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(q.c_str()), 0, 0, 0, 0, amqp_empty_table);
  }
  // A message with a content type, a correlation id and two headers.
  bool PublishWithHeaders(const std::string& q, const std::string& body) {
    Declare(q);
    amqp_table_entry_t entries[2];
    entries[0].key = amqp_cstring_bytes("x-origin");
    entries[0].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[0].value.value.bytes = amqp_cstring_bytes("raw");
    entries[1].key = amqp_cstring_bytes("x-count");
    entries[1].value.kind = AMQP_FIELD_KIND_I32;
    entries[1].value.value.i32 = 7;
    amqp_basic_properties_t p{};
    p._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_HEADERS_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG |
               AMQP_BASIC_DELIVERY_MODE_FLAG;
    p.content_type = amqp_cstring_bytes("application/json");
    p.correlation_id = amqp_cstring_bytes("c-1");
    p.delivery_mode = 2;
    p.headers.num_entries = 2;
    p.headers.entries = entries;
    amqp_bytes_t b{body.size(), const_cast<char*>(body.data())};
    return amqp_basic_publish(conn_, 1, amqp_empty_bytes, amqp_cstring_bytes(q.c_str()), 0, 0, &p, b) ==
           AMQP_STATUS_OK;
  }

  struct Got {
    std::string body, content_type;
    bool redelivered = false;
  };
  // One message taken off the queue (acknowledged), or none.
  std::optional<Got> Get(const std::string& q) {
    amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(q.c_str()), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    auto* ok = static_cast<amqp_basic_get_ok_t*>(r.reply.decoded);
    Got g;
    g.redelivered = ok->redelivered != 0;
    amqp_message_t m;
    if (amqp_read_message(conn_, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    g.body.assign(static_cast<char*>(m.body.bytes), m.body.len);
    if (m.properties._flags & AMQP_BASIC_CONTENT_TYPE_FLAG)
      g.content_type.assign(static_cast<char*>(m.properties.content_type.bytes),
                            m.properties.content_type.len);
    amqp_destroy_message(&m);
    return g;
  }

 private:
  amqp_connection_state_t conn_;
  bool ok_ = false;
};

// Messages collected until count have arrived or five seconds passed.
template <typename C>
std::vector<Msg> Collect(C& c, size_t count) {
  std::vector<Msg> out;
  for (int i = 0; i < 250 && out.size() < count; ++i) {
    for (auto& m : c.GetMessages()) out.push_back(std::move(m));
    if (out.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

template <typename C>
std::shared_ptr<RecordingLogger> WithLog(C& c, const std::string& url) {
  auto log = std::make_shared<RecordingLogger>();
  c.SetMeta(log);
  c.URL = url;
  return log;
}

TEST(AmqpClient091, RoundTripsAcrossTwoQueuesWithPropertiesAndHeaders) {
  Client091 c;
  auto log = WithLog(c, Url());
  c.User = "guest";
  c.Pass = "guest";
  c.InsecurePlainAuth = true;
  ASSERT_TRUE(c.Connect()) << log->Text();
  EXPECT_TRUE(log->Has("INFO AmqpClient091.Connect connected to amqp://guest:xxxxx@" + broker->address()));
  c.MonitorQueue("rt-a");
  c.MonitorQueue("rt-b");
  EXPECT_TRUE(c.PostMessage("rt-a", "one"));
  EXPECT_TRUE(c.PostMessage("rt-b", "two"));
  Raw raw;
  ASSERT_TRUE(raw.ok());
  ASSERT_TRUE(raw.PublishWithHeaders("rt-a", R"({"three":3})"));
  auto got = Collect(c, 3);
  ASSERT_EQ(got.size(), 3u) << log->Text();
  // A queue keeps its messages' order; two queues are delivered side by side, in either order.
  std::vector<Msg> a, b;
  for (const Msg& m : got) (m.Queue == "rt-a" ? a : b).push_back(m);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(a[0].Message, "one");
  EXPECT_EQ(a[1].Message, R"({"three":3})");
  EXPECT_EQ(b[0].Queue, "rt-b");
  EXPECT_EQ(b[0].Message, "two");
  EXPECT_LE(a[0].ReceivedAt, a[1].ReceivedAt);
  EXPECT_TRUE(c.GetMessages().empty());

  // What PostMessage sends, as another program sees it.
  EXPECT_TRUE(c.PostMessage("rt-plain", "text body"));
  std::optional<Raw::Got> seen;
  for (int i = 0; i < 100 && !seen; ++i) {
    seen = raw.Get("rt-plain");
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->body, "text body");
  EXPECT_EQ(seen->content_type, "text/plain");

  // A broker-named queue: the messages carry the empty queue name.
  c.MonitorQueue("");
  EXPECT_TRUE(log->Has("INFO AmqpClient091.MonitorQueue monitoring queue []"));
  EXPECT_TRUE(c.Close());
  EXPECT_TRUE(log->Has("INFO AmqpClient091.Close connection closed"));
  EXPECT_FALSE(c.PostMessage("rt-a", "after close"));
  EXPECT_FALSE(log->Has("guest:guest"));
}

TEST(AmqpClient091, RefusesPasswordsWithoutTlsAndBadUrls) {
  Client091 c;
  auto log = WithLog(c, Url() + "/?ignored=1");
  c.User = "guest";
  c.Pass = "guest";
  EXPECT_FALSE(c.Connect());
  EXPECT_TRUE(log->Has("ERROR AmqpClient091.Connect connect failed (amqp://guest:xxxxx@" + broker->address() +
                       "): refusing to send the password without TLS"))
      << log->Text();
  c.URL = "http://" + broker->address();
  EXPECT_FALSE(c.Connect());
  EXPECT_TRUE(log->Has("ERROR AmqpClient091.Connect invalid URL: "));
  // Credentials in the URL are replaced by User and Pass, also when those are wrong.
  c.URL = "amqp://guest:guest@" + broker->address();
  c.Pass = "wrong";
  c.InsecurePlainAuth = true;
  EXPECT_FALSE(c.Connect());
  EXPECT_TRUE(log->Has("connect failed (amqp://guest:xxxxx@" + broker->address() + "): "));
  EXPECT_FALSE(log->Has("wrong"));
  EXPECT_FALSE(log->Has(":guest@"));
  Client091 never;
  EXPECT_TRUE(never.Close());
}

// A consumer that dies before the script took its messages leaves them on the queue.
template <typename C>
void KilledConsumerLeavesTheMessage(const std::string& queue, const std::string& url) {
  Raw raw;
  ASSERT_TRUE(raw.ok());
  raw.Declare(queue);
  ASSERT_TRUE(raw.PublishWithHeaders(queue, "keep me"));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    C c;
    c.URL = url;
    c.User = "guest";
    c.Pass = "guest";
    c.InsecurePlainAuth = true;
    if (!c.Connect()) ::_exit(3);
    c.MonitorQueue(queue);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // delivered, never handed over
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the consumer could not connect";
  std::optional<Raw::Got> again;
  for (int i = 0; i < 250 && !again; ++i) {
    again = raw.Get(queue);
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "keep me");
  EXPECT_TRUE(again->redelivered) << "the killed consumer had received it";
}

// A second Connect stops the consumers of the first connection: nothing takes the queue's
// messages behind the script's back.
template <typename C>
void ReconnectStopsTheOldConsumer(const std::string& queue) {
  Raw raw;
  ASSERT_TRUE(raw.ok());
  raw.Declare(queue);
  C c;
  auto log = WithLog(c, "amqp://guest:guest@" + broker->address());
  c.User = c.Pass = "guest";
  c.InsecurePlainAuth = true;
  ASSERT_TRUE(c.Connect()) << log->Text();
  c.MonitorQueue(queue);
  ASSERT_TRUE(c.Connect()) << log->Text();
  ASSERT_TRUE(raw.PublishWithHeaders(queue, "for nobody"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(c.GetMessages().empty());
  auto left = raw.Get(queue);
  ASSERT_TRUE(left) << "an old consumer took the message";
  EXPECT_EQ(left->body, "for nobody");
  EXPECT_FALSE(left->redelivered);
  EXPECT_TRUE(c.Close());
}

TEST(AmqpClient091, ReconnectStopsTheOldConsumer) {
  ReconnectStopsTheOldConsumer<Client091>("reconnect-091");
}

TEST(AmqpClient10, ReconnectStopsTheOldConsumer) {
  ReconnectStopsTheOldConsumer<Client10>("reconnect-10");
}

TEST(AmqpClient091, KilledConsumerLeavesTheMessageOnTheQueue) {
  KilledConsumerLeavesTheMessage<Client091>("kill-091", Url());
}

TEST(AmqpClient10, RoundTripsWithValueAndDataSections) {
  Raw raw;
  ASSERT_TRUE(raw.ok());
  raw.Declare("rt10");
  Client10 c;
  auto log = WithLog(c, Url());
  ASSERT_TRUE(c.Connect()) << log->Text();  // SASL ANONYMOUS: no credentials at all
  c.MonitorQueue("rt10");
  EXPECT_TRUE(log->Has("INFO AmqpClient10.MonitorQueue monitoring queue [rt10]")) << log->Text();
  EXPECT_TRUE(c.PostMessage("rt10", "value text"));
  ASSERT_TRUE(raw.PublishWithHeaders("rt10", "data text"));
  auto got = Collect(c, 2);
  ASSERT_EQ(got.size(), 2u) << log->Text();
  EXPECT_EQ(got[0].Queue, "rt10");
  EXPECT_EQ(got[0].Message, "value text");
  EXPECT_EQ(got[1].Message, "data text");
  EXPECT_TRUE(c.GetMessages().empty());
  EXPECT_TRUE(c.Close());
  EXPECT_TRUE(log->Has("INFO AmqpClient10.Close connection closed"));
  EXPECT_FALSE(c.PostMessage("rt10", "after close"));
}

TEST(AmqpClient10, UrlCredentialsWinAndNeedTlsOrConsent) {
  Client10 c;
  auto log = WithLog(c, "amqp://guest:guest@" + broker->address());
  c.User = "nobody";
  c.Pass = "nothing";
  EXPECT_FALSE(c.Connect());
  EXPECT_TRUE(log->Has("connect failed (amqp://guest:xxxxx@" + broker->address() +
                       "): refusing to send the password without TLS"))
      << log->Text();
  c.InsecurePlainAuth = true;
  EXPECT_TRUE(c.Connect()) << log->Text();
  EXPECT_TRUE(log->Has("INFO AmqpClient10.Connect connected to amqp://guest:xxxxx@" + broker->address()));
  EXPECT_TRUE(c.Close());
  c.URL = "amqp://guest:wrong@" + broker->address();
  EXPECT_FALSE(c.Connect());
  c.URL = "ftp://" + broker->address();
  EXPECT_FALSE(c.Connect());
  EXPECT_FALSE(log->Has("wrong"));
  EXPECT_FALSE(log->Has("nothing"));
}

TEST(AmqpClient10, KilledConsumerLeavesTheMessageOnTheQueue) {
  KilledConsumerLeavesTheMessage<Client10>("kill-10", Url());
}

// Over TLS the broker's certificate is checked against the trusted ones, and credentials need no
// consent.
TEST(AmqpClients, TlsConnectionsCheckTheCertificate) {
  // librabbitmq matches the host against the certificate's DNS names only.
  const std::string tls = "amqps://localhost:" + std::to_string(broker->tls_port());
  Client091 a;
  auto log = WithLog(a, tls);
  a.User = a.Pass = "guest";
  Client10 b;
  b.SetMeta(log);
  b.URL = "amqps://guest:guest@localhost:" + std::to_string(broker->tls_port());
  ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
  EXPECT_FALSE(a.Connect());
  EXPECT_FALSE(b.Connect());
  ::setenv("SSL_CERT_FILE", broker->ca_file().c_str(), 1);
  ASSERT_TRUE(a.Connect()) << log->Text();
  ASSERT_TRUE(b.Connect()) << log->Text();
  ::unsetenv("SSL_CERT_FILE");
  b.MonitorQueue("tls-q");
  EXPECT_TRUE(a.PostMessage("tls-q", "sealed"));
  auto got = Collect(b, 1);
  ASSERT_EQ(got.size(), 1u) << log->Text();
  EXPECT_EQ(got[0].Message, "sealed");
  EXPECT_TRUE(a.Close());
  EXPECT_TRUE(b.Close());
}

TEST(AmqpClients, RedactURL) {
  EXPECT_EQ(RedactURL("amqp://u:p@h:1/v"), "amqp://u:xxxxx@h:1/v");
  EXPECT_EQ(RedactURL("amqp://u:@h"), "amqp://u:xxxxx@h");
  EXPECT_EQ(RedactURL("amqp://u@h"), "amqp://u:xxxxx@h");
  EXPECT_EQ(RedactURL("amqp://h:5672/x@y"), "amqp://h:5672/x@y");
  EXPECT_EQ(RedactURL("amqp://u:p%40q@h"), "amqp://u:xxxxx@h");
}

}  // namespace
}  // namespace skrivo::clients::amqp
