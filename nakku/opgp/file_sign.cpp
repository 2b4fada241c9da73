

#include "nakku/opgp/files.h"
#include "nakku/opgp/rnp_util.h"

namespace nakku::opgp {
namespace {

// Signatures are small; a bound keeps a wrong path from filling memory.
constexpr size_t kMaxSignatureFile = 1 << 20;

// The signature file's bytes once they look like a signature (an armored signature block or a
// binary signature packet).
base::Result<std::string> ReadSignatureFile(const std::string& path) {
  auto data = ReadSmallFile(path, kMaxSignatureFile);
  if (!data) return base::Fail(base::Error::Wrap(data.error(), "error opening signature file: "));
  if (ArmorType(*data) != "PGP SIGNATURE" && FirstPacketTag(*data) != 2)
    return base::Fail(base::Error("invalid signature file: error decoding signature"));
  return data;
}

}  // namespace

base::Status SignFile(const std::string& input, const std::string& signature, const std::string& public_key,
                      const std::string& private_key, const std::string& passphrase) {
  Ffi ffi;
  RETURN_IF_ERROR(ffi.Open());
  auto pub = LoadKeyFile(ffi, public_key, KeyKind::kPublic);
  if (!pub) return base::Fail(base::Error::WithCause("error creating entity for signature", pub.error()));
  auto priv = LoadKeyFile(ffi, private_key, KeyKind::kPrivate);
  if (!priv) return base::Fail(base::Error::WithCause("error creating entity for signature", priv.error()));
  // A signature from a private key that is not the public key's would verify for no one.
  if (pub->Fingerprint() != priv->Fingerprint()) {
    return base::Fail(base::Error::WithCause("error creating entity for signature",
                                             base::Error("the private key does not belong to the public key")));
  }
  RETURN_IF_ERROR(SetKeyPassphrase(ffi, &passphrase));
  FileStream in, out;
  LibStreams s;
  RETURN_IF_ERROR(OpenFileStreams(input, signature, in, out, s));

  SignOp op;
  rnp_result_t rc = rnp_op_sign_detached_create(op.out(), ffi.get(), s.input, s.output);
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_armor(op.get(), true);
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_hash(op.get(), "SHA256");
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_add_signature(op.get(), priv->get(), nullptr);
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_execute(op.get());
  if (rc == RNP_SUCCESS) rc = s.FinishOutput();
  base::Status closed = out.Close();
  if (rc != RNP_SUCCESS) {
    base::Error cause = !in.error().ok() ? in.error() : !out.error().ok() ? out.error() : RnpError("sign", rc);
    return base::Fail(base::Wrapf(cause, "error signing input: "));
  }
  if (!closed) return base::Fail(base::Wrapf(closed.error(), "error signing input: "));
  return base::Ok();
}

base::Status VerifyFileFrom(const std::string& input, const std::string& signature, const std::string& public_key) {
  Ffi ffi;
  RETURN_IF_ERROR(ffi.Open());
  auto key = LoadKeyFile(ffi, public_key, KeyKind::kPublic);
  if (!key) return base::Fail(base::Wrapf(key.error(), "error creating entity for signature verification: "));
  auto sig = ReadSignatureFile(signature);
  if (!sig) return base::Fail(base::Wrapf(sig.error(), "error decoding signature: "));
  FileStream in;
  if (auto st = in.OpenRead(input); !st) return base::Fail(base::Wrapf(st.error(), "error opening input file: "));
  LibStreams s;
  ASSIGN_OR_RETURN(s.input, in.Input());
  rnp_input_t sig_in = nullptr;
  if (auto rc = rnp_input_from_memory(&sig_in, reinterpret_cast<const uint8_t*>(sig->data()), sig->size(), false);
      rc != RNP_SUCCESS)
    return base::Fail(RnpError("signature input", rc));
  LibStreams sig_stream;
  sig_stream.input = sig_in;

  VerifyOp op;
  rnp_result_t rc = rnp_op_verify_detached_create(op.out(), ffi.get(), s.input, sig_in);
  if (rc == RNP_SUCCESS) rc = rnp_op_verify_execute(op.get());
  if (!in.error().ok()) return base::Fail(base::Wrapf(in.error(), "error hashing input file: "));
  size_t count = 0;
  rnp_op_verify_signature_t first = nullptr;
  // The library reports a bad signature both through the call and per signature; the first
  // signature's own status is the verdict.
  if (rnp_op_verify_get_signature_count(op.get(), &count) == RNP_SUCCESS && count > 0 &&
      rnp_op_verify_get_signature_at(op.get(), 0, &first) == RNP_SUCCESS) {
    rc = rnp_op_verify_signature_get_status(first);
  } else if (rc == RNP_SUCCESS) {
    rc = RNP_ERROR_NO_SIGNATURES_FOUND;
  }
  if (rc != RNP_SUCCESS) return base::Fail(RnpError("signature verification failed", rc));
  return base::Ok();
}

}  // namespace nakku::opgp
