// Tamper-evident logs. With chain signing on, every JSON line ends with a member "mac": the
// HMAC-SHA256 of the line before it, keyed with the chain secret, over the line text and the
// previous line's MAC. Every log file opens with a start-of-chain line that names the chain,
// numbers the file within it and carries the last MAC of the previous file, so a removed,
// inserted, altered or reordered line, or a missing file, breaks the chain.
//
//   scribbet::New("svc", {scribbet::OptDestination(scribbet::DstFile), ...,
//                         scribbet::OptChainSecret(key), scribbet::OptChainRequired(true)});
//   auto broken = scribbet::VerifyChain(files, {.secret = key});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace scribbet {

// The chain's position at one moment, for an application that keeps proof of what had been
// written up to then somewhere the log's writer cannot reach.
struct ChainAnchor {
  std::string ChainID;
  uint64_t Seq = 0;        // the file's number within the chain
  uint64_t LineCount = 0;  // lines signed in that file, its start-of-chain line included
  std::string ChainMAC;    // MAC of the last of those lines, 64 lower-case hex digits
  std::chrono::system_clock::time_point First, Last;
  bool Final = false;  // no further line follows in that file
};

// The key of file seq of a chain; empty: use the chain secret (or the previous file's key).
using ChainKeyForFile = std::function<std::string(std::string_view chain_id, uint64_t seq)>;
using ChainAnchorSink = std::function<void(const ChainAnchor&)>;

// The keys a verifier holds: the same two sources the writer had.
struct ChainKeys {
  std::string secret;
  ChainKeyForFile keyForFile;  // tried first when set
};

// The first place where a signed log stops verifying.
struct ChainBreak {
  std::string file;   // as given to VerifyChain
  uint64_t line = 0;  // 1-based line number within that file
  std::string reason;
};

// Checks the files of a signed log, oldest first (".gz" files are read decompressed): every
// line's MAC, a start-of-chain line at the top of every file, sequence numbers 0, 1, 2, ...
// within a chain and the link of each file to the last MAC of the one before. A new chain
// (after a reconfiguration or a restart) must start again at sequence 0. Each anchor given is
// checked against the file it names: its line must be present with that MAC, and a final
// anchor's line must be the file's last. Returns no break when everything verifies; an
// error only when a file cannot be read.
[[nodiscard]] base::Result<std::optional<ChainBreak>> VerifyChain(const std::vector<std::string>& files,
                                                                  const ChainKeys& keys,
                                                                  const std::vector<ChainAnchor>& anchors = {});

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

// Whether the logger's current output is signed.
[[nodiscard]] bool ChainSignatureActive(const LoggerPtr& logger);
// Has the logger's signing writer deliver an anchor to the anchor sink, when lines were
// signed since the last one.
void RequestAnchor(const LoggerPtr& logger);

}  // namespace scribbet
