// Hashing of byte ranges and tree size of the local file system.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/hex.h"
#include "kavel/localfs/local_fs.h"
#include "kavel/localfs/local_fs_hash.h"
#include "kavel/localfs/os_util.h"

namespace kavel::localfs {

namespace {

// Computes a hex digest over a byte range of one file and adds up the size of a folder tree.
// DigestByName turns an algorithm name into a Digest backed by OpenSSL or zlib. Hash resolves the
// virtual path, refuses folders, picks the digest and hands it to DigestFile, where HashFile feeds
// it block by block and HexFinal ends it. A digest keeps its state between updates and is not
// reset by Final, so Hash makes a new one per call. TreeSize resolves, checks and logs in the same
// way and leaves the sum to TreeSizeOS.
class EvpDigest : public Digest {
 public:
  explicit EvpDigest(const EVP_MD* md) : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, md, nullptr); }
  ~EvpDigest() override { EVP_MD_CTX_free(ctx_); }
  void Update(const uint8_t* data, size_t n) override { EVP_DigestUpdate(ctx_, data, n); }
  std::vector<uint8_t> Final() override {
    // Sized for the longest digest OpenSSL can give; the resize below cuts it to the real length,
    // such as 16 bytes for md5.
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, out.data(), &len);
    out.resize(len);
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class Crc32Digest : public Digest {
 public:
  void Update(const uint8_t* data, size_t n) override {
    while (n > 0) {
      // zlib takes the length as a uInt, which a size_t may exceed, so large input goes in steps
      // of at most 1 GiB: 3 GiB takes three rounds.
      const uInt chunk = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      crc_ = crc32(crc_, data, chunk);
      data += chunk;
      n -= chunk;
    }
  }
  std::vector<uint8_t> Final() override {
    return {static_cast<uint8_t>(crc_ >> 24), static_cast<uint8_t>(crc_ >> 16), static_cast<uint8_t>(crc_ >> 8),
            static_cast<uint8_t>(crc_)};
  }

 private:
  uLong crc_ = crc32(0L, Z_NULL, 0);
};

}  // namespace

// Names are compared exactly, so "SHA256" is unknown. crc32 returns early because it has no
// EVP_MD; a null md after the chain therefore means that no name matched.
std::unique_ptr<Digest> DigestByName(std::string_view name) {
  const EVP_MD* md = nullptr;
  if (name == "md5") md = EVP_md5();
  else if (name == "sha1") md = EVP_sha1();
  else if (name == "sha256") md = EVP_sha256();
  else if (name == "sha384") md = EVP_sha384();
  else if (name == "sha512") md = EVP_sha512();
  else if (name == "sha3-256") md = EVP_sha3_256();
  else if (name == "sha3-384") md = EVP_sha3_384();
  else if (name == "sha3-512") md = EVP_sha3_512();
  else if (name == "crc32") return std::make_unique<Crc32Digest>();
  if (md == nullptr) return nullptr;
  return std::make_unique<EvpDigest>(md);
}

std::string HexFinal(Digest& digest) {
  return base::HexEncode(digest.Final());
}

namespace {

constexpr auto kDebug = scribbet::SeverityDebug;
constexpr auto kError = scribbet::SeverityError;

// Digest of bytes [start, end) of a file (start <= 0: from the beginning; end <= 0: to the end).
base::Result<std::string> HashFile(const std::string& path, int64_t start, int64_t end, Digest& digest) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(errno, "open", path));
  FdCloser closer{fd};
  // A negative start counts as 0, and only a positive one needs the seek.
  const int64_t from = start > 0 ? start : 0;
  if (from > 0 && ::lseek(fd, from, SEEK_SET) < 0) return base::Fail(base::Error::FromErrno(errno, "seek", path));
  ::posix_fadvise(fd, from, 0, POSIX_FADV_SEQUENTIAL);
  // For the range 2 to 7 this gives 5 bytes. An end at or before the start gives 0 or less, which
  // the next line turns into 0, so that it cannot be mistaken for the -1 marker.
  int64_t left = end > 0 ? end - from : -1;  // -1: to the end of the file
  if (end > 0 && left <= 0) left = 0;
  std::vector<uint8_t> buf(1 << 20);
  // With -1 the loop ends only through a read of 0 bytes or an error, since left is then never
  // counted down.
  while (left != 0) {
    size_t want = buf.size();
    if (left > 0 && static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::Error::FromErrno(errno, "read", path));
    }
    if (n == 0) {
      if (left > 0) return base::Fail(ErrEOF);  // the range runs past the end of the file
      break;
    }
    digest.Update(buf.data(), static_cast<size_t>(n));
    if (left > 0) left -= n;
  }
  return HexFinal(digest);
}

}  // namespace

base::Result<std::string> LocalFS::DigestFile(const std::string& os_path, int64_t start, int64_t end,
                                              Digest& digest) {
  return HashFile(os_path, start, end, digest);
}

base::Result<std::string> LocalFS::Hash(ContextRef, std::string_view path, std::string_view algo, int64_t start,
                                        int64_t end) {
  // The later checks need r.info, so resolving comes first; a missing path or a refused permission
  // is thus reported before an unknown algorithm name.
  Resolved r = ResolvePath(path, false, {PermDownload});
  if (!r.ok()) {
    L(kError, "Hash", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  if (r.info.IsDir()) {
    L(kError, "Hash", "info.IsDir", ErrNotAFile, {LKV("name", path)});
    return base::Fail(ErrNotAFile);
  }
  base::Result<std::string> hashed;
  if (auto digest = DigestByName(algo)) {
    hashed = DigestFile(r.os_path, start, end, *digest);
  } else {
    hashed = base::Fail(base::Errorf("unsupported hash type: {}", algo));
  }
  if (!hashed) {
    L(kError, "Hash", "getHashForLocalFS", hashed.error(), {LKV("name", path)});
    return hashed;
  }
  L(kDebug, "Hash", "hashed", {}, {LKV("name", path), LKV("hashcode", *hashed)});
  return hashed;
}

base::Result<int64_t> LocalFS::TreeSize(ContextRef, std::string_view path) {
  Resolved r = ResolvePath(path, false, {PermListDir});
  if (!r.ok()) {
    L(kError, "TreeSize", "resolvePath", r.err, {LKV("name", path)});
    return base::Fail(r.err);
  }
  // A plain file is refused, not answered with its own size.
  if (!r.info.IsDir()) {
    L(kError, "TreeSize", "info.IsDir", ErrNotADirectory, {LKV("name", path)});
    return base::Fail(ErrNotADirectory);
  }
  auto size = TreeSizeOS(r.os_path);
  if (!size) {
    L(kError, "TreeSize", "GetTreeSizeForLocalFS", size.error(), {LKV("name", path)});
    return size;
  }
  L(kDebug, "TreeSize", "size calculated", {}, {LKV("name", path), LKV("size", *size)});
  return size;
}

}  // namespace kavel::localfs
