// A set of single IP addresses and CIDR networks that can be replaced while others query it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nakku {

// An address in its 16-byte form; IPv4 addresses are held IPv4-mapped (::ffff:a.b.c.d).
using IPBytes = std::array<uint8_t, 16>;

// Parses one IPv4 or IPv6 address (no port, no zone, no blanks).
std::optional<IPBytes> ParseIP(std::string_view text);
// True when the address is IPv4 or IPv4-mapped IPv6.
bool IsIPv4(const IPBytes& ip);
// True when the text is an entry an IPNetList keeps: one address as ParseIP reads it, or a
// CIDR block (an address, "/" and a prefix length of at most 32 for an address written as
// IPv4, 128 for one written as IPv6). Lists that guard access check their entries with it.
bool IsIPNetEntry(std::string_view text);

class IPNetList {
 public:
  IPNetList() = default;
  IPNetList(const IPNetList&) = delete;
  IPNetList& operator=(const IPNetList&) = delete;

  // Adds each valid entry (IsIPNetEntry); invalid texts are ignored.
  // Each entry is inserted on its own, so others may see the list between two insertions.
  void Add(std::span<const std::string> entries);
  void Add(std::initializer_list<std::string_view> entries);
  // Replaces the whole content with the valid entries; readers see the old or the new list.
  void AtomicReset(std::span<const std::string> entries);
  void AtomicReset(std::initializer_list<std::string_view> entries);
  void Clear();
  // Removes each entry whose text, exactly as it was added, is in the list.
  void Remove(std::span<const std::string> entries);
  void Remove(std::initializer_list<std::string_view> entries);

  bool IsEmpty() const;
  // True when the address text is one of the single addresses (compared by value, so every
  // way of writing an address agrees) or lies in one of the networks (within one family, an
  // IPv4-mapped address or network counting as IPv4).
  bool Contains(std::string_view address) const;

 private:
  struct Network {
    IPBytes addr;  // host bits cleared
    IPBytes mask;
    bool v4;  // compared on the last four bytes only
  };
  struct Tables {
    std::unordered_map<std::string, IPBytes> ips;  // by the entry's text
    std::unordered_map<std::string, Network> cidrs;
    // How many entries of ips hold each address value.
    std::unordered_map<std::string, int> ip_values;
  };
  static void Insert(Tables& t, std::string_view entry);
  static void Erase(Tables& t, const std::string& entry);
  template <typename It>
  void AddRange(It begin, It end);
  template <typename It>
  void ResetRange(It begin, It end);
  template <typename It>
  void RemoveRange(It begin, It end);

  mutable std::shared_mutex mu_;
  Tables t_;
};

}  // namespace nakku
