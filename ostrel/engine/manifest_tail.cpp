#include "ostrel/engine/manifest_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

#include <rocksdb/file_checksum.h>

#include "nakku/durable_file.h"

namespace ostrel::engine {
namespace {

// The store's log format: 32 KiB blocks of records, each with a 7-byte header (masked
// CRC32C of type and payload, payload length, type).
constexpr size_t kBlock = 32768;
constexpr size_t kHeader = 7;
enum : uint8_t { kZero = 0, kFull = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

uint32_t Crc32c(std::string_view a, std::string_view b) {
  static const auto factory = rocksdb::GetFileChecksumGenCrc32cFactory();
  auto gen = factory->CreateFileChecksumGenerator(rocksdb::FileChecksumGenContext{});
  gen->Update(a.data(), a.size());
  gen->Update(b.data(), b.size());
  gen->Finalize();
  const std::string c = gen->GetChecksum();  // big-endian
  uint32_t v = 0;
  for (unsigned char ch : c) v = (v << 8) | ch;
  return v;
}

uint32_t Unmask(uint32_t masked) {
  const uint32_t rot = masked - 0xa282ead8u;
  return (rot >> 17) | (rot << 15);
}

uint32_t Fixed32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[static_cast<size_t>(i)]);
  return v;
}

// The physical record at offset, if whole and valid: its type and end.
struct Physical {
  bool valid = false;
  uint8_t type = kZero;
  size_t end = 0;
};

Physical RecordAt(std::string_view file, size_t at) {
  const size_t block_end = (at / kBlock + 1) * kBlock;
  if (at + kHeader > file.size() || at + kHeader > block_end) return {};
  const std::string_view h = file.substr(at, kHeader);
  const size_t length = static_cast<unsigned char>(h[4]) | (static_cast<size_t>(static_cast<unsigned char>(h[5])) << 8);
  const auto type = static_cast<uint8_t>(h[6]);
  const size_t end = at + kHeader + length;
  if (type < kFull || type > kLast || end > file.size() || end > block_end) return {};
  if (Unmask(Fixed32(h)) != Crc32c(h.substr(6, 1), file.substr(at + kHeader, length))) return {};
  return {true, type, end};
}

}  // namespace

base::Result<TrimmedTail> TrimTornManifestTail(const std::string& db_path) {
  std::ifstream current(db_path + "/CURRENT");
  std::string name;
  if (!std::getline(current, name) || !name.starts_with("MANIFEST-")) return TrimmedTail{};
  const std::string path = db_path + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return TrimmedTail{};
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string_view file(data);

  // Walk the records up to the first bad one, remembering where the last whole one ended.
  size_t at = 0, whole_end = 0;
  bool in_record = false;
  while (at < file.size()) {
    if (kBlock - at % kBlock < kHeader) {  // a block's trailer
      at = (at / kBlock + 1) * kBlock;
      continue;
    }
    const Physical p = RecordAt(file, at);
    if (!p.valid) break;
    const bool starts = p.type == kFull || p.type == kFirst;
    if (starts == in_record) break;  // a fragment out of order
    in_record = p.type == kFirst || p.type == kMiddle;
    at = p.end;
    if (!in_record) whole_end = at;
  }
  if (at >= file.size() || whole_end == 0) return TrimmedTail{};
  // A torn tail has no valid record after the damage: every later block starts with a header.
  for (size_t block = (at / kBlock + 1) * kBlock; block < file.size(); block += kBlock) {
    if (RecordAt(file, block).valid) return TrimmedTail{};
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  if (::ftruncate(fd, static_cast<off_t>(whole_end)) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Errorf("truncate {}: {}", path, std::strerror(err)));
  }
  auto synced = nakku::SyncDescriptor(fd, path);
  ::close(fd);
  RETURN_IF_ERROR(synced);
  return TrimmedTail{path, whole_end, file.size() - whole_end};
}

}  // namespace ostrel::engine
