// Claims on unique index values by writes that have not committed yet.
//
// The unique test of a write sees the committed store and its own batch only. A write through
// the database holds its document's stripe lock until its transaction ends, so a claim names
// that document: a later writer of the same value waits until the earlier claimant's stripe is
// free (its transaction committed or rolled back) and only then runs its unique test, which
// now sees the earlier entry. A writer waits only for claims made before its own, so two
// writers never wait for each other.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "ostrel/db/lock_hub.h"

namespace ostrel::db::index {

class UniqueClaims {
 public:
  explicit UniqueClaims(LockHub& hub, std::chrono::milliseconds wait = std::chrono::seconds(10))
      : hub_(hub), wait_(wait) {}

  // Claims keys for document id of coll (whose stripe the caller holds), then waits until every
  // earlier claim on them by another document is settled. A wait that runs out fails.
  base::Status ClaimAndWait(const std::string& coll, const std::string& id,
                            const std::vector<std::string>& keys);

  size_t size();

 private:
  struct Claim {
    std::string coll;
    std::string id;
    uint32_t stripe = 0;
    std::thread::id thread;
    uint64_t seq = 0;
  };
  // True when the claim's transaction has ended: its stripe can be had.
  bool Settled(const Claim& c);
  void PurgeLocked();

  LockHub& hub_;
  std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::map<std::string, std::vector<Claim>> claims_;
  uint64_t seq_ = 0;
};

}  // namespace ostrel::db::index
