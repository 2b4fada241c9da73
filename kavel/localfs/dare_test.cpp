/*
 * Runs DARE streams held in memory through sealing, decryption and damage, and checks the exact
 * bytes, counts and errors that come back. Most tests build a stream with Encrypt, sometimes cut
 * it, flip bits in it or reorder it, then read it back through Decrypt and often also through
 * DareReaderAt, since the two paths check the end of a stream separately. The small readers and
 * writers stand in for files and decide how short a read is or where a write fails. Plain data and
 * keys come from fixed seeds, so what a test expects can be computed again; nonces are random, so
 * sealed bytes differ from run to run.
 */
#include "kavel/localfs/dare.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kavel/localfs/dare_reader_at.h"
#include "kavel/localfs/dare_stream.h"

namespace kavel::localfs {
namespace {

// Every package before the last is full, so package i starts at i * kPkg in the sealed bytes and
// its plain text at i * kPay. The offsets in the tests below rest on that.
constexpr size_t kPay = kDareMaxPayload;
constexpr size_t kPkg = kDareMaxPackage;

// Different seeds give different keys, because the first byte is the seed itself. The sum wraps at
// 256: seed 1 gives 1, 8, 15 and so on.
DareKey KeyOf(uint8_t seed) {
  DareKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i * 7);
  return k;
}

// One generator step per byte, so with the same seed a shorter pattern is a prefix of a longer
// one. CutsReorderingAndTrailingDataRefused depends on this when it compares two streams with one
// plain text.
std::string Pattern(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = char(rng());
  return s;
}

// Hands out at most `chunk` bytes per Read, to exercise short reads.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  // The end is reported by a call of its own, after the one that gave the last byte, so a caller
  // whose buffer was filled exactly has not yet seen ErrEOF. The chunk must be above zero, or Read
  // would return nothing without an error and ReadFull would give up after 100 such calls.
  IOResult Read(std::span<uint8_t> buf) override {
    if (pos_ >= data_.size()) return {0, ErrEOF};
    const size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  // A view, not a copy: the string behind it must outlive the reader.
  std::string_view data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class StringReaderAt : public ReaderAt {
 public:
  explicit StringReaderAt(std::string_view data) : data_(data) {}
  IOResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (off >= int64_t(data_.size())) return {0, ErrEOF};
    const size_t n = std::min(buf.size(), data_.size() - size_t(off));
    std::memcpy(buf.data(), data_.data() + off, n);
    // Unlike ChunkReader, a read that reaches past the data brings its bytes and ErrEOF together.
    return {n, n < buf.size() ? ErrEOF : base::Error()};
  }

 private:
  std::string_view data_;
};

// Seals on the calling thread. The expectations don't stop the caller, so after a failure the test
// goes on with whatever was written.
std::string Encrypt(std::string_view plain, const DareKey& key, DareCipher cipher = DareCipher::AES256GCM) {
  StringWriter out;
  BytesReader in(plain);
  DareResult r = DareEncrypt(out, in, key, cipher);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  EXPECT_EQ(r.bytes, int64_t(out.str().size()));
  return out.Take();
}

// Hands back the result unchecked, with whatever reached the writer before a failure, so tests of
// refusals can look at both. The default chunk of 1048576 bytes is 512 short of the 16 sealed
// packages DareDecrypt reads at a time, so filling that buffer takes more than one Read.
DareResult Decrypt(std::string_view sealed, const DareKey& key, std::string& plain, size_t chunk = 1 << 20) {
  StringWriter out;
  ChunkReader in(sealed, chunk);
  DareResult r = DareDecrypt(out, in, key);
  plain = out.Take();
  return r;
}

// Adds 32 bytes per package, counting packages by rounding up: 65537 plain bytes make two packages
// and 65601 sealed bytes. Empty input has no package at all, not even a final one.
size_t SealedSize(size_t plain) {
  return plain == 0 ? 0 : plain + kDareOverhead * ((plain + kPay - 1) / kPay);
}

TEST(DareTest, RoundTripSizes) {
  const DareKey key = KeyOf(1);
  for (DareCipher cipher : {DareCipher::AES256GCM, DareCipher::ChaCha20Poly1305}) {
    // The sizes sit around the edges of a package and of the 16-package read buffer. When that
    // buffer fills before the source has ended, WholePlain keeps the last package back, since only
    // the next read tells whether it must be marked final.
    for (size_t size : {size_t(0), size_t(1), kPay - 1, kPay, kPay + 1, 16 * kPay - 1, 16 * kPay,
                        16 * kPay + 1, 17 * kPay, size_t(3 * 1024 * 1024 + 123)}) {
      SCOPED_TRACE(testing::Message() << "cipher " << int(cipher) << " size " << size);
      const std::string plain = Pattern(size);
      const std::string sealed = Encrypt(plain, key, cipher);
      EXPECT_EQ(sealed.size(), SealedSize(size));
      // An empty stream has no header to look at.
      if (!sealed.empty()) {
        EXPECT_EQ(sealed[0], char(kDareVersion20));
        EXPECT_EQ(sealed[1], char(cipher));
      }
      // 4093 bytes is less than a package and doesn't divide one, so reads end in the middle of
      // headers and payloads and ReadFull has to join them.
      for (size_t chunk : {size_t(1) << 20, size_t(4093)}) {
        std::string back;
        DareResult r = Decrypt(sealed, key, back, chunk);
        ASSERT_TRUE(r.err.ok()) << r.err.message();
        EXPECT_EQ(r.bytes, int64_t(size));
        EXPECT_TRUE(back == plain);
      }
    }
  }
}

// A writer that takes `limit` bytes and then fails.
class FailingWriter : public Writer {
 public:
  explicit FailingWriter(size_t limit) : limit_(limit) {}
  IOResult Write(std::span<const uint8_t> buf) override {
    // The subtraction can't wrap, because taken_ never passes limit_. A write that ends exactly at
    // the limit still succeeds; the next non-empty one takes nothing and fails.
    const size_t n = std::min(buf.size(), limit_ - taken_);
    taken_ += n;
    if (n < buf.size()) return {n, base::Error("disk full")};
    return {n, {}};
  }

 private:
  size_t limit_;
  size_t taken_ = 0;
};

TEST(DareTest, OverlappedOutput) {
  const DareKey key = KeyOf(12);
  // Helper threads start only when the first chunk doesn't reach the end of the source. The sizes
  // 0 and 5 therefore stay on the calling thread, while 40 packages and 9 bytes bring the helpers
  // in.
  for (size_t size : {size_t(0), size_t(5), 16 * kPay, 40 * kPay + 9}) {
    SCOPED_TRACE(size);
    const std::string plain = Pattern(size, 7);
    StringWriter sealed;
    BytesReader in(plain);
    DareResult e = DareEncrypt(sealed, in, key, DareCipher::AES256GCM, DareOutput::Overlapped);
    ASSERT_TRUE(e.err.ok()) << e.err.message();
    EXPECT_EQ(e.bytes, int64_t(SealedSize(size)));
    StringWriter back;
    BytesReader sin(sealed.str());
    DareResult d = DareDecrypt(back, sin, key, DareOutput::Overlapped);
    ASSERT_TRUE(d.err.ok()) << d.err.message();
    EXPECT_EQ(d.bytes, int64_t(size));
    EXPECT_TRUE(back.str() == plain);
  }
  // A failing writer ends both directions with its error and the bytes it took.
  const std::string plain = Pattern(40 * kPay, 8);
  for (DareOutput mode : {DareOutput::Inline, DareOutput::Overlapped}) {
    // The limit lies inside the fourth package, 10 bytes in. The count must be what the writer
    // really took, 196714 bytes, not whole packages and not the whole chunk that was offered.
    FailingWriter full(3 * kPkg + 10);
    BytesReader in(plain);
    DareResult e = DareEncrypt(full, in, key, DareCipher::AES256GCM, mode);
    EXPECT_EQ(e.err.message(), "disk full");
    EXPECT_EQ(e.bytes, int64_t(3 * kPkg + 10));
    const std::string sealed = Encrypt(plain, key);
    FailingWriter short_sink(kPay + 1);
    BytesReader sin(sealed);
    DareResult d = DareDecrypt(short_sink, sin, key, mode);
    EXPECT_EQ(d.err.message(), "disk full");
    EXPECT_EQ(d.bytes, int64_t(kPay + 1));
  }
}

// Positioned writes from several threads into one string, which grows as needed. Writes that
// reach fail_at take the bytes before it and fail with "disk full", after waiting delay first
// (so that chunks behind them are written before the failure is known).
class StringWriterAt : public WriterAt {
 public:
  // The default of -1 means that no write fails.
  explicit StringWriterAt(int64_t fail_at = -1, std::chrono::milliseconds delay = {})
      : fail_at_(fail_at), delay_(delay) {}
  IOResult WriteAt(std::span<const uint8_t> buf, int64_t off) override {
    const int64_t end = off + int64_t(buf.size());
    // A write that starts behind fail_at fails as well and takes no bytes. Several chunks can thus
    // fail in one run, and PositionedOutput has to pick the earliest of them in stream order.
    const bool fails = fail_at_ >= 0 && end > fail_at_;
    // Sleeps before taking the lock, so the other threads can go on writing meanwhile.
    if (fails) std::this_thread::sleep_for(delay_);
    const size_t n = fails ? size_t(std::max<int64_t>(0, fail_at_ - off)) : buf.size();
    std::lock_guard lk(mu_);
    // Chunks may land in any order, so the string can grow past places not written yet, which hold
    // zeros until their chunk comes. The lock is needed here because growing may move the buffer
    // under another thread's copy.
    if (out_.size() < size_t(off) + n) out_.resize(size_t(off) + n, '\0');
    std::memcpy(out_.data() + off, buf.data(), n);
    // The string's length doesn't show gaps, so the ranges are kept for Covered.
    if (n > 0) written_.emplace_back(off, off + int64_t(n));
    if (fails) return {n, base::Error("disk full")};
    return {n, {}};
  }
  // Whether every byte of [from, to) was written.
  bool Covered(int64_t from, int64_t to) {
    std::lock_guard lk(mu_);
    std::sort(written_.begin(), written_.end());
    int64_t at = from;
    for (auto [a, b] : written_) {
      // The ranges are sorted by start, so once one begins past the covered part no later one can
      // fill the gap. With [0, 5) and [7, 9) written, the walk from 0 stops at 5.
      if (a > at) break;
      at = std::max(at, b);
    }
    return at >= to;
  }
  // Takes no lock: call it once DareEncryptAt has returned, when its helpers are joined.
  const std::string& str() const { return out_; }

 private:
  int64_t fail_at_;
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::string out_;
  std::vector<std::pair<int64_t, int64_t>> written_;
};

TEST(DareTest, PositionedEncryptionLandsEachChunkAtItsPlace) {
  const DareKey key = KeyOf(13);
  constexpr int64_t kAt = 36;  // behind a header the stream must not touch
  // A full read buffer yields 15 packages and holds one back, so 40 packages and 9 bytes go out as
  // chunks starting at packages 0, 15 and 30. Their places in the string are 36 bytes past 0,
  // 983520 and 1967040.
  for (size_t size : {size_t(0), size_t(5), 15 * kPay, 16 * kPay, 40 * kPay + 9}) {
    SCOPED_TRACE(size);
    const std::string plain = Pattern(size, 9);
    StringWriterAt out;
    ASSERT_TRUE(out.WriteAt(AsBytes(std::string(kAt, 'H')), 0).ok());
    BytesReader in(plain);
    DareResult e = DareEncryptAt(out, kAt, in, key, DareCipher::AES256GCM);
    ASSERT_TRUE(e.err.ok()) << e.err.message();
    // The count covers the stream alone, without the 36 bytes in front of it.
    EXPECT_EQ(e.bytes, int64_t(SealedSize(size)));
    ASSERT_EQ(out.str().size(), size_t(kAt) + SealedSize(size));
    EXPECT_EQ(out.str().substr(0, kAt), std::string(kAt, 'H'));
    std::string back;
    ASSERT_TRUE(Decrypt(out.str().substr(kAt), key, back).err.ok());
    EXPECT_TRUE(back == plain);
  }
}

// The first failure in stream order is the stream's, with the bytes before it as the count,
// also when chunks behind it were written first; everything before it is written.
TEST(DareTest, PositionedEncryptionReportsTheFirstFailureInStreamOrder) {
  const DareKey key = KeyOf(14);
  // Makes 200 full packages and a final one of 3 plain bytes, 35 sealed, so the last case at 20
  // bytes into it falls inside its ciphertext.
  const std::string plain = Pattern(200 * kPay + 3, 10);
  struct Case {
    const char* name;
    int64_t fail_at;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"inside the first package", 100, std::chrono::milliseconds(0)},
      {"inside the first chunk, after later chunks", int64_t(3 * kPkg + 10), std::chrono::milliseconds(200)},
      {"at a package boundary in the middle", int64_t(77 * kPkg), std::chrono::milliseconds(0)},
      {"inside the final package", int64_t(200 * kPkg + 20), std::chrono::milliseconds(50)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StringWriterAt out(c.fail_at, c.delay);
    BytesReader in(plain);
    DareResult e = DareEncryptAt(out, 0, in, key, DareCipher::AES256GCM);
    EXPECT_EQ(e.err.message(), "disk full");
    // The count is the failed chunk's offset plus the bytes taken from it. For the case at package
    // 77 the chunk starts at package 75 and the writer takes two packages of it.
    EXPECT_EQ(e.bytes, c.fail_at);
    // Chunks are numbered as they are read, so those before a failed one are already with a worker
    // and still get written.
    EXPECT_TRUE(out.Covered(0, c.fail_at));
    // The packages wholly before the failure are the stream's own.
    std::string back;
    // Rounds down to whole packages: 3 * kPkg + 10 becomes 3 * kPkg, and 100 becomes 0.
    const size_t whole = size_t(c.fail_at) / kPkg * kPkg;
    // The error isn't checked: unless it is empty, the cut stream lacks its final package and ends
    // with ErrDareTruncated after delivering the packages it has.
    DareResult d = Decrypt(out.str().substr(0, whole), key, back);
    EXPECT_EQ(d.bytes, int64_t(whole / kPkg * kPay));
    EXPECT_TRUE(back == plain.substr(0, back.size()));
  }
}

TEST(DareTest, EncryptReadsInSmallChunks) {
  const DareKey key = KeyOf(2);
  const std::string plain = Pattern(5 * kPay + 77);
  StringWriter out;
  // If a short read were sealed as it came, a package before the final one would be short. The
  // 1000-byte reads show that they are gathered first.
  ChunkReader in(plain, 1000);
  ASSERT_TRUE(DareEncrypt(out, in, key, DareCipher::AES256GCM).err.ok());
  std::string back;
  ASSERT_TRUE(Decrypt(out.str(), key, back).err.ok());
  EXPECT_TRUE(back == plain);
}

TEST(DareTest, SameContentSealsDifferently) {
  const DareKey key = KeyOf(3);
  const std::string plain = Pattern(1000);
  // Each stream draws its own random nonce. Equal output would mean that a nonce was used twice
  // under one key.
  EXPECT_NE(Encrypt(plain, key), Encrypt(plain, key));
}

TEST(DareTest, WrongKeyRefusedWithoutPlaintext) {
  const std::string sealed = Encrypt(Pattern(3 * kPay), KeyOf(4));
  std::string back;
  DareResult r = Decrypt(sealed, KeyOf(5), back);
  EXPECT_TRUE(r.err.Is(ErrDareAuthentication)) << r.err.message();
  EXPECT_EQ(back, "");
  EXPECT_EQ(r.bytes, 0);
}

// Every damage is refused, and only the packages before the damaged one reach the writer.
TEST(DareTest, DamageRefused) {
  const DareKey key = KeyOf(6);
  const std::string plain = Pattern(3 * kPay + 500);
  const std::string sealed = Encrypt(plain, key);
  // Flips are given as offsets into the sealed stream. The header holds the version, the cipher,
  // two bytes of payload length minus one, then the nonce, whose first byte carries the final flag
  // in its top bit. Flipping the low bit of byte 2 turns 0xFFFF into 0xFFFE, so package 0 claims
  // to be one byte shorter.
  struct Case {
    const char* name;
    size_t flip;   // byte to flip
    uint8_t mask;  // bits to flip
  } cases[] = {
      {"version", 0, 0x01},
      {"cipher", 1, 0x01},
      {"length", 2, 0x01},
      {"nonce", 5, 0x01},
      {"final flag", 4, 0x80},
      {"first ciphertext byte", kDareHeaderSize, 0x01},
      {"tag of package 0", kPkg - 1, 0x01},
      {"middle of package 1", kPkg + 30000, 0x40},
      {"last package", 3 * kPkg + 20, 0x01},
      {"last byte", sealed.size() - 1, 0x01},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = sealed;
    bad[c.flip] ^= char(c.mask);
    std::string back;
    DareResult r = Decrypt(bad, key, back);
    EXPECT_FALSE(r.err.ok()) << "damage accepted";
    const size_t damaged_package = c.flip / kPkg;
    // An upper bound; LongStreamFaultsDeliverExactPrefix checks the exact amount.
    EXPECT_LE(back.size(), damaged_package * kPay);
    EXPECT_EQ(back, plain.substr(0, back.size()));

    StringReaderAt at(bad);
    DareReaderAt reader(at, int64_t(bad.size()), key);
    std::string buf(100, '\0');
    IOResult rr =
        reader.ReadAt({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, int64_t(damaged_package * kPay));
    // ErrEOF would be wrong here, as a caller would take the damage for the normal end of the
    // content. The read starts at the damaged package, so no good bytes may come with the error.
    EXPECT_TRUE(!rr.err.ok() && !rr.eof()) << rr.err.message();
    EXPECT_EQ(rr.n, 0u);
  }
}

TEST(DareTest, CutsReorderingAndTrailingDataRefused) {
  const DareKey key = KeyOf(7);
  const std::string plain = Pattern(3 * kPay + 10);
  const std::string sealed = Encrypt(plain, key);
  // Its final package is full, so with that package dropped the lengths still look complete and
  // only the missing final mark gives the cut away. Its plain text is a prefix of the other
  // stream's, so the comparison with plain below holds for both.
  const std::string full_last = Encrypt(Pattern(2 * kPay), key);
  struct Case {
    const char* name;
    std::string data;
    base::Error want;
  } cases[] = {
      {"final package dropped", sealed.substr(0, 3 * kPkg), ErrDareTruncated},
      {"cut inside a package", sealed.substr(0, 2 * kPkg + 100), ErrDareTruncated},
      {"cut inside a header", sealed.substr(0, kPkg + 5), ErrDareTruncated},
      {"full final package dropped", full_last.substr(0, kPkg), ErrDareTruncated},
      {"data after the final package", sealed + "x", ErrDareTrailingData},
      {"package after the final one", full_last + full_last.substr(0, kPkg), ErrDareTrailingData},
      {"packages swapped", sealed.substr(kPkg, kPkg) + sealed.substr(0, kPkg) + sealed.substr(2 * kPkg),
       ErrDareAuthentication},
      {"package repeated", sealed.substr(0, kPkg) + sealed.substr(0, kPkg) + sealed.substr(2 * kPkg),
       ErrDareAuthentication},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string back;
    DareResult r = Decrypt(c.data, key, back);
    EXPECT_TRUE(r.err.Is(c.want)) << r.err.message();
    EXPECT_TRUE(back == plain.substr(0, back.size()));
    // The positioned reader refuses the same stream when it reads to the end.
    StringReaderAt at(c.data);
    DareReaderAt reader(at, int64_t(c.data.size()), key);
    // Larger than the content of each case, so the read has to get as far as the last package,
    // where DareReaderAt checks how the stream ends.
    std::string buf(4 * kPay, '\0');
    IOResult rr = reader.ReadAt({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, 0);
    EXPECT_TRUE(!rr.err.ok() && !rr.eof()) << rr.err.message();
  }
}

// Long streams go through several chunks, opened on several threads when overlapped: a fault
// deep in the stream still delivers exactly the packages before it, and only those.
TEST(DareTest, LongStreamFaultsDeliverExactPrefix) {
  const DareKey key = KeyOf(9);
  const size_t packages = 100;
  // The last package is 123 bytes short of full, so delivering all 100 packages gives less than
  // 100 * kPay.
  const std::string plain = Pattern(packages * kPay - 123, 11);
  const std::string sealed = Encrypt(plain, key);
  auto flipped = [&](size_t at) {
    std::string s = sealed;
    s[at] ^= 0x01;
    return s;
  };
  struct Case {
    const char* name;
    std::string data;
    base::Error want;
    // Also the index of the first package that must not be delivered. Opening takes 16 packages to
    // a chunk, so damage in package 70 falls into the chunk of packages 64 to 79, and the six good
    // ones before it must still come out.
    size_t good;  // packages delivered
  } cases[] = {
      {"damaged body of package 70", flipped(70 * kPkg + 5000), ErrDareAuthentication, 70},
      {"damaged nonce of package 40", flipped(40 * kPkg + 6), ErrDareAuthentication, 40},
      {"damaged tag of package 17", flipped(18 * kPkg - 1), ErrDareAuthentication, 17},
      {"cut between packages 50 and 51", sealed.substr(0, 51 * kPkg), ErrDareTruncated, 51},
      {"cut inside package 90", sealed.substr(0, 90 * kPkg + 300), ErrDareTruncated, 90},
      {"packages 33 and 34 swapped",
       sealed.substr(0, 33 * kPkg) + sealed.substr(34 * kPkg, kPkg) + sealed.substr(33 * kPkg, kPkg) +
           sealed.substr(35 * kPkg),
       ErrDareAuthentication, 33},
      {"data after the final package", sealed + "x", ErrDareTrailingData, packages},
  };
  // Both modes must give the same prefix and error, although overlapped workers may finish a later
  // chunk before the failing one.
  for (DareOutput mode : {DareOutput::Inline, DareOutput::Overlapped}) {
    for (size_t chunk : {size_t(1) << 20, size_t(4093)}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << (mode == DareOutput::Inline ? " inline" : " overlapped")
                                        << " reads of " << chunk);
        StringWriter out;
        ChunkReader in(c.data, chunk);
        DareResult r = DareDecrypt(out, in, key, mode);
        EXPECT_TRUE(r.err.Is(c.want)) << r.err.message();
        const size_t want = std::min(c.good * kPay, plain.size());
        EXPECT_EQ(out.str().size(), want);
        EXPECT_EQ(r.bytes, int64_t(want));
        EXPECT_TRUE(out.str() == plain.substr(0, want));
      }
    }
  }
}

TEST(DareTest, PositionedReads) {
  const DareKey key = KeyOf(8);
  const std::string plain = Pattern(5 * kPay + 1234);
  const std::string sealed = Encrypt(plain, key, DareCipher::ChaCha20Poly1305);
  StringReaderAt at(sealed);
  DareReaderAt reader(at, int64_t(sealed.size()), key);
  std::mt19937 rng(42);
  // Picked for package borders: the read of kPay + 2 bytes from 2 * kPay - 1 takes the last byte
  // of package 1, all of package 2 and the first byte of package 3. The empty read must succeed
  // without an error.
  std::vector<std::pair<int64_t, size_t>> reads = {{0, 10},
                                                   {int64_t(kPay) - 5, 10},
                                                   {int64_t(kPay), 1},
                                                   {int64_t(2 * kPay) - 1, kPay + 2},
                                                   {100, 4 * kPay},
                                                   {3, 0},
                                                   {int64_t(plain.size()) - 1, 1}};
  // The seed is fixed, so a failure can be repeated. One reader serves all the reads, so its
  // cached package is reused and replaced in random order.
  for (int i = 0; i < 200; ++i) reads.emplace_back(rng() % plain.size(), rng() % (2 * kPay));
  for (auto [off, len] : reads) {
    SCOPED_TRACE(testing::Message() << "offset " << off << " length " << len);
    std::string buf(len, '\0');
    IOResult r = reader.ReadAt({reinterpret_cast<uint8_t*>(buf.data()), len}, off);
    const size_t expect = std::min(len, plain.size() - size_t(off));
    ASSERT_EQ(r.n, expect);
    if (expect < len) {
      EXPECT_TRUE(r.eof()) << r.err.message();
    } else {
      // A read that ends exactly at the end of the content may report ErrEOF or no error; both are
      // accepted.
      EXPECT_TRUE(r.err.ok() || r.eof()) << r.err.message();
    }
    EXPECT_TRUE(buf.substr(0, r.n) == plain.substr(off, r.n));
  }
  uint8_t b[8];
  IOResult past = reader.ReadAt(b, int64_t(plain.size()));
  EXPECT_EQ(past.n, 0u);
  EXPECT_TRUE(past.eof());
  // Far past the end, at package index 16777216. The reader still opens the last package first and
  // reports ErrEOF only if that one is a proper end.
  past = reader.ReadAt(b, int64_t(1) << 40);
  EXPECT_TRUE(past.eof());
  IOResult neg = reader.ReadAt(b, -1);
  EXPECT_TRUE(neg.err.Is(ErrDareNegativeOffset));
}

TEST(DareTest, PositionedReadsOfEdgeSizes) {
  const DareKey key = KeyOf(9);
  // Where the content fills its last package exactly, the reader must report the end after that
  // package and not look for another. The empty stream has no package, so it ends at once.
  for (size_t size : {size_t(0), size_t(1), kPay, 2 * kPay}) {
    SCOPED_TRACE(size);
    const std::string plain = Pattern(size);
    const std::string sealed = Encrypt(plain, key);
    StringReaderAt at(sealed);
    DareReaderAt reader(at, int64_t(sealed.size()), key);
    std::string buf(size + 10, '\0');
    IOResult r = reader.ReadAt({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, 0);
    EXPECT_EQ(r.n, size);
    EXPECT_TRUE(r.eof()) << r.err.message();
    EXPECT_TRUE(buf.substr(0, size) == plain);
  }
}

// Version 1.0 streams are read too: sequence number in the header, no final flag.
std::string SealV10(std::string_view plain, const DareKey& key, DareCipher cipher) {
  DareAead aead;
  EXPECT_TRUE(aead.Init(cipher, key));
  uint8_t rnd[8];
  RAND_bytes(rnd, sizeof rnd);
  std::string out;
  uint32_t seq = 0;
  for (size_t off = 0; off < plain.size(); off += kPay, ++seq) {
    const size_t n = std::min(kPay, plain.size() - off);
    std::string pkg(n + kDareOverhead, '\0');
    auto* p = reinterpret_cast<uint8_t*>(pkg.data());
    p[0] = kDareVersion10;
    p[1] = uint8_t(cipher);
    // The length is stored minus one, low byte first, so a full payload of 65536 fits two bytes as
    // 0xFFFF.
    p[2] = uint8_t(n - 1);
    p[3] = uint8_t((n - 1) >> 8);
    // The sequence number and the eight random bytes after it form the 12-byte nonce. The random
    // part is shared by the whole stream, so it is the number that keeps the packages' nonces
    // apart.
    p[4] = uint8_t(seq);
    p[5] = uint8_t(seq >> 8);
    p[6] = uint8_t(seq >> 16);
    p[7] = uint8_t(seq >> 24);
    std::memcpy(p + 8, rnd, 8);
    // The first four header bytes go in as additional data, the ciphertext follows the header and
    // the tag follows the ciphertext.
    EXPECT_TRUE(aead.Seal(p + 4, {p, 4}, {reinterpret_cast<const uint8_t*>(plain.data()) + off, n}, p + 16,
                          p + 16 + n));
    out += pkg;
  }
  return out;
}

TEST(DareTest, ReadsVersion10) {
  const DareKey key = KeyOf(10);
  for (DareCipher cipher : {DareCipher::AES256GCM, DareCipher::ChaCha20Poly1305}) {
    for (size_t size : {size_t(1), kPay, 2 * kPay + 3}) {
      const std::string plain = Pattern(size, 3);
      const std::string sealed = SealV10(plain, key, cipher);
      std::string back;
      DareResult r = Decrypt(sealed, key, back);
      ASSERT_TRUE(r.err.ok()) << r.err.message();
      EXPECT_TRUE(back == plain);
      StringReaderAt at(sealed);
      DareReaderAt reader(at, int64_t(sealed.size()), key);
      // Exactly as long as the content, so the reader can fill it without having to report the
      // end.
      std::string buf(size, '\0');
      IOResult rr = reader.ReadAt({reinterpret_cast<uint8_t*>(buf.data()), buf.size()}, 0);
      EXPECT_EQ(rr.n, size);
      EXPECT_TRUE(buf == plain);
      // Of the sizes above only 2 * kPay + 3 gets here, with two full packages to swap and a short
      // third that stays in place.
      if (size > kPay) {
        // Reordered packages of version 1.0 fail on their sequence numbers.
        std::string swapped = sealed.substr(kPkg, kPkg) + sealed.substr(0, kPkg) + sealed.substr(2 * kPkg);
        EXPECT_TRUE(Decrypt(swapped, key, back).err.Is(ErrDareAuthentication));
      }
    }
  }
}

TEST(DareTest, SealerRefusesMisuse) {
  DareSealer sealer;
  ASSERT_TRUE(sealer.Init(KeyOf(11), DareCipher::AES256GCM));
  std::vector<uint8_t> plain(kPay), out(kPkg);
  EXPECT_FALSE(sealer.Seal({plain.data(), 10}, false, out.data()));  // short non-final
  EXPECT_FALSE(sealer.Seal({plain.data(), 0}, true, out.data()));
  // Must succeed after the two refusals above, so a refused call may neither end the stream nor
  // spoil the sealer.
  EXPECT_TRUE(sealer.Seal(plain, true, out.data()));
  EXPECT_FALSE(sealer.Seal(plain, true, out.data()));  // after the final one
}

}  // namespace
}  // namespace kavel::localfs
