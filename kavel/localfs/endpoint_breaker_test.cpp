/*
 * Drives the breaker with a hand-moved clock, a scripted prober and a fixed mount list, so its
 * time limits are checked to the second without waiting or touching a network. The tests go from
 * the breaker alone, through probing and the cache of successes, to LocalFS::Init calls that are
 * handed the breaker. Each test that needs a breaker builds its own, so the process-wide one is
 * left alone and no state passes between tests. The mountinfo parser is fed plain text, and the
 * TCP prober runs against a loopback socket.
 */
#include "kavel/localfs/endpoint_breaker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kavel/kavel/errors.h"
#include "kavel/localfs/local_fs.h"
#include "kavel/localfs/test_util.h"

namespace kavel::localfs {
namespace {

class FakeClock : public BreakerClock {
 public:
  SteadyTime Now() override { return now; }
  void Advance(std::chrono::seconds s) { now += s; }
  // Starts far from the clock's zero, so a default SteadyTime, such as open_until in a fresh
  // State, lies well in the past.
  SteadyTime now = SteadyTime(std::chrono::hours(1000));
};

class FakeProber : public EndpointProber {
 public:
  base::Status Dial(const std::string& host, int port, std::chrono::milliseconds timeout) override {
    // Recorded before down is looked at, so failed dials count too; the tests use the length of
    // this list to tell a real dial from a remembered success.
    dials.push_back(DialAddress(host, port));
    EXPECT_EQ(timeout, std::chrono::milliseconds(3000));
    // ETIMEDOUT is one of the unreachable errors; the operation and address given here reappear at
    // the end of the breaker's own message.
    if (down) return base::Fail(base::Error::FromErrno(ETIMEDOUT, "dial tcp", DialAddress(host, port)));
    return base::Ok();
  }
  bool down = false;
  std::vector<std::string> dials;
};

class FakeMounts : public MountTable {
 public:
  std::optional<NetworkMount> NetworkMountOf(std::string_view abs_path) override {
    for (const auto& m : mounts) {
      // The added "/" keeps /mnt/share2 from matching /mnt/share. The first match wins, not the
      // deepest, so mounts listed in a test must not nest.
      if (abs_path == m.mount_point || abs_path.starts_with(m.mount_point + "/")) return m;
    }
    return std::nullopt;
  }
  std::vector<NetworkMount> mounts;
};

struct Fakes {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeProber> prober = std::make_shared<FakeProber>();
  std::shared_ptr<FakeMounts> mounts = std::make_shared<FakeMounts>();
  // Must stay the last member: it is built from the three pointers above, and members are
  // initialised in declaration order. The pointers stay shared, so a test can still change the
  // fakes afterwards.
  EndpointBreaker breaker{clock, prober, mounts};
};

TEST(EndpointBreakerTest, OpensForThirtySecondsThenLetsOneProbeThrough) {
  Fakes f;
  const std::string key = "/mnt/share";
  const base::Error down = base::Error::FromErrno(EHOSTDOWN, "stat", "/mnt/share");
  EXPECT_TRUE(f.breaker.Allows(key).allowed);
  f.breaker.Report(key, down);
  auto v = f.breaker.Allows(key);
  EXPECT_FALSE(v.allowed);
  EXPECT_EQ(v.err, down);
  f.clock->Advance(std::chrono::seconds(29));
  EXPECT_FALSE(f.breaker.Allows(key).allowed);
  // 29 + 1 = 30 s: the end of the window already counts as expired.
  f.clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(f.breaker.Allows(key).allowed);  // the probe holder
  // Allows is not a pure query: the call before this one claimed the trial, so a second caller at
  // the same instant is refused.
  EXPECT_FALSE(f.breaker.Allows(key).allowed);
  f.clock->Advance(std::chrono::seconds(119));
  EXPECT_FALSE(f.breaker.Allows(key).allowed);
  // 119 + 1 = 120 s after the trial was claimed, counted from the claim and not from the failure.
  f.clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(f.breaker.Allows(key).allowed);  // the holder never reported: another takes over
  // Unreachable again: open again for 30 s.
  f.breaker.Report(key, down);
  EXPECT_FALSE(f.breaker.Allows(key).allowed);
  f.clock->Advance(std::chrono::seconds(30));
  EXPECT_TRUE(f.breaker.Allows(key).allowed);
  // Any other outcome closes it.
  f.breaker.Report(key, base::Error::FromErrno(EACCES, "stat", "/mnt/share"));
  EXPECT_TRUE(f.breaker.Allows(key).allowed);
  // Asked twice on purpose: a single yes could just be the trial being claimed, while a second one
  // shows that the breaker is closed.
  EXPECT_TRUE(f.breaker.Allows(key).allowed);
}

TEST(EndpointBreakerTest, UnreachableErrors) {
  // An empty error means success and must not open the breaker.
  EXPECT_FALSE(IsEndpointUnavailableError({}));
  EXPECT_FALSE(IsEndpointUnavailableError(base::Error::FromErrno(EACCES, "open")));
  EXPECT_FALSE(IsEndpointUnavailableError(base::Error::FromErrno(ENOENT, "open")));
  for (int e : {EHOSTDOWN, EHOSTUNREACH, ENETDOWN, ENETUNREACH, ETIMEDOUT, ECONNREFUSED, ECONNRESET}) {
    EXPECT_TRUE(IsEndpointUnavailableError(base::Wrapf(base::Error::FromErrno(e, "stat"), "wrapped: "))) << e;
  }
  EXPECT_TRUE(IsEndpointUnavailableError(base::Wrapf(ErrEndpointUnavailable, "x: ")));
}

TEST(EndpointBreakerTest, ProbesOnlyNetworkMountsAndCachesSuccess) {
  Fakes f;
  f.mounts->mounts.push_back({"/mnt/share", "cifs", "//fileserver/data", "fileserver", 445});
  f.mounts->mounts.push_back({"/mnt/v6", "nfs4", "[fe80::1]:/export", "fe80::1", 2049});
  // No listed mount holds this path, so it passes without a dial, and KeyFor falls back to the
  // path itself.
  EXPECT_TRUE(f.breaker.ProbeEndpoint("/home/user").has_value());
  EXPECT_TRUE(f.prober->dials.empty());
  EXPECT_EQ(f.breaker.KeyFor("/home/user"), "/home/user");
  EXPECT_EQ(f.breaker.KeyFor("/mnt/share/in/daily"), "/mnt/share");

  EXPECT_TRUE(f.breaker.ProbeEndpoint("/mnt/share/in").has_value());
  f.clock->Advance(std::chrono::seconds(4));
  // A different path on the same mount, 4 s after the success: the answer comes from the cache.
  EXPECT_TRUE(f.breaker.ProbeEndpoint("/mnt/share/out").has_value());
  EXPECT_EQ(f.prober->dials, (std::vector<std::string>{"fileserver:445"}));
  // 5 s after the first dial the entry has expired. The hit at 4 s did not extend it, or no second
  // dial would follow.
  f.clock->Advance(std::chrono::seconds(1));
  EXPECT_TRUE(f.breaker.ProbeEndpoint("/mnt/share").has_value());
  EXPECT_EQ(f.prober->dials.size(), 2u);

  EXPECT_TRUE(f.breaker.ProbeEndpoint("/mnt/v6/x").has_value());
  EXPECT_EQ(f.prober->dials.back(), "[fe80::1]:2049");

  f.prober->down = true;
  // Longer than the 5 s cache, otherwise the remembered success would hide that the server is
  // down.
  f.clock->Advance(std::chrono::seconds(10));
  auto failed = f.breaker.ProbeEndpoint("/mnt/share");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(ErrEndpointUnavailable));
  // rfind with position 0 that yields 0 means "starts with"; the rest of the message is left open.
  EXPECT_EQ(failed.error().message().rfind("storage endpoint unavailable: host fileserver is not reachable "
                                           "on TCP port 445: dial tcp fileserver:445: ",
                                           0),
            0u)
      << failed.error().message();
}

TEST(EndpointBreakerTest, LocalFileSystemOnADownShare) {
  testing::TempDir share;  // stands in for the mount point of a share whose server is down
  Fakes f;
  f.mounts->mounts.push_back({share.path(), "cifs", "//fileserver/data", "fileserver", 445});
  f.prober->down = true;
  testing::LogRecorder log;
  // The root is a directory below the mount point that does not exist yet.
  std::vector<Option> opts = {WithRoot(share.path() + "/sub"), WithLogCallback(log.Callback())};

  LocalFS first;
  auto r1 = first.Init(opts, &f.breaker);
  ASSERT_FALSE(r1.has_value());
  EXPECT_TRUE(r1.error().Is(ErrEndpointUnavailable));
  EXPECT_TRUE(log.Has("NewLocalFS", "probeEndpoint", scribbet::SeverityError));
  EXPECT_EQ(f.prober->dials.size(), 1u);

  // Within 30 s: refused at once with the same recorded error, not wrapped again.
  LocalFS second;
  auto r2 = second.Init(opts, &f.breaker);
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error(), r1.error());
  // Still one dial: the breaker refused before the prober was asked.
  EXPECT_EQ(f.prober->dials.size(), 1u);
  EXPECT_TRUE(log.Has("NewLocalFS", "endpointBreaker", scribbet::SeverityError));

  // 30 s later the server is back: the next caller probes and the breaker closes.
  f.clock->Advance(std::chrono::seconds(30));
  f.prober->down = false;
  // Made only now: both failures above were about the endpoint, so Init had not got as far as the
  // absent root.
  std::filesystem::create_directory(share / "sub");
  LocalFS third;
  ASSERT_TRUE(third.Init(opts, &f.breaker).has_value());
  EXPECT_EQ(f.prober->dials.size(), 2u);
  LocalFS fourth;
  // Also shows that the third Init reported its success; had it kept the trial open, this call
  // would be refused for up to 120 s.
  ASSERT_TRUE(fourth.Init(opts, &f.breaker).has_value());
  EXPECT_EQ(f.prober->dials.size(), 2u);  // the success is remembered for 5 s
  EXPECT_TRUE(third.Probe(base::Background()).has_value());
}

TEST(EndpointBreakerTest, RefusalOfAnOrdinaryErrorIsWrapped) {
  testing::TempDir root;
  Fakes f;
  // The fake has no mounts here, so the key is the root path itself. The recorded error is a bare
  // ETIMEDOUT, unlike the one a failed probe leaves, and the refusal has to add
  // ErrEndpointUnavailable to it.
  f.breaker.Report(root.path(), base::Error::FromErrno(ETIMEDOUT, "stat", root.path()));
  LocalFS fs;
  auto r = fs.Init(std::vector<Option>{WithRoot(root.path())}, &f.breaker);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrEndpointUnavailable));
  EXPECT_EQ(r.error().message().rfind("storage endpoint unavailable: stat " + root.path() + ": ", 0), 0u)
      << r.error().message();
}

TEST(MountInfoTest, ParsesNetworkMounts) {
  // The optional fields before " - " vary from line to line (shared:20, none, master:3), so the
  // type and source can't be found by a fixed column. mountinfo writes a space as the octal escape
  // \040.
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:35 / /mnt/my\\040share rw,relatime shared:20 - cifs //srv.example/Data\\040X "
      "rw,vers=3.1.1,port=4450\n"
      "41 22 0:36 / /mnt/nfs rw - nfs4 10.0.0.5:/export/home rw,vers=4.2,addr=10.0.0.5\n"
      "42 22 0:37 / /mnt/v6 rw master:3 - nfs [fd00::5]:/x rw\n"
      "43 22 0:38 / /dev/shm rw - tmpfs tmpfs rw\n";
  auto mounts = ParseMountInfo(text);
  // The ext4 and tmpfs lines are dropped, and the others keep their order.
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[0].mount_point, "/mnt/my share");
  EXPECT_EQ(mounts[0].source, "//srv.example/Data X");
  EXPECT_EQ(mounts[0].server, "srv.example");
  // The port= option replaces the default 445; the NFS line below has none and gets 2049.
  EXPECT_EQ(mounts[0].port, 4450);
  EXPECT_EQ(mounts[1].server, "10.0.0.5");
  EXPECT_EQ(mounts[1].port, 2049);
  EXPECT_EQ(mounts[2].server, "fd00::5");
  EXPECT_EQ(ServerOfMountSource("cifs", "\\\\host\\share"), "host");
  // Without the two leading slashes an SMB source names no server.
  EXPECT_EQ(ServerOfMountSource("cifs", "host/share"), "");
  EXPECT_EQ(ServerOfMountSource("ext4", "/dev/sda1"), "");
  EXPECT_EQ(DialAddress("::1", 445), "[::1]:445");
}

TEST(TcpProberTest, ConnectsAndFails) {
  // A listening socket on loopback answers; a closed port does not.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port; getsockname reads it back below.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(s, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  auto prober = TcpProber();
  EXPECT_TRUE(prober->Dial("127.0.0.1", port, std::chrono::seconds(3)).has_value());
  ::close(s);
  // Nothing listens on the port any more, so loopback refuses the connection at once instead of
  // using up the 3 s.
  auto refused = prober->Dial("127.0.0.1", port, std::chrono::seconds(3));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsEndpointUnavailableError(refused.error()));
}

}  // namespace
}  // namespace kavel::localfs
