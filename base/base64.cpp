/*
 * Encodes bytes as base64 text and decodes it back, in a padded standard form and an unpadded
 * URL-safe form. Encoders pack three bytes into a 24-bit number and cut it into four 6-bit
 * symbols; decoders shift symbols into an accumulator and take whole bytes out. Both decoders
 * report the failing input position through Illegal, and bytes decoded before the failure are
 * dropped with the local string. The functions share no mutable state.
 */
#include "base/base64.h"

#include <array>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time, with -1 for bytes outside the alphabet. Having 256 entries lets any byte
// index the table without a range check.
constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // The cast keeps the index non-negative where char is signed.
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

const char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int URLSymbol(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error Illegal(size_t at) {
  return Errorf("illegal base64 data at input byte {}", at);
}

}  // namespace

std::string Base64StdEncode(std::span<const uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i < data.size()) {
    // One or two bytes remain and the missing low bits count as zero. For "f" (0x66), v is
    // 0x660000, giving symbols 25 and 32, so "Zg==".
    uint32_t v = uint32_t{data[i]} << 16;
    const bool two = i + 1 < data.size();
    if (two) v |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += two ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64StdDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;       // symbols in the current quantum
  size_t pad = 0;  // "=" seen
  size_t pad_at = 0;
  for (size_t i = 0; i < text.size(); i++) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding completes a quantum of two or three symbols.
      if (pad == 0) {
        if (n < 2) return Fail(Illegal(i));
        pad_at = i;
      }
      pad++;
      // A group holds four characters, padding included, so "Zg===" fails at its third "=".
      if (n + static_cast<int>(pad) > 4) return Fail(Illegal(i));
      continue;
    }
    if (pad > 0) return Fail(Illegal(i));
    const int8_t d = kDecode[static_cast<unsigned char>(c)];
    if (d < 0) return Fail(Illegal(i));
    acc = (acc << 6) | static_cast<uint32_t>(d);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      n = 0;
    }
  }
  if (n == 0 && pad == 0) return out;
  // Also catches input that stops early: "Zg=" is reported at its first "=", index 2, and "Zg" at
  // the end, index 2.
  if (n + static_cast<int>(pad) != 4) return Fail(Illegal(pad > 0 ? pad_at : text.size()));
  // Two symbols carry 12 bits, of which the top 8 are data; three carry 18, of which the top 16
  // are.
  if (n == 2) {
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

std::string Base64URLEncode(std::string_view data) {
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  // Going through unsigned char prevents sign extension, which would set the higher bits of v for
  // bytes from 0x80 up.
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kURLAlphabet[(v >> s) & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = b(i) << 16;
    if (rest == 2) v |= b(i + 1) << 8;
    // One leftover byte yields two symbols and two yield three, at shifts 18, 12 and 6.
    for (size_t k = 0; k <= rest; ++k) out += kURLAlphabet[(v >> (18 - 6 * k)) & 63];
  }
  return out;
}

Result<std::string> Base64URLDecode(std::string_view text) {
  // A lone last symbol has 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return Fail(Illegal(text.size() - 1));
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int d = URLSymbol(text[i]);
    if (d < 0) return Fail(Illegal(i));
    // Old bits may fall off the top of acc: they were already written out, and just the low bits
    // still pending matter.
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // After "Zh", acc is 1633 with 4 bits left over, and their value 1 fails the check. Empty text
  // leaves acc at 0, so size() - 1 is not evaluated.
  if ((acc & ((1u << bits) - 1)) != 0) return Fail(Illegal(text.size() - 1));
  return out;
}

}  // namespace base
