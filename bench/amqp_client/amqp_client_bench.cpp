// The AMQP clients beside librabbitmq's own tools (amqp-publish -l, amqp-consume) on one local
// RabbitMQ, in one run: messages per second published and consumed (each consumed message
// acknowledged). Each side publishes into its own queue and consumes what it published.
// amqp-consume hands each message to a command (cat here), as it always does.
// Usage: amqp_client_bench [messages [messages for AMQP 1.0]].
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/testing/rabbitmq_server.h"
#include "bench/common/timing.h"
#include "skrivo/clients/amqp/amqp_client.h"

namespace {

using bench::Seconds;
using bench::Shell;
using namespace skrivo::clients::amqp;

void Must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

void Row(const std::string& name, int n, double ours, const char* peer, double theirs) {
  std::printf("%-34s ours %9.0f msg/s (%7.3f s)   %-13s %9.0f msg/s (%7.3f s)   rate ours/peer %.2f\n",
              name.c_str(), n / ours, ours, peer, n / theirs, theirs, theirs / ours);
  std::fflush(stdout);
}

template <typename C>
void Consume(C& c, const std::string& queue, int n) {
  c.MonitorQueue(queue);
  int got = 0;
  while (got < n) {
    auto m = c.GetMessages();
    got += static_cast<int>(m.size());
    if (m.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 20000;
  const int n10 = argc > 2 ? std::stoi(argv[2]) : 2000;
  auto started = base::testing::RabbitmqServer::Start();
  if (!started) {
    std::fprintf(stderr, "rabbitmq: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& broker = **started;
  const std::string url = "amqp://guest:guest@" + broker.address();
  const std::string body(100, 'm');
  const std::string lines = broker.dir() + "/lines";
  auto write_lines = [&](int count) {
    std::ofstream f(lines);
    for (int i = 0; i < count; i++) f << body << "\n";
  };
  auto tools_publish = [&](const std::string& q) {
    Shell("amqp-declare-queue -u " + url + " -q " + q + " > /dev/null");
    Shell("amqp-publish -u " + url + " -r " + q + " -C text/plain -l < " + lines);
  };
  auto tools_consume = [&](const std::string& q, int count) {
    Shell("amqp-consume -u " + url + " -q " + q + " -c " + std::to_string(count) +
          " -p 1000 cat > /dev/null");
  };
  std::printf("amqp_client bench: %d messages of %zu bytes (AMQP 1.0: %d), loopback RabbitMQ 3.10\n", n,
              body.size(), n10);

  Client091 c;
  c.URL = "amqp://" + broker.address();
  c.User = c.Pass = "guest";
  c.InsecurePlainAuth = true;
  Must(c.Connect(), "connect 0-9-1");
  write_lines(n);
  const double pub_ours = Seconds([&] {
    for (int i = 0; i < n; i++) Must(c.PostMessage("bench-ours", body), "post");
  });
  const double pub_tools = Seconds([&] { tools_publish("bench-tools"); });
  Row("0-9-1 publish", n, pub_ours, "amqp-publish", pub_tools);
  const double con_ours = Seconds([&] { Consume(c, "bench-ours", n); });
  const double con_tools = Seconds([&] { tools_consume("bench-tools", n); });
  Row("0-9-1 consume and acknowledge", n, con_ours, "amqp-consume", con_tools);
  Must(c.Close(), "close 0-9-1");

  Client10 d;
  d.URL = "amqp://" + broker.address();
  Must(d.Connect(), "connect 1.0");
  write_lines(n10);
  const double pub10 = Seconds([&] {
    for (int i = 0; i < n10; i++) Must(d.PostMessage("bench-10", body), "post 1.0");
  });
  const double pub10_tools = Seconds([&] { tools_publish("bench-10-tools"); });
  Row("1.0 publish (a link per message)", n10, pub10, "amqp-publish", pub10_tools);
  const double con10 = Seconds([&] { Consume(d, "bench-10", n10); });
  const double con10_tools = Seconds([&] { tools_consume("bench-10-tools", n10); });
  Row("1.0 consume and accept", n10, con10, "amqp-consume", con10_tools);
  Must(d.Close(), "close 1.0");
  return 0;
}
