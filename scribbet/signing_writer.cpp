/*
 * Signs log lines as a chain: each MAC covers a line's text plus the MAC before it, so changing or
 * dropping a line breaks the link to the next. WriteStartOfChain must come first; after that
 * WriteEntry signs and forwards, and when the shared rotated flag is set it first finishes the old
 * file's state and opens the new file. One mutex guards the chain state, and anchors are delivered
 * after it is released.
 */
#include "scribbet/signing_writer.h"

#include <openssl/sha.h>

#include "base/hex.h"
#include "nakku/crypto.h"

namespace scribbet::detail {

std::string NewChainID(std::string_view logger_name) {
  std::array<uint8_t, 16> id{};
  if (!nakku::ReadRandom(id)) {
    std::string seed(logger_name);
    seed += std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
    uint8_t digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), digest);
    std::copy(digest, digest + id.size(), id.begin());
  }
  return base::HexEncode(id);
}

Mac ChainMac(std::string_view key, std::string_view text, const Mac& prev) {
  std::string data;
  data.reserve(text.size() + prev.size());
  data.append(text);
  data.append(reinterpret_cast<const char*>(prev.data()), prev.size());
  return nakku::HmacSHA256(key, data);
}

// chainID_ is made from settings_, so settings_ must stay declared before it; keyForFile can then
// be asked with the finished id.
SigningWriter::SigningWriter(EntryWriterPtr inner, SignerSettings settings)
    : inner_(std::move(inner)),
      settings_(std::move(settings)),
      chainID_(NewChainID(settings_.serviceName)),
      rotated_(settings_.rotated ? settings_.rotated : std::make_shared<std::atomic<bool>>(false)) {
  secret_ = settings_.secret;
  if (settings_.keyForFile) {
    std::string key = settings_.keyForFile(chainID_, 0);
    if (!key.empty()) secret_ = std::move(key);
  }
}

void SigningWriter::ResetChainLocked() {
  prevSig_.fill(0);
  anchoredThrough_ = 0;
}

// Expects ResetChainLocked to have run, so that the MAC is taken over 32 zero bytes. Sets
// lineCount_ to 1 because this line counts; prev_mac appears only once an earlier file has been
// finished.
std::string SigningWriter::BuildStartOfChainLocked() {
  TimePoint now = settings_.clock();
  std::string line = "{\"time\":\"";
  AppendLineTime(line, now, settings_.useLocalTime);
  line += "\",\"level\":\"info\",\"service\":\"";
  line += settings_.serviceName;
  line += "\",\"chain_init\":\"1\",\"chain_v\":\"2\",\"chain_id\":\"";
  line += chainID_;
  line += "\",\"chain_seq\":\"";
  line += std::to_string(chainSeq_);
  line += '"';
  if (!prevFileSig_.empty()) {
    line += ",\"prev_mac\":\"";
    line += prevFileSig_;
    line += '"';
  }
  prevSig_ = ChainMac(secret_, line, prevSig_);
  lineCount_ = 1;
  if (settings_.anchorSink) first_ = last_ = now;
  line += kMacMember;
  base::AppendHex(line, prevSig_);
  line += "\"}\n";
  return line;
}

void SigningWriter::WriteStartOfChain() {
  std::string line;
  {
    std::lock_guard lk(mu_);
    ResetChainLocked();
    line = BuildStartOfChainLocked();
  }
  (void)inner_->WriteEntry(SeverityInfo, line);
}

base::Status SigningWriter::WriteEntry(Severity level, std::string_view line) {
  std::optional<ChainAnchor> finished;
  base::Status st = base::Ok();
  {
    std::lock_guard lk(mu_);
    bool expected = true;
    // Testing and clearing the flag in one step makes one rotation open one new chain section.
    if (rotated_->compare_exchange_strong(expected, false)) {
      // The anchor needs the old sequence number and MAC, so it is built before the increment and
      // the reset.
      finished = AnchorLocked(true);
      prevFileSig_ = base::HexEncode(prevSig_);
      ++chainSeq_;
      if (settings_.keyForFile) {
        std::string key = settings_.keyForFile(chainID_, chainSeq_);
        if (!key.empty()) secret_ = std::move(key);
      }
      ResetChainLocked();
      st = inner_->WriteEntry(SeverityInfo, BuildStartOfChainLocked());
    }
    if (st) {
      // Too short to end in a brace and newline; taking two bytes off would underflow the length.
      if (line.size() < 2) {
        st = inner_->WriteEntry(level, line);
      } else {
        // The line and the MAC member go out in one buffer, in one write, so a line is never
        // split between files. The previous MAC sits after the text only while it is hashed.
        std::string_view text = line.substr(0, line.size() - 2);
        buf_.clear();
        // The two bytes cut off give way to 8 + 64 + 3 = 75, so the result is 73 longer: an 8-byte
        // line becomes 81.
        buf_.reserve(line.size() + 73);
        buf_.append(text);
        buf_.append(reinterpret_cast<const char*>(prevSig_.data()), prevSig_.size());
        prevSig_ = nakku::HmacSHA256(secret_, buf_);
        buf_.resize(text.size());
        buf_ += kMacMember;
        base::AppendHex(buf_, prevSig_);
        buf_ += "\"}\n";
        st = inner_->WriteEntry(level, buf_);
        if (st) {
          ++lineCount_;
          if (settings_.anchorSink) last_ = settings_.clock();
        }
      }
    }
  }
  // Runs without mu_, so a sink that calls Position or RequestAnchor does not deadlock.
  Deliver(finished);
  return st;
}

// Gives nothing without a sink or before the first line. An unchanged count also gives nothing
// unless final is set: after a request at 2 lines, Close still reports 2.
std::optional<ChainAnchor> SigningWriter::AnchorLocked(bool final) {
  if (!settings_.anchorSink || lineCount_ == 0) return std::nullopt;
  if (lineCount_ == anchoredThrough_ && !final) return std::nullopt;
  anchoredThrough_ = lineCount_;
  return ChainAnchor{chainID_, chainSeq_, lineCount_, base::HexEncode(prevSig_), first_, last_, final};
}

void SigningWriter::Deliver(const std::optional<ChainAnchor>& anchor) {
  if (anchor && settings_.anchorSink) settings_.anchorSink(*anchor);
}

void SigningWriter::RequestAnchor() {
  std::optional<ChainAnchor> anchor;
  {
    std::lock_guard lk(mu_);
    anchor = AnchorLocked(false);
  }
  Deliver(anchor);
}

base::Status SigningWriter::Close() {
  std::optional<ChainAnchor> anchor;
  {
    std::lock_guard lk(mu_);
    // Keeps a second Close from delivering another final anchor.
    if (!closed_) {
      closed_ = true;
      anchor = AnchorLocked(true);
    }
  }
  Deliver(anchor);
  return inner_->Close();
}

std::pair<std::string, uint64_t> SigningWriter::Position() {
  std::lock_guard lk(mu_);
  return {chainID_, chainSeq_};
}

}  // namespace scribbet::detail
