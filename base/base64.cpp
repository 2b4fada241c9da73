#include "base/base64.h"

#include <array>

namespace base {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> MakeDecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = MakeDecodeTable();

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
  if (n + static_cast<int>(pad) != 4) return Fail(Illegal(pad > 0 ? pad_at : text.size()));
  if (n == 2) {
    out += static_cast<char>(acc >> 4);
  } else {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

}  // namespace base
