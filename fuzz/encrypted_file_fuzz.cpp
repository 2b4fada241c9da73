// The encrypted local file system's stored format: the 36-byte header and the DARE stream.
//
// An input whose first byte is even is a stored file, opened with the pass phrase kPass the
// seed generator writes with: whatever a whole-stream decryption delivers, positioned reads
// deliver the same bytes, and a stream that decrypts has the plain size the stored size
// promises. An odd first byte asks for a round trip of the rest as plain text (repeated up to a
// size the next two bytes give, so streams of several packages come up): it decrypts to itself
// through both readers, and a cut or a flipped byte fails instead of passing for a shorter or
// other file.
#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "kavel/localfs/dare_reader_at.h"
#include "kavel/localfs/dare_stream.h"
#include "kavel/localfs/encrypted_header.h"

using movrit_fuzz::Check;
namespace kl = kavel::localfs;

namespace {

constexpr char kPass[] = "movrit fuzz pass phrase";

class StringReaderAt : public kavel::ReaderAt {
 public:
  explicit StringReaderAt(std::string_view data) : data_(data) {}
  kavel::IOResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (off >= int64_t(data_.size())) return {0, kavel::ErrEOF};
    const size_t n = std::min(buf.size(), data_.size() - size_t(off));
    std::memcpy(buf.data(), data_.data() + off, n);
    return {n, n < buf.size() ? kavel::ErrEOF : base::Error()};
  }

 private:
  std::string_view data_;
};

// Everything positioned reads of step bytes give from offset 0 until the first error.
std::string ReadAllAt(std::string_view body, const kl::DareKey& key, size_t step, bool& clean_end) {
  StringReaderAt at(body);
  kl::DareReaderAt reader(at, int64_t(body.size()), key);
  std::string out;
  std::string buf(step, '\0');
  for (;;) {
    auto r = reader.ReadAt(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()), int64_t(out.size()));
    Check(r.n <= step, "ReadAt reported more bytes than asked");
    out.append(buf.data(), r.n);
    if (!r.err.ok()) {
      clean_end = r.eof();
      return out;
    }
    Check(r.n == step, "ReadAt returned a short read without an error");
  }
}

kl::DareResult Decrypt(std::string_view sealed, const kl::DareKey& key, std::string& plain, bool overlapped) {
  kavel::StringWriter out;
  kavel::BytesReader in(sealed);
  kl::DareResult r = kl::DareDecrypt(out, in, key, overlapped ? kl::DareOutput::Overlapped : kl::DareOutput::Inline);
  Check(r.bytes == int64_t(out.str().size()), "decryption miscounted its bytes");
  plain = out.Take();
  return r;
}

void StoredFile(std::string_view stored, size_t step) {
  kavel::BytesReader in(stored);
  auto salt = kl::ReadCryptHeader(in);
  if (!salt) return;
  auto key = kl::DeriveCryptKey(kPass, *salt);
  Check(key.has_value(), "key derivation failed");
  const std::string_view body = stored.substr(kl::kCryptHeaderSize);
  std::string plain;
  kl::DareResult r = Decrypt(body, *key, plain, false);
  bool clean_end = false;
  const std::string at = ReadAllAt(body, *key, step, clean_end);
  // Only authenticated bytes come out of either reader, so they agree where both gave some.
  const size_t common = std::min(plain.size(), at.size());
  Check(plain.compare(0, common, at, 0, common) == 0, "stream and positioned reads disagree");
  if (!r.err.ok()) return;
  Check(clean_end && at == plain, "positioned reads of a valid stream gave {} bytes of {}", at.size(), plain.size());
  Check(kl::CryptPlainSize(int64_t(stored.size())) == int64_t(plain.size()),
        "stored size promises {} bytes, the stream holds {}", kl::CryptPlainSize(int64_t(stored.size())),
        plain.size());
}

void RoundTrip(const uint8_t* data, size_t size) {
  if (size < 4) return;
  const uint8_t flags = data[0];
  const size_t want = (size_t(data[1]) << 8 | data[2]) * 4;  // up to 256 KiB: up to five packages
  const uint8_t mutate = data[3];
  const std::string_view seed = movrit_fuzz::Text(data + 4, size - 4);
  std::string plain(seed.empty() ? 0 : std::max(want, seed.size()), '\0');
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = seed[i % seed.size()];

  kl::DareKey key;
  for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(i * 31 + 7);
  const auto cipher = (flags & 2) ? kl::DareCipher::ChaCha20Poly1305 : kl::DareCipher::AES256GCM;
  const bool overlapped = flags & 4;
  kavel::StringWriter sink;
  kavel::BytesReader src(plain);
  kl::DareResult e = kl::DareEncrypt(sink, src, key, cipher,
                                     overlapped ? kl::DareOutput::Overlapped : kl::DareOutput::Inline);
  Check(e.err.ok(), "encryption failed: {}", e.err.message());
  const std::string sealed = sink.Take();
  const size_t packages = (plain.size() + kl::kDareMaxPayload - 1) / kl::kDareMaxPayload;
  Check(sealed.size() == plain.size() + packages * kl::kDareOverhead && e.bytes == int64_t(sealed.size()),
        "a stream of {} plain bytes took {}", plain.size(), sealed.size());
  Check(kl::CryptPlainSize(int64_t(kl::kCryptHeaderSize + sealed.size())) == int64_t(plain.size()),
        "the stored size does not give the plain size back");

  std::string back;
  kl::DareResult d = Decrypt(sealed, key, back, flags & 8);
  Check(d.err.ok() && back == plain, "round trip failed: {}", d.err.message());
  bool clean_end = false;
  Check(ReadAllAt(sealed, key, 1 + size_t(mutate) * 61, clean_end) == plain && clean_end,
        "positioned reads do not give the plain text back");
  if (sealed.empty()) return;

  // A damaged stream fails, and what came out before the failure is a true prefix.
  std::string damaged = sealed;
  // (A cut at 0 leaves the empty stream, which is the valid form of an empty file.)
  const size_t pos = 1 + (size_t(mutate) * 2654435761u + size) % (sealed.size() - 1);
  if (flags & 16) {
    damaged.resize(pos);
  } else {
    damaged[pos] = char(damaged[pos] ^ (1 << (mutate & 7)));
  }
  std::string partial;
  kl::DareResult bad = Decrypt(damaged, key, partial, flags & 8);
  Check(!bad.err.ok(), "a {} stream decrypted", (flags & 16) ? "cut" : "flipped");
  Check(plain.compare(0, partial.size(), partial) == 0 && partial.size() <= plain.size(),
        "a damaged stream delivered bytes that are not the plain text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    StoredFile(movrit_fuzz::Text(data + 1, size - 1), 1 + data[0] * 257);
  } else {
    RoundTrip(data + 1, size - 1);
  }
  return 0;
}
