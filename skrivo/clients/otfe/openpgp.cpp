/*
 * Runs pass-phrase OpenPGP encryption and decryption between a reader and a writer, and selects
 * between that and AES-GCM by number. The adapters serve the library's callbacks and remember a
 * stream's own error in err; afterwards the callers look at err to choose the message prefix.
 */
#include "nakku/opgp/symmetric.h"
#include "skrivo/clients/otfe/otfe.h"

namespace skrivo::clients::otfe {
namespace {

// The caller's reader as a source; its failures are remembered to tell them from the library's.
struct SourceAdapter {
  kavel::Reader& r;
  base::Error err;
  base::Result<size_t> operator()(std::span<uint8_t> buf) {
    kavel::IOResult res = r.Read(buf);
    // The end of the source is passed on as a count, 0 once nothing is left, and not as a failure.
    if (res.eof() || res.ok()) return res.n;
    err = res.err;
    return base::Fail(res.err);
  }
};

struct SinkAdapter {
  kavel::Writer& w;
  base::Error err;
  base::Status operator()(std::span<const uint8_t> buf) {
    kavel::IOResult res = w.Write(buf);
    if (res.ok() && res.n == buf.size()) return base::Ok();
    // A short write without an error gets one here, so err is set after every failed write.
    err = res.ok() ? kavel::ErrShortWrite : res.err;
    return base::Fail(err);
  }
};

}  // namespace

base::Status OpenPGPEncrypt(std::string_view passphrase, kavel::Reader& src, kavel::Writer& dst) {
  SourceAdapter source{src, {}};
  SinkAdapter sink{dst, {}};
  // The lambdas refer to the local adapters, so the errors recorded during the call can be read
  // below.
  auto st = nakku::opgp::EncryptWithPassphrase(
      passphrase, [&](std::span<uint8_t> b) { return source(b); },
      [&](std::span<const uint8_t> b) { return sink(b); });
  if (st) return base::Ok();
  // Asked first, so the write message wins if both streams failed.
  if (!sink.err.ok()) return base::Fail(base::Wrapf(st.error(), "otfe pgp encrypt: close writer: "));
  if (!source.err.ok()) return base::Fail(base::Wrapf(st.error(), "otfe pgp encrypt: write data: "));
  return base::Fail(base::Wrapf(st.error(), "otfe pgp encrypt: create writer: "));
}

base::Status OpenPGPDecrypt(std::string_view passphrase, kavel::Reader& src, kavel::Writer& dst) {
  SourceAdapter source{src, {}};
  SinkAdapter sink{dst, {}};
  auto st = nakku::opgp::DecryptWithPassphrase(
      passphrase, [&](std::span<uint8_t> b) { return source(b); },
      [&](std::span<const uint8_t> b) { return sink(b); });
  if (st) return base::Ok();
  if (!sink.err.ok()) return base::Fail(base::Wrapf(st.error(), "otfe pgp decrypt: copy plaintext: "));
  // Read failures and messages that cannot be decrypted share this prefix.
  return base::Fail(base::Wrapf(st.error(), "otfe pgp decrypt: read message: "));
}

base::Status Encrypt(int64_t algorithm, std::string_view passphrase, kavel::Reader& src, kavel::Writer& dst) {
  return algorithm == 1 ? OpenPGPEncrypt(passphrase, src, dst) : AES256GCMEncrypt(passphrase, src, dst);
}

// Must get the value used for encryption, as the AES stream does not name its algorithm.
base::Status Decrypt(int64_t algorithm, std::string_view passphrase, kavel::Reader& src, kavel::Writer& dst) {
  return algorithm == 1 ? OpenPGPDecrypt(passphrase, src, dst) : AES256GCMDecrypt(passphrase, src, dst);
}

}  // namespace skrivo::clients::otfe
