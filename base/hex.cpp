/*
 * Converts between bytes and hexadecimal text. Encoding goes through AppendHex, which grows the
 * caller's string once and fills it in place. Decoding reads digit pairs through HexDigit and
 * stops at the first bad character in text order, which InvalidByte turns into the error.
 */
#include "base/hex.h"

namespace base {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

Error InvalidByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  // The unary plus promotes b to int, so it is formatted as a number: 'g' gives U+0067.
  if (b >= 0x20 && b < 0x7f) return Errorf("encoding/hex: invalid byte: U+{:04X} '{}'", +b, c);
  return Errorf("encoding/hex: invalid byte: U+{:04X}", +b);
}

}  // namespace

void AppendHex(std::string& out, std::span<const uint8_t> data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  const size_t at = out.size();
  out.resize(at + data.size() * 2);
  // Taken after the resize, because growing the string may move its buffer.
  char* p = out.data() + at;
  for (uint8_t b : data) {
    *p++ = digits[b >> 4];
    *p++ = digits[b & 15];
  }
}

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out;
  AppendHex(out, data);
  return out;
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  // The division rounds down: for "abc" the loop decodes one pair and leaves the c to the check
  // after it.
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigit(text[2 * i]);
    if (hi < 0) return Fail(InvalidByte(text[2 * i]));
    const int lo = HexDigit(text[2 * i + 1]);
    if (lo < 0) return Fail(InvalidByte(text[2 * i + 1]));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  // Like the bytes before it, an odd last digit is checked before the length is refused.
  if (text.size() % 2 != 0) {
    if (HexDigit(text.back()) < 0) return Fail(InvalidByte(text.back()));
    return Fail(Error("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace base
