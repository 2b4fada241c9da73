/*
 * Turns address and CIDR texts into 16-byte values and answers whether an address is covered by a
 * list of them. Insert and Erase take no lock themselves: their callers either hold mu_
 * exclusively or work on tables no other thread can see. Lookups share the lock and try the single
 * addresses by hash before walking the networks one by one.
 */
#include "nakku/ipnet.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

namespace nakku {
namespace {

std::string ValueKey(const IPBytes& ip) {
  return std::string(reinterpret_cast<const char*>(ip.data()), ip.size());
}

// A CIDR entry: address "/" prefix length within the address's written family.
std::optional<std::pair<IPBytes, int>> ParseCIDR(std::string_view text, bool& written_v4) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, slash);
  const std::string_view bits = text.substr(slash + 1);
  // At most three digits keep n at 999 or less, so the sum below cannot overflow. Leading zeros
  // pass: "/08" reads as 8.
  if (bits.empty() || bits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  auto ip = ParseIP(addr);
  if (!ip) return std::nullopt;
  // The family is the one the address is written in: a mapped address written as IPv6
  // takes an IPv6 prefix length.
  written_v4 = addr.find(':') == std::string_view::npos;
  if (n > (written_v4 ? 32 : 128)) return std::nullopt;
  return std::make_pair(*ip, written_v4 ? n + 96 : n);
}

}  // namespace

std::optional<IPBytes> ParseIP(std::string_view text) {
  // inet_pton needs a terminated string, so the text is copied; 64 characters and the zero byte
  // just fill buf.
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPBytes ip{};
  if (text.find(':') == std::string_view::npos) {
    in_addr a4;
    if (::inet_pton(AF_INET, buf, &a4) != 1) return std::nullopt;
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, buf, &a6) != 1) return std::nullopt;
  std::memcpy(ip.data(), &a6, 16);
  return ip;
}

bool IsIPv4(const IPBytes& ip) {
  for (int i = 0; i < 10; i++)
    if (ip[i] != 0) return false;
  return ip[10] == 0xff && ip[11] == 0xff;
}

// Uses the same two parsers as Insert, so the check and the list agree on what an entry is.
bool IsIPNetEntry(std::string_view text) {
  bool written_v4 = false;
  return ParseCIDR(text, written_v4).has_value() || ParseIP(text).has_value();
}

void IPNetList::Insert(Tables& t, std::string_view entry) {
  bool written_v4 = false;
  if (auto cidr = ParseCIDR(entry, written_v4)) {
    const auto& [ip, prefix] = *cidr;
    Network net{};
    for (int i = 0; i < 16; i++) {
      // The part of the prefix that falls in byte i. For prefix 108, bytes 0 to 12 get 8 bits,
      // byte 13 gets 4 (mask 0xF0) and the last two get 0.
      const int bits = std::min(8, std::max(0, prefix - i * 8));
      net.mask[i] = static_cast<uint8_t>(bits == 0 ? 0 : 0xFF << (8 - bits));
      net.addr[i] = ip[i] & net.mask[i];
    }
    // A mapped network counts as IPv4, compared under the last four bytes of its mask.
    net.v4 = IsIPv4(ip);
    t.cidrs.insert_or_assign(std::string(entry), net);
    return;
  }
  auto ip = ParseIP(entry);
  if (!ip) return;
  auto [it, inserted] = t.ips.try_emplace(std::string(entry), *ip);
  // Only a new text is counted. Counting a repeat would leave the value behind after its one entry
  // is erased.
  if (inserted) t.ip_values[ValueKey(*ip)]++;
}

void IPNetList::Erase(Tables& t, const std::string& entry) {
  if (auto it = t.ips.find(entry); it != t.ips.end()) {
    // Two spellings of one address share a count of 2, and the value goes only with the last of
    // them. This must run before the entry is erased, because the key is built from it.
    auto v = t.ip_values.find(ValueKey(it->second));
    if (v != t.ip_values.end() && --v->second == 0) t.ip_values.erase(v);
    t.ips.erase(it);
  }
  t.cidrs.erase(entry);
}

template <typename It>
void IPNetList::AddRange(It begin, It end) {
  for (It it = begin; it != end; ++it) {
    std::unique_lock lock(mu_);
    Insert(t_, *it);
  }
}

template <typename It>
void IPNetList::ResetRange(It begin, It end) {
  // Parsing fills a private table without the lock, so readers are held up only while the result
  // is moved in.
  Tables fresh;
  for (It it = begin; it != end; ++it) Insert(fresh, *it);
  std::unique_lock lock(mu_);
  t_ = std::move(fresh);
}

template <typename It>
void IPNetList::RemoveRange(It begin, It end) {
  // One lock spans the whole range, so readers see either none or all of the removals.
  std::unique_lock lock(mu_);
  for (It it = begin; it != end; ++it) Erase(t_, std::string(*it));
}

void IPNetList::Add(std::span<const std::string> entries) {
  AddRange(entries.begin(), entries.end());
}
void IPNetList::Add(std::initializer_list<std::string_view> entries) {
  AddRange(entries.begin(), entries.end());
}
void IPNetList::AtomicReset(std::span<const std::string> entries) {
  ResetRange(entries.begin(), entries.end());
}
void IPNetList::AtomicReset(std::initializer_list<std::string_view> entries) {
  ResetRange(entries.begin(), entries.end());
}
void IPNetList::Remove(std::span<const std::string> entries) {
  RemoveRange(entries.begin(), entries.end());
}
void IPNetList::Remove(std::initializer_list<std::string_view> entries) {
  RemoveRange(entries.begin(), entries.end());
}

void IPNetList::Clear() {
  Tables empty;
  std::unique_lock lock(mu_);
  t_ = std::move(empty);
}

bool IPNetList::IsEmpty() const {
  std::shared_lock lock(mu_);
  return t_.ips.empty() && t_.cidrs.empty();
}

bool IPNetList::Contains(std::string_view address) const {
  // Parsed before the lock, so an unparsable address never waits.
  const auto ip = ParseIP(address);
  if (!ip) return false;
  const bool v4 = IsIPv4(*ip);
  const std::string key = ValueKey(*ip);
  std::shared_lock lock(mu_);
  if (t_.ip_values.contains(key)) return true;
  for (const auto& [text, net] : t_.cidrs) {
    if (net.v4 != v4) continue;
    bool in = true;
    for (int i = v4 ? 12 : 0; i < 16 && in; i++) in = ((*ip)[i] & net.mask[i]) == net.addr[i];
    if (in) return true;
  }
  return false;
}

}  // namespace nakku
