/*
 * Makes identifiers in three steps: UID takes the clock and 16 random bytes, UIDBytes puts the
 * time stamp in front of them, and FormatUID writes the 20 bytes as a base-62 number of fixed
 * width.
 */
#include "ostrel/uid.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace ostrel {

namespace {

void RandomBytes(uint8_t* out, std::size_t n) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  while (n > 0) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on until all are filled.
    ssize_t got = getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no cryptographic randomness: ids could collide, which must not go unnoticed
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

}  // namespace

std::array<uint8_t, 20> UIDBytes(int64_t unix_seconds, const std::array<uint8_t, 16>& payload) {
  std::array<uint8_t, 20> b{};
  // The 32 bits last for 2^32 seconds after kUIDEpoch, about 136 years; beyond that the stamp
  // wraps and the order by time is lost.
  uint32_t ts = static_cast<uint32_t>(unix_seconds - kUIDEpoch);
  b[0] = static_cast<uint8_t>(ts >> 24);
  b[1] = static_cast<uint8_t>(ts >> 16);
  b[2] = static_cast<uint8_t>(ts >> 8);
  b[3] = static_cast<uint8_t>(ts);
  for (std::size_t i = 0; i < 16; ++i) b[4 + i] = payload[i];
  return b;
}

std::string FormatUID(const std::array<uint8_t, 20>& bytes) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // The 160-bit number as five big-endian 32-bit words, divided by 62 until it is zero.
  uint32_t words[5];
  for (int i = 0; i < 5; ++i) {
    words[i] = (uint32_t(bytes[i * 4]) << 24) | (uint32_t(bytes[i * 4 + 1]) << 16) |
               (uint32_t(bytes[i * 4 + 2]) << 8) | uint32_t(bytes[i * 4 + 3]);
  }
  // Padding with '0' keeps the width fixed, which text order needs to match byte order.
  std::string out(kUIDLength, '0');
  std::size_t pos = kUIDLength;
  bool nonzero = true;
  while (nonzero && pos > 0) {
    uint64_t rem = 0;
    nonzero = false;
    for (uint32_t& w : words) {
      // The remainder is below 62, so the quotient fits in 32 bits again.
      uint64_t cur = (rem << 32) | w;
      w = static_cast<uint32_t>(cur / 62);
      rem = cur % 62;
      if (w != 0) nonzero = true;
    }
    out[--pos] = kAlphabet[rem];
  }
  return out;
}

std::string UID() {
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::array<uint8_t, 16> payload;
  RandomBytes(payload.data(), payload.size());
  return FormatUID(UIDBytes(now, payload));
}

}  // namespace ostrel
