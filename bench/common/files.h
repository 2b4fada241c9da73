// Input files the benchmark programs make.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace bench {

// A file of pseudo-random bytes (the same for the same seed).
inline void WriteRandom(const std::filesystem::path& p, size_t bytes, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<uint64_t> block(1 << 17);
  std::ofstream f(p, std::ios::binary);
  for (size_t done = 0; done < bytes;) {
    for (auto& v : block) v = gen();
    size_t n = std::min(bytes - done, block.size() * 8);
    f.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

}  // namespace bench
