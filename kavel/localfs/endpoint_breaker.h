// Endpoint breaker: a process-wide guard for local file systems rooted on a network mount
// (cifs/smb3, nfs). A volume that failed with an "unreachable" error is refused for 30 seconds;
// afterwards one caller at a time may try it again (for at most 120 seconds before another
// may); before a share is trusted its server's port is tried with a short TCP connection,
// whose success is remembered for 5 seconds.
//
// The volume of a path is the mount point of the network mount that holds it (from
// /proc/self/mountinfo); paths on other file systems have no volume and are never probed.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace kavel::localfs {

using SteadyTime = std::chrono::steady_clock::time_point;

class BreakerClock {
 public:
  virtual ~BreakerClock() = default;
  virtual SteadyTime Now() = 0;
};

class EndpointProber {
 public:
  virtual ~EndpointProber() = default;
  // Opens and closes a TCP connection to host:port, waiting at most timeout.
  virtual base::Status Dial(const std::string& host, int port, std::chrono::milliseconds timeout) = 0;
};

// One network mount.
struct NetworkMount {
  std::string mount_point;  // the volume key
  std::string fstype;       // cifs, smb3, nfs, nfs4
  std::string source;       // //host/share or host:/export
  std::string server;       // host from the source, as written (IPv6 without brackets)
  int port = 0;             // 445 for SMB, 2049 for NFS, or the mount's port= option
};

class MountTable {
 public:
  virtual ~MountTable() = default;
  // The network mount whose mount point holds the absolute path (the deepest one), if any.
  virtual std::optional<NetworkMount> NetworkMountOf(std::string_view abs_path) = 0;
};

// The network mounts of a mountinfo text (/proc/self/mountinfo format).
std::vector<NetworkMount> ParseMountInfo(std::string_view text);
// The server of a mount source: "//host/share" and "\\host\share" (SMB) or "host:/path" and
// "[v6]:/path" (NFS); empty when there is none.
std::string ServerOfMountSource(std::string_view fstype, std::string_view source);
// host:port, with an IPv6 literal (a host holding ":") in brackets.
std::string DialAddress(const std::string& host, int port);

// True for ErrEndpointUnavailable (also wrapped) and the operating-system errors that mean the
// server cannot be reached: EHOSTDOWN, EHOSTUNREACH, ENETDOWN, ENETUNREACH, ENETRESET, ETIMEDOUT,
// ECONNREFUSED, ECONNRESET, ECONNABORTED, ENOTCONN, ESHUTDOWN.
bool IsEndpointUnavailableError(const base::Error& err);

// The real clock, a TCP prober and /proc/self/mountinfo.
std::shared_ptr<BreakerClock> SystemClock();
std::shared_ptr<EndpointProber> TcpProber();
std::shared_ptr<MountTable> ProcMountTable();

class EndpointBreaker {
 public:
  static constexpr std::chrono::seconds kOpenWindow{30};
  static constexpr std::chrono::seconds kProbeHolderWindow{120};
  static constexpr std::chrono::seconds kProbeTimeout{3};
  static constexpr std::chrono::seconds kProbeCacheTTL{5};

  EndpointBreaker(std::shared_ptr<BreakerClock> clock, std::shared_ptr<EndpointProber> prober,
                  std::shared_ptr<MountTable> mounts);

  struct Verdict {
    bool allowed = true;
    base::Error err;  // when refused: the error that opened the breaker
  };

  // The key of an absolute root: its network mount point, or the root itself.
  std::string KeyFor(std::string_view abs_root);
  // Whether a caller may use the volume now.
  Verdict Allows(const std::string& key);
  // Records the outcome of a use: an unreachable error opens the breaker for 30 s; success or
  // any other error closes it.
  void Report(const std::string& key, const base::Error& outcome);
  // A quick reachability test of the server behind a network-mount path; paths on other file
  // systems pass at once. Fails with "storage endpoint unavailable: host %s is not reachable
  // on TCP port %d: %v" (recognised as ErrEndpointUnavailable).
  base::Status ProbeEndpoint(std::string_view abs_path);

 private:
  struct State {
    SteadyTime open_until{};
    bool probing = false;
    SteadyTime probe_started{};
    base::Error last_err;
  };

  std::shared_ptr<BreakerClock> clock_;
  std::shared_ptr<EndpointProber> prober_;
  std::shared_ptr<MountTable> mounts_;
  std::mutex mu_;
  std::unordered_map<std::string, State> states_;
  std::mutex cache_mu_;
  std::unordered_map<std::string, SteadyTime> probe_ok_;
};

// The breaker every local file system of the process shares.
EndpointBreaker& DefaultBreaker();

}  // namespace kavel::localfs
