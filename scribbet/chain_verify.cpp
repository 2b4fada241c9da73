// The verifier of signed logs: replays the writer's MAC chain over the files given.
#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/hex.h"
#include "scribbet/chain_signature.h"
#include "scribbet/signing_writer.h"

namespace scribbet {
namespace {

using detail::Mac;

// Loads the whole file into memory, deciding by the ".gz" suffix in either case. A failure to open
// or read comes back as an error, so VerifyChain does not report an unreadable file as a broken
// chain.
base::Result<std::string> ReadLogFile(const std::string& path) {
  std::string out;
  if (path.size() >= 3 && strcasecmp(path.c_str() + path.size() - 3, ".gz") == 0) {
    gzFile gz = ::gzopen(path.c_str(), "rb");
    if (gz == nullptr) return base::Fail(base::Errorf("scribbet: open {} to verify it", path));
    char buf[65536];
    int n;
    while ((n = ::gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    int err = 0;
    // Copied before gzclose, because zlib keeps the error text inside the handle.
    std::string msg = n < 0 ? ::gzerror(gz, &err) : "";
    ::gzclose(gz);
    if (n < 0) return base::Fail(base::Errorf("scribbet: read {} to verify it: {}", path, msg));
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("scribbet: open {} to verify it", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Copying an empty file sets the failbit of ss only. Asking in.bad() therefore lets an empty
  // file through as an empty string, which File accepts.
  if (in.bad()) return base::Fail(base::Errorf("scribbet: read {} to verify it", path));
  return std::move(ss).str();
}

struct StartOfChain {
  std::string id;
  uint64_t seq = 0;
  std::string prevMac;  // empty in a chain's first file
};

// A start-of-chain line has a fixed shape; anything else with the same member is an entry.
std::optional<StartOfChain> ParseStartOfChain(std::string_view line) {
  // Two cheap text tests come first, so that ordinary entries seldom reach the much slower regex
  // match.
  if (line.find("\"chain_init\":\"1\"") == std::string_view::npos || !line.starts_with("{\"time\":\""))
    return std::nullopt;
  // chain_seq is held to 19 digits: 9999999999999999999 still fits in 64 bits, so stoull below
  // cannot throw. When the optional prev_mac group is absent, m[4] is unmatched and yields an
  // empty string.
  static const std::regex kShape(
      R"re(\{"time":"[^"]*","level":"info","service":"[^"]*","chain_init":"1","chain_v":"[^"]+",)re"
      R"re("chain_id":"([0-9a-f]+)","chain_seq":"([0-9]{1,19})"(,"prev_mac":"([0-9a-f]{64})")?,"mac":"[0-9a-f]{64}"\})re");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(line.begin(), line.end(), m, kShape)) return std::nullopt;
  StartOfChain s;
  s.id = m[1].str();
  s.seq = std::stoull(m[2].str());
  s.prevMac = m[4].str();
  return s;
}

// The signed part of a line and its recorded MAC; false when the line carries no MAC member
// at its end.
bool SplitSigned(std::string_view line, std::string_view& text, std::string_view& mac_hex) {
  // Searches from the end, as an entry may hold the same text earlier in the line.
  size_t at = line.rfind(detail::kMacMember);
  if (at == std::string_view::npos) return false;
  std::string_view tail = line.substr(at + detail::kMacMember.size());
  // 66 characters are the 64 hex digits plus the closing quote and brace, so nothing else can
  // follow the MAC.
  if (tail.size() != 66 || !tail.ends_with("\"}")) return false;
  mac_hex = tail.substr(0, 64);
  for (char c : mac_hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  text = line.substr(0, at);
  return true;
}

// Replays the chain over the files in the order given: File for each one until a break is found,
// then Finish. Chain id, file number, key and last MAC carry over from one file to the next, which
// is how a file's link to its predecessor is checked.
class Verifier {
 public:
  Verifier(const ChainKeys& keys, const std::vector<ChainAnchor>& anchors) : keys_(keys) {
    for (const auto& a : anchors) anchors_[{a.ChainID, a.Seq}].push_back(a);
  }

  // Checks one file; the first break, if any.
  std::optional<ChainBreak> File(const std::string& name, std::string_view content) {
    file_ = name;
    // Of the chain state only this flag is reset: each file must open with its own start-of-chain
    // line, while id, number and last MAC stay for StartSegment to compare with.
    in_segment_ = false;
    uint64_t lineno = 0;
    size_t pos = 0;
    while (pos < content.size()) {
      size_t lf = content.find('\n', pos);
      bool cut = lf == std::string_view::npos;
      std::string_view line = content.substr(pos, (cut ? content.size() : lf) - pos);
      pos = cut ? content.size() : lf + 1;
      ++lineno;
      if (line.empty()) continue;  // the writer passes empty lines through unsigned
      if (cut) return Break(lineno, "the line has no line end (the file was cut short)");
      if (auto b = Line(line, lineno)) return b;
    }
    // A rotation right before the log was closed leaves an empty file: nothing to check.
    if (!in_segment_) return std::nullopt;
    return EndSegment(lineno);
  }

  // Anchors that named no file seen.
  std::optional<ChainBreak> Finish(uint64_t last_line) {
    for (const auto& [key, list] : anchors_) {
      // EndSegment marks the files it has checked, so an anchor still unmarked here names a file
      // that was not seen. The break is placed one line past the end of the last file.
      if (checked_.contains(key)) continue;
      return Break(last_line + 1, "file " + std::to_string(key.second) + " of chain " + key.first +
                                      " named by an anchor is missing");
    }
    return std::nullopt;
  }

 private:
  ChainBreak Break(uint64_t line, std::string reason) { return ChainBreak{file_, line, std::move(reason)}; }

  std::optional<ChainBreak> Line(std::string_view line, uint64_t lineno) {
    std::string_view text, mac_hex;
    if (!SplitSigned(line, text, mac_hex)) return Break(lineno, "the line carries no MAC");
    if (auto soa = ParseStartOfChain(line)) {
      // A start-of-chain line in the middle of a file first closes the segment before it.
      // StartSegment overwrites the id, number and line count that EndSegment needs, so the order
      // matters.
      if (in_segment_)
        if (auto b = EndSegment(lineno - 1)) return b;
      if (auto b = StartSegment(*soa, lineno)) return b;
      // The first MAC of a segment is computed over an all-zero previous MAC. Cleared only now,
      // because StartSegment has just compared the old value with prev_mac.
      prev_.fill(0);
    } else if (!in_segment_) {
      return Break(lineno, "the file does not begin with a start-of-chain line");
    }
    prev_ = detail::ChainMac(key_, text, prev_);
    if (base::HexEncode(prev_) != mac_hex)
      return Break(lineno, "the MAC does not match: the line was altered, inserted, removed or moved");
    ++count_;
    if (auto it = anchors_.find({id_, seq_}); it != anchors_.end()) {
      for (const auto& a : it->second) {
        // count_ already includes this line, and the start-of-chain line is number 1. With a final
        // anchor of LineCount 5, the sixth signed line is the break.
        if (a.LineCount == count_ && a.ChainMAC != mac_hex)
          return Break(lineno, "the MAC differs from the anchor's for this line");
        if (a.Final && count_ == a.LineCount + 1) return Break(lineno, "a line follows the file's final anchor");
      }
    }
    return std::nullopt;
  }

  std::optional<ChainBreak> StartSegment(const StartOfChain& s, uint64_t lineno) {
    bool same_chain = started_ && s.id == id_;
    if (same_chain) {
      if (s.seq != seq_ + 1)
        return Break(lineno, "the start-of-chain line numbers file " + std::to_string(s.seq) + ", expected " +
                                 std::to_string(seq_ + 1));
      if (s.prevMac != base::HexEncode(prev_))
        return Break(lineno, "prev_mac does not match the last MAC of the previous file");
    } else {
      if (s.seq != 0)
        return Break(lineno, "chain " + s.id + " begins at file " + std::to_string(s.seq) +
                                 ": its earlier files are missing");
      if (!s.prevMac.empty()) return Break(lineno, "the first file of a chain has a prev_mac");
      // A new chain goes back to the secret. Within one chain key_ is left alone, so an empty
      // answer from keyForFile keeps the previous file's key.
      key_ = keys_.secret;
    }
    if (keys_.keyForFile) {
      std::string k = keys_.keyForFile(s.id, s.seq);
      if (!k.empty()) key_ = std::move(k);
    }
    started_ = true;
    in_segment_ = true;
    id_ = s.id;
    seq_ = s.seq;
    count_ = 0;
    return std::nullopt;
  }

  // Checks the anchors of the segment that ended with line last_line.
  std::optional<ChainBreak> EndSegment(uint64_t last_line) {
    auto it = anchors_.find({id_, seq_});
    if (it == anchors_.end()) return std::nullopt;
    checked_.insert(it->first);
    // Line has compared the MACs of the lines that are present; what remains is an anchor that
    // reaches past the end. An anchor of 5 lines with 3 counted is a break.
    for (const auto& a : it->second)
      if (a.LineCount > count_)
        return Break(last_line + 1, "lines are missing: an anchor counts " + std::to_string(a.LineCount) +
                                        " lines in this file, " + std::to_string(count_) + " are here");
    return std::nullopt;
  }

  // Held by reference, so the caller's keys must outlive the verifier. The anchors are copied.
  const ChainKeys& keys_;
  std::map<std::pair<std::string, uint64_t>, std::vector<ChainAnchor>> anchors_;
  std::set<std::pair<std::string, uint64_t>> checked_;
  std::string file_;
  bool started_ = false, in_segment_ = false;
  std::string id_, key_;
  uint64_t seq_ = 0, count_ = 0;
  Mac prev_{};
};

}  // namespace

base::Result<std::optional<ChainBreak>> VerifyChain(const std::vector<std::string>& files, const ChainKeys& keys,
                                                    const std::vector<ChainAnchor>& anchors) {
  Verifier v(keys, anchors);
  uint64_t last_line = 0;
  for (const auto& f : files) {
    ASSIGN_OR_RETURN(std::string content, ReadLogFile(f));
    if (auto b = v.File(f, content)) return b;
    // A file that passed File has an LF at the end of each line, so the LF count is the number of
    // its last line, and 0 for an empty file.
    last_line = static_cast<uint64_t>(std::count(content.begin(), content.end(), '\n'));
  }
  return v.Finish(last_line);
}

}  // namespace scribbet
