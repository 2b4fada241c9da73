/*
 * Tests which host names the service answers to, from the single decision up to the whole reply.
 * The HostNames tests call Allows directly, with a list source that the test changes between calls
 * or from another thread. The hosts file test gives HostsFileNames fixed text, then reads the
 * names of the machine it runs on. The HostCheck tests pass requests through a router by means of
 * Send, where "vm" is the only machine name, and compare status, body and content type.
 */
#include "movrit/server/routes/host_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "movrit/server/web/router.h"
#include "nakku/json.h"

namespace movrit::server {
namespace {

// Captures the caller's variable by reference, so it must outlive the HostNames, and an assignment
// to it is seen at the next Allows. Between assignments the source returns the same pointer, as
// ListSource demands.
HostNames::ListSource Fixed(std::shared_ptr<const std::vector<std::string>>& list) {
  return [&list] { return list; };
}

TEST(HostNames, AnswersAddressesLocalhostAndTheMachinesAndListedNamesOnly) {
  auto list =
      std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"Movrit.Example.COM", "ops"});
  // Capitals in the list and a final dot in the machine name show that the stored names are
  // brought to the compared form too, not just the Host value.
  HostNames names({"vm", "vm.corp.example."}, Fixed(list));
  struct Case {
    const char* host;
    bool allowed;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:44399", true},
      {"10.1.2.3:80", true},
      {"127.0.0.1:", true},
      {"[::1]", true},
      {"[::1]:44399", true},
      {"[2001:db8::5]:1", true},
      {"[::ffff:127.0.0.1]", true},
      {"localhost", true},
      {"LocalHost:44399", true},
      {"localhost.", true},
      {"vm", true},
      {"VM.corp.example:8443", true},
      {"vm.corp.example.", true},
      {"movrit.example.com", true},
      {"movrit.example.com.:1", true},
      {"OPS", true},
      {"evil.example", false},
      {"evil.example:44399", false},
      {"localhost.evil.example", false},
      {"evil.localhost", false},
      {"movrit.example.com.evil.example", false},
      {"example.com", false},
      {"vm.evil", false},
      {"127.1", false},
      {"::1", false},
      {"::1:44399", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::1]:x", false},
      {"[127.0.0.1]", false},
      {"[fe80::1%25eth0]", false},
      {"127.0.0.1:99999", false},
      {"127.0.0.1:80:80", false},
      {"localhost:abc", false},
      {":44399", false},
      {"", false},
      {"local host", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names.Allows(c.host), c.allowed) << c.host;
}

TEST(HostNames, FollowsTheSettingsListWhenItIsReplaced) {
  std::shared_ptr<const std::vector<std::string>> list;
  HostNames names({}, Fixed(list));
  // The source returns null here, the same as the cache's first "from", so the empty set of names
  // answers.
  EXPECT_FALSE(names.Allows("movrit.example.com"));
  list = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"movrit.example.com"});
  EXPECT_TRUE(names.Allows("movrit.example.com"));
  EXPECT_FALSE(names.Allows("other.example.com"));
  // The change is noticed by comparing pointers. The cache still holds the old list through
  // "from", so the new one cannot have its address.
  list = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"other.example.com"});
  EXPECT_FALSE(names.Allows("movrit.example.com"));
  EXPECT_TRUE(names.Allows("other.example.com"));
  // Back to null, which now differs from the cached pointer: the names are made anew, and empty.
  list.reset();
  EXPECT_FALSE(names.Allows("other.example.com"));
  EXPECT_TRUE(names.Allows("localhost"));
}

TEST(HostNames, RequestsOnManyThreadsFollowTheListWhileItIsReplaced) {
  using List = std::shared_ptr<const std::vector<std::string>>;
  const List a = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"a.example"});
  const List b = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"b.example"});
  std::atomic<List> current{a};
  HostNames names({}, [&current] { return current.load(); });
  std::atomic<int> wrong{0};
  {
    // Declared in an inner block: the jthreads join at its end, so names and current outlive them
    // and the count read afterwards is final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // The answers for a.example and b.example are dropped, since either list may be current. The
      // two that are counted do not depend on it: c.example is in neither list, and an address is
      // allowed before the list is asked.
      threads.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          // Each answer comes from the list the settings hold at that moment: never a name of
          // neither, and never an address refused.
          (void)names.Allows(i % 2 == 0 ? "a.example" : "b.example");
          if (names.Allows("c.example") || !names.Allows("127.0.0.1")) wrong++;
        }
      });
    }
    // Swaps the lists while the threads ask, so that reads and replacements of the cached names
    // overlap.
    for (int i = 0; i < 2000; ++i) current.store(i % 2 == 0 ? b : a);
  }
  EXPECT_EQ(wrong.load(), 0);
  // Whatever list the threads left behind, the next request follows the settings.
  current.store(a);
  // If the cache was left with the names of b, its pointer differs from a and this call replaces
  // it.
  EXPECT_TRUE(names.Allows("a.example"));
  current.store(b);
  EXPECT_FALSE(names.Allows("a.example"));
  EXPECT_TRUE(names.Allows("b.example"));
}

// Only the third line counts for "vm": it names it as "VM", compared in lower case, and adds
// vm.corp.example. The second line is a comment from '#' on, so evil.example must not appear.
TEST(HostNames, TheMachinesNamesComeFromItsHostNameAndTheHostsFile) {
  const std::string hosts =
      "127.0.0.1\tlocalhost\n"
      "# 10.0.0.9 vm evil.example\n"
      "127.0.1.1 vm.corp.example VM   # the machine\n"
      "10.0.0.5 printer printer.corp.example\n"
      "::1 ip6-localhost ip6-loopback\n";
  EXPECT_EQ(HostsFileNames(hosts, "vm"), (std::vector<std::string>{"vm", "vm.corp.example"}));
  // No line names this host, so its own name stands alone, in lower case.
  EXPECT_EQ(HostsFileNames("10.0.0.5 printer\n", "Build-7"), (std::vector<std::string>{"build-7"}));
  // An empty host name gives no names at all, not those of every line.
  EXPECT_EQ(HostsFileNames(hosts, ""), std::vector<std::string>{});
  std::vector<std::string> machine = MachineHostNames();
  // Stops the test here, because front() on an empty vector is undefined.
  ASSERT_FALSE(machine.empty());
  EXPECT_TRUE(HostNames(machine).Allows(machine.front()));
}

struct Answer {
  int status;
  std::string body;
  std::string content_type;
};

// Sends one GET through a new router whose only route takes every path, so 200 means that
// HostCheck let the request pass. Each entry of hosts becomes its own Host header, and an empty
// list sends none. The version is written as 11 for HTTP/1.1 and 10 for HTTP/1.0; an empty accept
// leaves the header out.
Answer Send(const std::string& target, std::vector<std::string> hosts, int version = 11,
            const std::string& accept = {}) {
  web::Router r;
  r.Use(HostCheck(std::make_shared<const HostNames>(std::vector<std::string>{"vm"})));
  r.Add("*", "/*", [](web::Ctx& c) -> web::Status {
    c.Text(200, "served");
    return web::Ok();
  });
  web::Request req;
  req.method = "GET";
  req.target = req.path = target;
  req.version = version;
  req.remote_addr = "127.0.0.1:1";
  for (auto& h : hosts) req.headers.Add("Host", std::move(h));
  if (!accept.empty()) req.headers.Add("Accept", accept);
  web::Response res;
  r.Serve(req, res);
  return {res.status, res.body, std::string(res.headers.Get("Content-Type"))};
}

TEST(HostCheck, RefusesForeignNamesBeforeAnyRouteWithAClearMessage) {
  EXPECT_EQ(Send("/", {"127.0.0.1:44399"}).status, 200);
  EXPECT_EQ(Send("/login", {"vm:44399"}).status, 200);
  Answer foreign = Send("/assets/index.js", {"evil.example:44399"});
  EXPECT_EQ(foreign.status, 421);
  // The whole body is compared, with the closing newline; the port sent with the name is not in
  // it.
  EXPECT_EQ(foreign.body,
            "{\"type\":\"error\",\"message\":\"this service does not answer to the host name "
            "\\\"evil.example\\\": open it by its IP address, localhost or its machine name, or add the "
            "name to allowedHostNames in the settings\"}\n");
  // A name that is no plain text is not repeated.
  Answer odd = Send("/", {"ev\x01il"});
  EXPECT_EQ(odd.status, 421);
  // The fixed part of the message has no "ev" in it, so a match could only come from the name.
  EXPECT_EQ(odd.body.find("ev"), std::string::npos) << odd.body;
}

// A browser gets the refusal as a page, any other client as the envelope; both quote the name
// as allowedHostNames takes it, without the port.
TEST(HostCheck, ABrowserGetsAPageAndEveryRefusalQuotesTheNameToAllow) {
  struct Case {
    std::string host, accept;
    bool page;
    std::string name;  // quoted in the reply; empty: no name is repeated
  } cases[] = {
      {"evil.example:44399", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8", true,
       "evil.example"},
      {"Files.Example.:8080", "text/html", true, "files.example"},
      {"evil.example", "application/json, text/html;q=0", false, "evil.example"},
      {"evil.example:1", "application/json", false, "evil.example"},
      {"evil.example:1", "*/*", false, "evil.example"},
      {"evil.example:1", "", false, "evil.example"},
      {"a<b>:1", "TEXT/HTML; q=0.5", true, "a&lt;b&gt;"},
      {":44399", "text/html", true, ""},
  };
  for (const auto& tc : cases) {
    Answer a = Send("/", {tc.host}, 11, tc.accept);
    EXPECT_EQ(a.status, 421) << tc.host << " " << tc.accept;
    if (tc.page) {
      EXPECT_EQ(a.content_type, "text/html; charset=UTF-8") << tc.host << " " << tc.accept;
      EXPECT_TRUE(a.body.starts_with("<!doctype html>")) << a.body;
      EXPECT_NE(a.body.find("allowedHostNames"), std::string::npos) << a.body;
      // Nothing is loaded from elsewhere and nothing runs.
      for (const char* outside : {"<script", "<link", "src=", "url(", "@import"})
        EXPECT_EQ(a.body.find(outside), std::string::npos) << outside;
      // Without a name the page speaks of the name in the address bar, and there is no quoted name
      // to look for.
      if (!tc.name.empty()) {
        EXPECT_NE(a.body.find("<code>" + tc.name + "</code>"), std::string::npos) << a.body;
      }
    } else {
      EXPECT_EQ(a.content_type, "application/json") << tc.host << " " << tc.accept;
      auto j = nakku::DecodeJSON(a.body);
      // Ends the test when the body is no JSON, since the next check reads through j.
      ASSERT_TRUE(j.has_value()) << a.body;
      // Looks in the decoded message, where the quotes around the name are no longer escaped.
      EXPECT_NE((*j)["message"].get<std::string>().find("host name \"" + tc.name + "\": open it"),
                std::string::npos)
          << a.body;
    }
    // Concerns the rows sent with port 44399; the port must not reach the page or the message, as
    // allowedHostNames takes names without one.
    EXPECT_EQ(a.body.find(":44399"), std::string::npos) << a.body;
  }
}

TEST(HostCheck, TheRequestTargetsAuthorityWinsAndOneHostIsRequiredOfHTTP11) {
  EXPECT_EQ(Send("http://evil.example/", {"127.0.0.1"}).status, 421);
  // The user part up to '@' and the port are cut off, which leaves evil.example to be judged.
  EXPECT_EQ(Send("http://user@evil.example:1/x?y", {"127.0.0.1"}).status, 421);
  // The other way round: with an absolute target the Host header is not looked at, not even a
  // foreign one.
  EXPECT_EQ(Send("http://127.0.0.1:44399/", {"evil.example"}).status, 200);
  // The headers are counted before a name is checked, so the allowed first one does not help.
  Answer two = Send("/", {"127.0.0.1", "evil.example"});
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.body, "{\"type\":\"error\",\"message\":\"the request has more than one Host header\"}\n");
  Answer none = Send("/", {});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, "{\"type\":\"error\",\"message\":\"the request has no Host header\"}\n");
  // For HTTP/1.1 an empty Host is the same as none.
  EXPECT_EQ(Send("/", {""}).status, 400);
  // An HTTP/1.0 client may leave the Host out; a name it sends is checked all the same.
  EXPECT_EQ(Send("/", {}, 10).status, 200);
  EXPECT_EQ(Send("/", {"evil.example"}, 10).status, 421);
}

}  // namespace
}  // namespace movrit::server
