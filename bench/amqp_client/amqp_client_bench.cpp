// The AMQP clients beside librabbitmq's own tools (amqp-publish -l, amqp-consume) on one local
// RabbitMQ, in one run: messages per second published and consumed (each consumed message
// acknowledged). Each side publishes into its own queue and consumes what it published.
// amqp-consume hands each message to a command (cat here), as it always does. Each row is
// Repetitions() rounds, a fresh queue per side and round (bench/common/rows.h).
// Usage: amqp_client_bench [messages [messages for AMQP 1.0]] (1,000 and 150 under
// MOVRIT_BENCH_QUICK).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// The tools' side: publish the prepared lines into a queue, consume n from one.
struct Tools {
  std::function<void(const std::string&)> publish;
  std::function<void(const std::string&, int)> consume;
};

// Repetitions() rounds of n messages published and consumed by client c and by the tools, each
// into queues of its own named after prefix, reported as the two rows named.
template <typename C>
void Rounds(C& c, const Tools& tools, const std::string& prefix, const std::string& body, int n,
            const std::string& publish_row, const std::string& consume_row) {
  std::vector<double> pub_ours, pub_tools, con_ours, con_tools;
  for (int r = 0; r < bench::Repetitions(); r++) {
    const std::string ours = prefix + std::to_string(r), theirs = prefix + "tools-" + std::to_string(r);
    pub_ours.push_back(n / Seconds([&] {
                         for (int i = 0; i < n; i++) Must(c.PostMessage(ours, body), "post");
                       }));
    pub_tools.push_back(n / Seconds([&] { tools.publish(theirs); }));
    con_ours.push_back(n / Seconds([&] { Consume(c, ours, n); }));
    con_tools.push_back(n / Seconds([&] { tools.consume(theirs, n); }));
  }
  (void)bench::Report({publish_row, "msg/s", "amqp-publish", {}}, pub_ours, pub_tools);
  (void)bench::Report({consume_row, "msg/s", "amqp-consume", {}}, con_ours, con_tools);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : bench::Sized(20000, 1000);
  const int n10 = argc > 2 ? std::stoi(argv[2]) : bench::Sized(2000, 150);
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
  const Tools tools{tools_publish, tools_consume};
  bench::SetSize(std::to_string(n) + " messages of 100 bytes");
  Rounds(c, tools, "bench-ours-", body, n, "0-9-1 publish", "0-9-1 consume and acknowledge");
  Must(c.Close(), "close 0-9-1");

  Client10 d;
  d.URL = "amqp://" + broker.address();
  Must(d.Connect(), "connect 1.0");
  write_lines(n10);
  bench::SetSize(std::to_string(n10) + " messages of 100 bytes");
  Rounds(d, tools, "bench-10-", body, n10, "1.0 publish (a link per message)", "1.0 consume and accept");
  Must(d.Close(), "close 1.0");
  return 0;
}
