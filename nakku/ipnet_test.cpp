#include "nakku/ipnet.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace nakku {
namespace {

TEST(IPNetList, ResetWithMixedEntries) {
  IPNetList l;
  EXPECT_TRUE(l.IsEmpty());
  l.AtomicReset({"10.0.0.0/8", "192.168.1.7", "garbage"});
  EXPECT_FALSE(l.IsEmpty());
  EXPECT_TRUE(l.Contains("10.1.2.3"));
  EXPECT_TRUE(l.Contains("192.168.1.7"));
  EXPECT_FALSE(l.Contains("192.168.1.8"));
  EXPECT_FALSE(l.Contains("garbage"));
  for (const char* q : {"", "host.example", "10.1.2.3:80", " 10.1.2.3", "10.1.2.3/32", "fe80::1%eth0"})
    EXPECT_FALSE(l.Contains(q)) << q;
  // A mapped address counts as IPv4.
  EXPECT_TRUE(l.Contains("::ffff:10.1.2.3"));
  EXPECT_FALSE(l.Contains("::a01:203"));  // IPv4-compatible form is IPv6

  l.AtomicReset({});
  EXPECT_TRUE(l.IsEmpty());
}

TEST(IPNetList, InvalidOnlyAndClear) {
  IPNetList l;
  l.Add({"nope", "1.2.3.4/33", "::1/129", " 1.2.3.4", "1.2.3", "01.2.3.4", "1.2.3.4/x"});
  EXPECT_TRUE(l.IsEmpty());
  l.Add({"1.2.3.4"});
  EXPECT_FALSE(l.IsEmpty());
  l.Clear();
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_FALSE(l.Contains("1.2.3.4"));
}

// The check that lists guarding access use before they store an entry keeps exactly what a
// list would keep.
TEST(IPNetList, EntryCheckAgreesWithTheList) {
  const char* entries[] = {"10.1.2.3",      "10.0.0.0/8",          "::1",
                           "2001:db8::/32", "::ffff:10.0.0.0/104", "0.0.0.0/0"};
  const char* others[] = {"127.0.0.l", "127.0.0.1/33", "10.1.2.*",     "10.1.2.3/33", "::1/129",
                          "10.1.2.3/", "10.1.2.3/-1",  " 10.1.2.3",    "10.1.2.3 ",   "localhost",
                          "",          "10.1.2.3:80",  "fe80::1%eth0", "1.2.3"};
  for (bool entry : {true, false}) {
    for (const char* text :
         entry ? std::span<const char* const>(entries) : std::span<const char* const>(others)) {
      EXPECT_EQ(IsIPNetEntry(text), entry) << text;
      IPNetList l;
      l.Add({std::string_view(text)});
      EXPECT_EQ(l.IsEmpty(), !entry) << text;
    }
  }
}

TEST(IPNetList, NetworksKeepTheirTextAsKey) {
  IPNetList l;
  l.Add({"192.168.1.5/24"});
  EXPECT_TRUE(l.Contains("192.168.1.200"));
  EXPECT_FALSE(l.Contains("192.168.2.1"));
  l.Remove({"192.168.1.0/24"});
  EXPECT_TRUE(l.Contains("192.168.1.200"));
  l.Remove({"192.168.1.5/24"});
  EXPECT_FALSE(l.Contains("192.168.1.200"));
  EXPECT_TRUE(l.IsEmpty());
}

TEST(IPNetList, SingleAddressesMatchByValue) {
  IPNetList l;
  l.Add({"::1", "10.9.8.7", "::FFFF:C0A8:0101"});
  // Every way of writing the same address agrees.
  for (const char* q : {"::1", "0:0:0:0:0:0:0:1", "0000::0001", "10.9.8.7", "::ffff:10.9.8.7",
                        "::ffff:a09:807", "192.168.1.1", "::ffff:192.168.1.1"})
    EXPECT_TRUE(l.Contains(q)) << q;
  EXPECT_FALSE(l.Contains("::2"));
  EXPECT_FALSE(l.Contains("10.9.8.6"));

  // Remove goes by the text as added; another spelling removes nothing.
  l.Remove({"0:0:0:0:0:0:0:1"});
  EXPECT_TRUE(l.Contains("::1"));
  l.Remove({"::1"});
  EXPECT_FALSE(l.Contains("0:0:0:0:0:0:0:1"));

  // Two spellings of one address: removing one keeps the other's coverage.
  l.Add({"10.0.0.1", "::ffff:10.0.0.1"});
  l.Remove({"10.0.0.1"});
  EXPECT_TRUE(l.Contains("10.0.0.1"));
  l.Remove({"::ffff:10.0.0.1"});
  EXPECT_FALSE(l.Contains("10.0.0.1"));
}

TEST(IPNetList, FamiliesOfNetworks) {
  IPNetList l;
  l.Add({"2001:db8::/32", "::ffff:172.16.0.0/108"});
  EXPECT_TRUE(l.Contains("2001:db8:ffff::1"));
  EXPECT_TRUE(l.Contains("2001:DB8::1"));
  EXPECT_FALSE(l.Contains("2001:db9::1"));
  // A mapped network counts as IPv4: /108 leaves a /12 over the IPv4 address.
  EXPECT_TRUE(l.Contains("172.31.255.255"));
  EXPECT_FALSE(l.Contains("172.32.0.0"));

  IPNetList all;
  all.Add({"0.0.0.0/0"});
  EXPECT_TRUE(all.Contains("8.8.8.8"));
  EXPECT_FALSE(all.Contains("2001:db8::1"));
  all.AtomicReset({"::/0"});
  EXPECT_TRUE(all.Contains("2001:db8::1"));
  EXPECT_FALSE(all.Contains("8.8.8.8"));
}

TEST(IPNetList, ReadersSeeWholeContent) {
  IPNetList l;
  // Both contents hold 10.0.0.9: a reset that showed a half-built list would miss it.
  const std::vector<std::string> a = {"10.0.0.1", "10.0.0.2", "10.0.0.9"},
                                 b = {"10.0.0.3", "10.0.0.9", "10.0.0.4"};
  l.AtomicReset(a);
  std::atomic<bool> stop{false}, torn{false};
  std::thread reader([&] {
    while (!stop) {
      if (!l.Contains("10.0.0.9") || l.IsEmpty()) torn = true;
    }
  });
  for (int i = 0; i < 20000; i++) l.AtomicReset(i % 2 ? a : b);
  stop = true;
  reader.join();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace nakku
