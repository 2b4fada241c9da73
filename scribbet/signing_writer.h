// The signing writer: signs each JSON line on its way to the destination and opens every
// file of the destination with a start-of-chain line (see chain_signature.h for the format's
// promise). The rotating file writer tells it that a new file has begun through
// MarkRotated; the next line then starts the new file with its own start-of-chain line.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "scribbet/chain_signature.h"
#include "scribbet/options.h"
#include "scribbet/time_text.h"
#include "scribbet/writer.h"

namespace scribbet::detail {

using Mac = std::array<uint8_t, 32>;

// The text that opens the last member of every signed line.
inline constexpr std::string_view kMacMember = ",\"mac\":\"";

// 32 lower-case hex digits from the secure random source (a digest of the name and the time
// when that source fails).
[[nodiscard]] std::string NewChainID(std::string_view logger_name);

// HMAC-SHA256 under key of text followed by the 32 bytes of prev.
[[nodiscard]] Mac ChainMac(std::string_view key, std::string_view text, const Mac& prev);

struct SignerSettings {
  std::string secret;
  std::string serviceName;
  bool useLocalTime = false;
  ChainKeyForFile keyForFile;
  ChainAnchorSink anchorSink;
  Clock clock;  // never empty
  // Set by the destination when it has opened a new file (made by the writer when empty).
  std::shared_ptr<std::atomic<bool>> rotated;
};

class SigningWriter final : public EntryWriter {
 public:
  // The writer of a new chain; the key of its first file is keyForFile(id, 0) when that is
  // not empty, else the secret.
  SigningWriter(EntryWriterPtr inner, SignerSettings settings);

  // Begins the first file: writes its start-of-chain line (a failure is left to the first
  // line to find).
  void WriteStartOfChain();
  base::Status WriteEntry(Severity level, std::string_view line) override;
  base::Status Sync() override { return inner_->Sync(); }
  // Delivers the final anchor of the current file once, then closes the destination.
  base::Status Close() override;
  void Interrupt() override { inner_->Interrupt(); }

  // Delivers an anchor when lines were signed since the last one.
  void RequestAnchor();
  // Chain id and the number of the current file.
  std::pair<std::string, uint64_t> Position();
  // Whether a key was found for the first file (the secret or keyForFile's).
  bool HasKey() const { return !secret_.empty(); }

 private:
  std::string BuildStartOfChainLocked();
  void ResetChainLocked();
  std::optional<ChainAnchor> AnchorLocked(bool final);
  void Deliver(const std::optional<ChainAnchor>& anchor);

  const EntryWriterPtr inner_;
  const SignerSettings settings_;
  const std::string chainID_;
  const std::shared_ptr<std::atomic<bool>> rotated_;
  std::mutex mu_;
  std::string secret_;
  Mac prevSig_{};
  uint64_t chainSeq_ = 0;
  std::string prevFileSig_;  // hex; empty in the first file
  uint64_t lineCount_ = 0;
  uint64_t anchoredThrough_ = 0;
  TimePoint first_, last_;
  bool closed_ = false;
  std::string buf_;  // the signed line under construction
};

}  // namespace scribbet::detail
