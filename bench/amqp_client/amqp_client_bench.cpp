// The AMQP clients beside librabbitmq's own tools (amqp-publish -l, amqp-consume) on one local
// RabbitMQ, in one run: messages per second published and consumed (each consumed message
// acknowledged). Each side publishes into its own queue and consumes what it published.
// amqp-consume hands each message to a command (cat here), as it always does. Each row is
// Repetitions() rounds, a fresh queue per side and round (bench/common/rows.h).
// Usage: amqp_client_bench [messages [messages for AMQP 1.0]] (2,000 and 300 under
// MOVRIT_BENCH_QUICK).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/rabbitmq_server.h"
#include "bench/common/rows.h"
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

// Messages a second of each side's rounds.
struct Rates {
  std::vector<double> ours, peer;
};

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
  const int n = argc > 1 ? std::stoi(argv[1]) : bench::Sized(20000, 2000);
  const int n10 = argc > 2 ? std::stoi(argv[2]) : bench::Sized(2000, 300);
  const int rounds = bench::Repetitions();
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
  Rates pub, con;
  for (int r = 0; r < rounds; r++) {
    const std::string ours = "bench-ours-" + std::to_string(r), tools = "bench-tools-" + std::to_string(r);
    pub.ours.push_back(n / Seconds([&] {
                         for (int i = 0; i < n; i++) Must(c.PostMessage(ours, body), "post");
                       }));
    pub.peer.push_back(n / Seconds([&] { tools_publish(tools); }));
    con.ours.push_back(n / Seconds([&] { Consume(c, ours, n); }));
    con.peer.push_back(n / Seconds([&] { tools_consume(tools, n); }));
  }
  (void)bench::Report({"0-9-1 publish", "msg/s", "amqp-publish", {}}, pub.ours, pub.peer);
  (void)bench::Report({"0-9-1 consume and acknowledge", "msg/s", "amqp-consume", {}}, con.ours, con.peer);
  Must(c.Close(), "close 0-9-1");

  Client10 d;
  d.URL = "amqp://" + broker.address();
  Must(d.Connect(), "connect 1.0");
  write_lines(n10);
  Rates pub10, con10;
  for (int r = 0; r < rounds; r++) {
    const std::string ours = "bench-10-" + std::to_string(r), tools = "bench-10-tools-" + std::to_string(r);
    pub10.ours.push_back(n10 / Seconds([&] {
                           for (int i = 0; i < n10; i++) Must(d.PostMessage(ours, body), "post 1.0");
                         }));
    pub10.peer.push_back(n10 / Seconds([&] { tools_publish(tools); }));
    con10.ours.push_back(n10 / Seconds([&] { Consume(d, ours, n10); }));
    con10.peer.push_back(n10 / Seconds([&] { tools_consume(tools, n10); }));
  }
  (void)bench::Report({"1.0 publish (a link per message)", "msg/s", "amqp-publish", {}}, pub10.ours,
                      pub10.peer);
  (void)bench::Report({"1.0 consume and accept", "msg/s", "amqp-consume", {}}, con10.ours, con10.peer);
  Must(d.Close(), "close 1.0");
  return 0;
}
