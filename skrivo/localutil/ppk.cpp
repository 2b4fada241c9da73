/*
 * Turns the text of a PuTTY key file into a PEM private key in three steps that callers chain. The
 * parser splits the text into a PuttyKeyFile whose private blob is still encrypted. The decoder
 * derives the cipher and MAC keys from the pass phrase, decrypts, and hands out the plain blob
 * only if the MAC matches. The RSA converter then reads the numbers out of both blobs, rebuilds
 * what OpenSSL needs and encodes the key. Failures come back as errors with the "putty: " prefix,
 * and key material is held in buffers that are wiped on release where the code wraps them so.
 */
#include "skrivo/localutil/ppk.h"

#include <argon2.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <memory>

#include "base/base64.h"
#include "base/hex.h"

namespace skrivo::localutil {
namespace {

using Buf = std::vector<uint8_t>;

base::Error Bad(std::string_view what) { return base::Errorf("putty: {}", what); }

base::Result<Buf> Base64(std::string_view text) {
  auto bytes = base::Base64StdDecode(text);
  if (!bytes) return base::Fail(Bad("invalid base64 key lines"));
  return Buf(bytes->begin(), bytes->end());
}

base::Result<Buf> Hex(std::string_view text) {
  auto bytes = base::HexDecode(text);
  if (!bytes) return base::Fail(Bad("invalid hex value"));
  return std::move(*bytes);
}

// Bounds of the Argon2 parameters of a key file, checked before any work is done: the MAC that
// tells a genuine file from a crafted one can only be checked after the derivation, which would
// otherwise take whatever memory and time the file asks for. PuTTY writes 8192 KiB, one lane
// and a pass count tuned to a fraction of a second.
constexpr uint32_t kMaxArgon2MemoryKiB = 256 * 1024;
constexpr uint32_t kMaxArgon2Parallelism = 16;
// Memory and passes multiply into the running time, so their product is bounded as well: 8192 KiB
// allows 16777216 / 8192 = 2048 passes, the full 262144 KiB only 64.
constexpr uint64_t kMaxArgon2Work = uint64_t{1} << 24;  // memory in KiB times passes

// The order of the checks matters. Parallelism comes first so that 8 times it is at most 128 and
// cannot overflow, and memory comes next so that the division for the pass limit has a divisor of
// at least 8.
base::Status CheckArgon2Bounds(const PuttyKeyFile& key) {
  if (key.argon2_parallelism < 1 || key.argon2_parallelism > kMaxArgon2Parallelism)
    return base::Fail(Bad(fmt::format("Argon2 parallelism {} is out of range (1 to {})", key.argon2_parallelism,
                                      kMaxArgon2Parallelism)));
  // Argon2 itself needs at least 8 KiB for each lane, so 4 lanes need 32 KiB.
  const uint32_t min_memory = 8 * key.argon2_parallelism;
  if (key.argon2_memory < min_memory || key.argon2_memory > kMaxArgon2MemoryKiB)
    return base::Fail(Bad(fmt::format("Argon2 memory of {} KiB is out of range ({} to {})", key.argon2_memory,
                                      min_memory, kMaxArgon2MemoryKiB)));
  const uint64_t max_passes = kMaxArgon2Work / key.argon2_memory;
  if (key.argon2_passes < 1 || key.argon2_passes > max_passes)
    return base::Fail(Bad(fmt::format("Argon2 passes {} are out of range (1 to {} with {} KiB of memory)",
                                      key.argon2_passes, max_passes, key.argon2_memory)));
  return base::Ok();
}

// Appends one SSH wire string, a big-endian 32-bit length and then the bytes: "ssh-rsa" becomes 00
// 00 00 07 and its seven letters. The MAC is computed over fields in this form, so the prefix also
// keeps neighbouring fields from running into each other.
void PutString(Buf& out, const void* data, size_t n) {
  uint32_t len = static_cast<uint32_t>(n);
  uint8_t be[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16), static_cast<uint8_t>(len >> 8),
                   static_cast<uint8_t>(len)};
  out.insert(out.end(), be, be + 4);
  auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

// Reads SSH wire strings (uint32 length + bytes) from a blob.
class WireReader {
 public:
  // Keeps a reference, not a copy, so the blob must outlive the reader.
  explicit WireReader(const Buf& b) : b_(b) {}
  // Returns false when the prefix or the announced bytes run past the end, and leaves out
  // untouched then. The position may already have moved beyond the prefix, so a caller has to stop
  // at the first false.
  bool Next(Buf& out) {
    if (pos_ + 4 > b_.size()) return false;
    uint32_t n = uint32_t(b_[pos_]) << 24 | uint32_t(b_[pos_ + 1]) << 16 | uint32_t(b_[pos_ + 2]) << 8 | b_[pos_ + 3];
    pos_ += 4;
    // Comparing with the bytes left, rather than adding n to the position, keeps a huge length
    // from wrapping round.
    if (n > b_.size() - pos_) return false;
    out.assign(b_.begin() + static_cast<long>(pos_), b_.begin() + static_cast<long>(pos_ + n));
    pos_ += n;
    return true;
  }

 private:
  const Buf& b_;
  size_t pos_ = 0;
};

// Key bytes that are wiped on every way out of a scope, early error returns included. Only the
// buffer held at the end is wiped, so users size it before filling it.
struct Secret {
  Buf bytes;
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Expects a 32-byte key and a 16-byte IV. A wrong key is not noticed here: it gives garbage of the
// right length, which the MAC check in DecodePuttyPrivateBlob then rejects.
base::Result<Buf> Aes256CbcDecrypt(const uint8_t* key, const uint8_t* iv, const Buf& in) {
  if (in.size() % 16 != 0) return base::Fail(Bad("encrypted private key is not a whole number of blocks"));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // OpenSSL may write up to one block more than the input during an update, hence the 16 spare
  // bytes; the resize below cuts them off.
  Buf out(in.size() + 16);
  int n1 = 0, n2 = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
    return base::Fail(Bad("cannot decrypt the private key"));
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// The caller owns the result. Null means the allocation failed, while an empty buffer gives the
// number zero.
BIGNUM* MpintToBN(const Buf& b) {
  // Positive two's-complement big-endian numbers; a leading zero byte only marks the sign.
  return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
}

}  // namespace

base::Result<PuttyKeyFile> ParsePuttyKeyFile(std::string_view text) {
  PuttyKeyFile key;
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Splits at line feeds and drops one carriage return before each, so "a\r\nb" gives "a" and "b".
  // A line feed at the very end adds no empty line. The views point into text.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  std::map<std::string, std::string, std::less<>> fields;
  std::string pub64, priv64;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) continue;
    size_t colon = line.find(": ");
    if (colon == std::string_view::npos) return base::Fail(Bad("malformed key file line"));
    std::string name(line.substr(0, colon));
    std::string value(line.substr(colon + 2));
    // The version header must be the very first line. After a leading blank line it would land
    // among the ordinary fields, the version would stay 0 and the file would be refused below.
    if (i == 0) {
      if (name == "PuTTY-User-Key-File-2") {
        key.version = 2;
      } else if (name == "PuTTY-User-Key-File-3") {
        key.version = 3;
      } else {
        return base::Fail(Bad("not a PuTTY key file of version 2 or 3"));
      }
      key.algorithm = value;
      continue;
    }
    if (name == "Public-Lines" || name == "Private-Lines") {
      int count = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), count);
      // The announced lines must all exist after this one. With 10 lines and the header at index
      // 4, a count of 5 ends at index 9 and passes, while 6 would reach index 10 and is refused.
      if (r.ec != std::errc() || count < 0 || i + static_cast<size_t>(count) >= lines.size())
        return base::Fail(Bad("invalid line count"));
      std::string& target = name == "Public-Lines" ? pub64 : priv64;
      // Moving i along consumes the base64 lines here; the main loop would refuse them for having
      // no ": " separator.
      for (int k = 0; k < count; ++k) target += lines[++i];
      continue;
    }
    // Unknown names are stored and ignored, and a repeated name keeps its last value.
    fields[name] = value;
  }
  if (key.version == 0) return base::Fail(Bad("empty key file"));
  // Looking up a missing name yields an empty string, so a file without an Encryption line fails
  // the test below as unsupported.
  key.encryption = fields["Encryption"];
  key.comment = fields["Comment"];
  if (key.encryption != "none" && key.encryption != "aes256-cbc")
    return base::Fail(Bad("unsupported encryption " + key.encryption));
  ASSIGN_OR_RETURN(key.public_blob, Base64(pub64));
  ASSIGN_OR_RETURN(key.private_blob, Base64(priv64));
  ASSIGN_OR_RETURN(key.mac, Hex(fields["Private-MAC"]));
  // An unencrypted version 3 file has no key derivation, so its Argon2 fields stay at zero and are
  // not checked.
  if (key.version == 3 && key.encryption != "none") {
    key.kdf = fields["Key-Derivation"];
    auto num = [&](const char* name, uint32_t& out) {
      const std::string& v = fields[name];
      auto r = std::from_chars(v.data(), v.data() + v.size(), out);
      // The whole value has to be a number that fits 32 bits: "8192" passes, while "8192 KiB",
      // "-1" and an empty value are refused.
      return r.ec == std::errc() && r.ptr == v.data() + v.size();
    };
    if (!num("Argon2-Memory", key.argon2_memory) || !num("Argon2-Passes", key.argon2_passes) ||
        !num("Argon2-Parallelism", key.argon2_parallelism))
      return base::Fail(Bad("invalid Argon2 parameters"));
    RETURN_IF_ERROR(CheckArgon2Bounds(key));
    ASSIGN_OR_RETURN(key.argon2_salt, Hex(fields["Argon2-Salt"]));
  }
  return key;
}

// The pass phrase is ignored for an unencrypted key, which still gets its MAC checked. Decryption
// has to come before that check because the MAC covers the plain blob, so a wrong pass phrase
// shows up as a mismatch.
base::Result<std::vector<uint8_t>> DecodePuttyPrivateBlob(const PuttyKeyFile& key, std::string_view passphrase) {
  bool encrypted = key.encryption != "none";
  // Dropping the pass phrase here matters for version 2, where it feeds the MAC key: one supplied
  // needlessly would otherwise make an unencrypted file fail.
  std::string_view pass = encrypted ? passphrase : std::string_view();
  Secret mac_key;
  Buf plain = key.private_blob;

  if (key.version == 2) {
    if (encrypted) {
      Secret cipher_key;
      cipher_key.bytes.resize(40);
      // Hashes the pass phrase twice with SHA-1, behind the 4-byte counters 0 and 1. That fills 2
      // x 20 = 40 bytes, of which AES-256 takes the first 32.
      for (uint8_t counter = 0; counter < 2; ++counter) {
        Buf in = {0, 0, 0, counter};
        in.insert(in.end(), pass.begin(), pass.end());
        SHA1(in.data(), in.size(), cipher_key.bytes.data() + 20 * counter);
        OPENSSL_cleanse(in.data(), in.size());
      }
      // Version 2 has no IV in the file and uses sixteen zero bytes; version 3 derives one.
      uint8_t iv[16] = {};
      ASSIGN_OR_RETURN(plain, Aes256CbcDecrypt(cipher_key.bytes.data(), iv, key.private_blob));
    }
    // The version 2 MAC key is the SHA-1 of this fixed text followed by the pass phrase, or of the
    // text alone for an unencrypted key.
    std::string seed = "putty-private-key-file-mac-key";
    seed.append(pass);
    mac_key.bytes.resize(SHA_DIGEST_LENGTH);
    SHA1(reinterpret_cast<const uint8_t*>(seed.data()), seed.size(), mac_key.bytes.data());
    OPENSSL_cleanse(seed.data(), seed.size());
  } else if (encrypted) {
    argon2_type type;
    if (key.kdf == "Argon2id") type = Argon2_id;
    else if (key.kdf == "Argon2i") type = Argon2_i;
    else if (key.kdf == "Argon2d") type = Argon2_d;
    else return base::Fail(Bad("unsupported key derivation " + key.kdf));
    Secret derived;
    // One derivation supplies everything: bytes 0 to 31 are the AES key, 32 to 47 the IV and 48 to
    // 79 the MAC key.
    derived.bytes.resize(80);
    int rc = argon2_hash(key.argon2_passes, key.argon2_memory, key.argon2_parallelism, pass.data(), pass.size(),
                         key.argon2_salt.data(), key.argon2_salt.size(), derived.bytes.data(), derived.bytes.size(),
                         nullptr, 0, type, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return base::Fail(Bad(std::string("key derivation failed: ") + argon2_error_message(rc)));
    ASSIGN_OR_RETURN(plain, Aes256CbcDecrypt(derived.bytes.data(), derived.bytes.data() + 32, key.private_blob));
    mac_key.bytes.assign(derived.bytes.begin() + 48, derived.bytes.end());
  }

  // The MAC covers these five strings in exactly this order. The private blob goes in decrypted
  // and with its block padding, so trimming it first would break the match.
  Buf mac_data;
  PutString(mac_data, key.algorithm.data(), key.algorithm.size());
  PutString(mac_data, key.encryption.data(), key.encryption.size());
  PutString(mac_data, key.comment.data(), key.comment.size());
  PutString(mac_data, key.public_blob.data(), key.public_blob.size());
  PutString(mac_data, plain.data(), plain.size());
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  const EVP_MD* md = key.version == 2 ? EVP_sha1() : EVP_sha256();
  // An unencrypted version 3 key is checked with an empty MAC key. The data pointer of an empty
  // vector may be null, so this byte stands in as an address; the length passed is still 0.
  static const uint8_t kNoKey = 0;
  HMAC(md, mac_key.bytes.empty() ? &kNoKey : mac_key.bytes.data(), static_cast<int>(mac_key.bytes.size()),
       mac_data.data(), mac_data.size(), mac, &mac_len);
  OPENSSL_cleanse(mac_data.data(), mac_data.size());
  // The length is compared first so that the comparison stays inside the stored MAC, 20 bytes for
  // version 2 and 32 for version 3. CRYPTO_memcmp takes the same time wherever the first
  // difference lies.
  if (mac_len != key.mac.size() || CRYPTO_memcmp(mac, key.mac.data(), mac_len) != 0) {
    return base::Fail(encrypted ? Bad("wrong passphrase or corrupted key file (MAC mismatch)")
                                : Bad("corrupted key file (MAC mismatch)"));
  }
  return plain;
}

// Takes the private blob already decrypted. The CRT exponents are not in the file and are computed
// here, and the finished pair is checked before it is encoded.
base::Result<std::string> PuttyRSAToPEM(const std::vector<uint8_t>& public_blob, const std::vector<uint8_t>& private_blob) {
  Buf type, e, n, d, p, q, iqmp;
  WireReader pub(public_blob);
  // The public blob stores the exponent ahead of the modulus.
  if (!pub.Next(type) || std::string(type.begin(), type.end()) != "ssh-rsa" || !pub.Next(e) || !pub.Next(n))
    return base::Fail(Bad("malformed RSA public key"));
  WireReader priv(private_blob);
  // Reading stops after the fourth number, so the block padding that may follow it does no harm.
  if (!priv.Next(d) || !priv.Next(p) || !priv.Next(q) || !priv.Next(iqmp))
    return base::Fail(Bad("malformed RSA private key"));

  using BN = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
  // With p = 61, q = 53 and d = 2753 the exponents become 2753 mod 60 = 53 and 2753 mod 52 = 49. A
  // p or q of 1 leaves a divisor of zero, which makes BN_mod fail and the key be refused.
  BN bn_n(MpintToBN(n), BN_clear_free), bn_e(MpintToBN(e), BN_clear_free), bn_d(MpintToBN(d), BN_clear_free),
      bn_p(MpintToBN(p), BN_clear_free), bn_q(MpintToBN(q), BN_clear_free), bn_iqmp(MpintToBN(iqmp), BN_clear_free),
      dmp1(BN_secure_new(), BN_clear_free), dmq1(BN_secure_new(), BN_clear_free), p1(BN_new(), BN_clear_free),
      q1(BN_new(), BN_clear_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bnctx(BN_CTX_new(), BN_CTX_free);
  if (!bn_n || !bn_e || !bn_d || !bn_p || !bn_q || !bn_iqmp || !dmp1 || !dmq1 || !p1 || !q1 || !bnctx ||
      !BN_sub(p1.get(), bn_p.get(), BN_value_one()) || !BN_sub(q1.get(), bn_q.get(), BN_value_one()) ||
      !BN_mod(dmp1.get(), bn_d.get(), p1.get(), bnctx.get()) || !BN_mod(dmq1.get(), bn_d.get(), q1.get(), bnctx.get()))
    return base::Fail(Bad("invalid RSA key numbers"));

  // The builder only refers to the pushed numbers until OSSL_PARAM_BLD_to_param copies them, so
  // the BIGNUMs above must stay alive until then.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, bn_d.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, bn_p.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, bn_q.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bn_iqmp.get()))
    return base::Fail(Bad("invalid RSA key numbers"));
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !pctx || EVP_PKEY_fromdata_init(pctx.get()) != 1 ||
      EVP_PKEY_fromdata(pctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return base::Fail(Bad("invalid RSA key"));
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(raw, EVP_PKEY_free);
  // The numbers are taken as they come, so a file whose public numbers are not those of its
  // private key (a modulus of zero, say) would otherwise convert to a key that signs as neither.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr), EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) {
    // Empties OpenSSL's error queue for this thread, so that the failed check is not taken for the
    // error of some later call.
    ERR_clear_error();
    return base::Fail(Bad("invalid RSA key: its public and private numbers are not one key pair"));
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_secmem()), BIO_free);
  // No cipher is given, so the PEM text is unencrypted PKCS#8.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Fail(Bad("cannot encode the RSA key"));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // The result is an ordinary string that outlives the BIO and is not wiped by itself;
  // LoadSSHKeyFile puts it into a SecretText for that.
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace skrivo::localutil
